// Generic doubly linked list. A list is named by the pointer to its first node
// (NULL: empty); every operation that can change the first node returns the
// new one and the caller stores it. Used for attribute templates, session
// lists and session-object lists.
#pragma once

#include <cstdint>

struct ListNode {
    ListNode* previous;  // NULL for the first node
    ListNode* next;      // NULL for the last node
    void* data;          // owned by the list only where a free function is given
};

// Orders a new element (or search key) against the element of a node:
// negative, zero or positive.
using ListCompareFn = int32_t (*)(const void* keyOrElement, const void* nodeElement);
using ListFreeFn = void (*)(void* element);

// Inserts `element` first (no comparator) or before the first node that
// compares greater (ascending order; equal elements go after existing ones).
// Returns the first node afterwards, or NULL when the node can't be allocated
// (the list is then unchanged).
[[nodiscard]] ListNode* List_Insert(ListNode* first, void* element, ListCompareFn compare);

// First node whose element compares equal to `key`; NULL when none or when an
// argument is NULL.
ListNode* List_Find(ListNode* first, const void* key, ListCompareFn compare);

// Unlinks and frees `node` (its element too when `freeElement` is given) and
// returns the first node of the list afterwards.
[[nodiscard]] ListNode* List_Remove(ListNode* node, ListFreeFn freeElement);

// Frees every node, and each element when `freeElement` is given.
void List_Destroy(ListNode* first, ListFreeFn freeElement);

// Links an already allocated node in front of `first` and returns it. Cannot
// fail; lets a caller allocate first and change the list afterwards.
ListNode* List_PushFrontNode(ListNode* first, ListNode* node);

// Unlinks `node` without freeing anything; returns the first node afterwards.
// The node comes back with both links NULL.
[[nodiscard]] ListNode* List_Unlink(ListNode* node);
