/*
 * Links and unlinks bare nodes with no separate list header, so the head pointer held by the
 * caller is the only handle to the list. Insertion allocates a node, then pushes it in front or
 * splices it in behind a neighbour found with the comparator. Removal unlinks first and frees
 * second, because the new head is found through the links of the node.
 */
#include "newpkcs11/source/attribute/list.h"

#include <cstdlib>

// `first` must be the head or null: its `previous` link is overwritten without being looked at.
ListNode* List_PushFrontNode(ListNode* first, ListNode* node)
{
    node->previous = nullptr;
    node->next = first;
    if (first != nullptr) {
        first->previous = node;
    }
    return node;
}

ListNode* List_Insert(ListNode* first, void* element, ListCompareFn compare)
{
    auto* node = static_cast<ListNode*>(std::malloc(sizeof(ListNode)));
    if (node == nullptr) {
        return nullptr;
    }
    node->previous = nullptr;
    node->next = nullptr;
    node->data = element;

    if (compare == nullptr || first == nullptr) {
        return List_PushFrontNode(first, node);
    }

    ListNode* before = nullptr;  // the node the new one goes after
    ListNode* cur = first;
    // Using >= steps past equal elements: inserting 2 into 1, 2, 3 stops at 3, so the new 2
    // follows the old one. This relies on the list already being sorted by the same comparator.
    while (cur != nullptr && compare(element, cur->data) >= 0) {
        before = cur;
        cur = cur->next;
    }
    if (before == nullptr) {
        return List_PushFrontNode(first, node);
    }
    node->previous = before;
    node->next = cur;
    before->next = node;
    if (cur != nullptr) {
        cur->previous = node;
    }
    return first;
}

ListNode* List_Find(ListNode* first, const void* key, ListCompareFn compare)
{
    if (first == nullptr || key == nullptr || compare == nullptr) {
        return nullptr;
    }
    for (ListNode* cur = first; cur != nullptr; cur = cur->next) {
        if (compare(key, cur->data) == 0) {
            return cur;
        }
    }
    return nullptr;
}

ListNode* List_Unlink(ListNode* node)
{
    if (node == nullptr) {
        return nullptr;
    }
    ListNode* prev = node->previous;
    ListNode* next = node->next;
    if (prev != nullptr) {
        prev->next = next;
    }
    if (next != nullptr) {
        next->previous = prev;
    }
    node->previous = nullptr;
    node->next = nullptr;
    // Without a predecessor the node was the head, so its successor, or null for a one-node list,
    // takes over.
    if (prev == nullptr) {
        return next;
    }
    // The head is reached by walking back, so the cost grows with the node's position.
    while (prev->previous != nullptr) {
        prev = prev->previous;
    }
    return prev;
}

ListNode* List_Remove(ListNode* node, ListFreeFn freeElement)
{
    if (node == nullptr) {
        return nullptr;
    }
    ListNode* first = List_Unlink(node);
    if (freeElement != nullptr) {
        freeElement(node->data);
    }
    std::free(node);
    return first;
}

void List_Destroy(ListNode* first, ListFreeFn freeElement)
{
    while (first != nullptr) {
        // Read before the node is freed, as its links are gone afterwards.
        ListNode* next = first->next;
        if (freeElement != nullptr) {
            freeElement(first->data);
        }
        std::free(first);
        first = next;
    }
}
