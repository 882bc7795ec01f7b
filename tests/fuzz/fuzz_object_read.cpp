// A token object as the token could hand it: the object store builds it from
// the list and answers C_GetAttributeValue for every type it holds (and one
// it does not), in an ordinary and in a browser host, with and without room.
// Nothing may be read past the list or written past a caller's buffer.
#include "newpkcs11/source/attribute/attr_serial.h"
#include "newpkcs11/source/object/obj_object.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the host; an exact-size copy of the rest is the list.
    g_hostIsNetscape = data[0] & 1;
    const size_t length = size - 1;
    auto* list = static_cast<uint8_t*>(std::malloc(length == 0 ? 1 : length));
    std::memcpy(list, data + 1, length);

    ObjectPtr object(Object_New());
    if (Object_Deserialize(object.get(), list, static_cast<CK_U32>(length)) == CKR_OK) {
        std::vector<CK_ATTRIBUTE32> query;
        std::vector<std::vector<uint8_t>> buffers;
        for (const ListNode* n = object->tmpl->first; n != nullptr; n = n->next) {
            const auto* record = static_cast<const AttributeRecord*>(n->data);
            query.push_back({record->type, nullptr, 0});
        }
        query.push_back({CKA_VENDOR_DEFINED - 1, nullptr, 0});
        (void)Object_GetAttributeValue(object.get(), query.data(), static_cast<CK_U32>(query.size()));
        // Exactly the room each length query asked for, then one byte less.
        for (int shorter = 0; shorter < 2; ++shorter) {
            buffers.clear();
            std::vector<CK_ATTRIBUTE32> fill = query;
            for (CK_ATTRIBUTE32& a : fill) {
                CK_U32 room = a.ulValueLen == CK_UNAVAILABLE_INFORMATION32 ? 0 : a.ulValueLen;
                if (shorter && room != 0)
                    --room;
                buffers.emplace_back(room);
                a.ulValueLen = room;
            }
            // An empty room is a length query again.
            for (size_t i = 0; i < fill.size(); ++i)
                fill[i].pValue = buffers[i].empty() ? nullptr : buffers[i].data();
            (void)Object_GetAttributeValue(object.get(), fill.data(), static_cast<CK_U32>(fill.size()));
            for (size_t i = 0; i < fill.size(); ++i) {
                if (fill[i].ulValueLen != CK_UNAVAILABLE_INFORMATION32 && fill[i].pValue != nullptr &&
                    fill[i].ulValueLen > buffers[i].size())
                    __builtin_trap();  // a length past the caller's room
            }
        }
        // What was read serialises back to a list of the same length.
        uint8_t* again = nullptr;
        CK_U32 againLength = 0;
        if (Object_Serialize(&again, &againLength, object.get()) == CKR_OK && againLength > length)
            __builtin_trap();
        std::free(again);
    } else if (Template_Count(object->tmpl) != 0) {
        __builtin_trap();  // a refused list leaves the object empty
    }
    std::free(list);
    return 0;
}
