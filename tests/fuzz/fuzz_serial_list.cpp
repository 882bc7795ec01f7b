// A serialised attribute list as the token could hand it: read it, and for a
// list that reads, check that what was built behaves (serialises, reads back,
// matches itself, goes through the rules).
#include "newpkcs11/source/attribute/attr_serial.h"
#include "newpkcs11/source/object/obj_rules.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy, so a read past the end is caught.
    auto* list = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
    if (size != 0) {
        std::memcpy(list, data, size);
    }
    std::span<const uint8_t> value;
    (void)SerializedTemplate_Find({list, size}, CKA_VALUE, &value);

    AttributeTemplate* t = Template_New();
    const CK_RV32 rv = SerializedTemplate_Read(list, size, t);
    size_t count = 0;
    const bool valid = SerializedTemplate_Validate({list, size}, &count) == CKR_OK;
    if ((rv == CKR_OK) != valid) {
        __builtin_trap();
    }
    if (rv != CKR_OK) {
        if (t->first != nullptr) {
            __builtin_trap();  // a refused list leaves nothing behind
        }
    } else {
        uint8_t* out = nullptr;
        CK_U32 outLen = 0;
        if (SerializedTemplate_Write(t, &out, &outLen) != CKR_OK || outLen > size) {
            __builtin_trap();
        }
        AttributeTemplate* back = Template_New();
        if (SerializedTemplate_Read(out, outLen, back) != CKR_OK || Template_Count(back) != Template_Count(t)) {
            __builtin_trap();
        }
        Template_Free(back);
        std::free(out);

        // A template matches a search made of its own records.
        std::vector<CK_ATTRIBUTE32> search;
        for (const ListNode* n = t->first; n != nullptr; n = n->next) {
            const auto* rec = static_cast<const AttributeRecord*>(n->data);
            search.push_back({rec->type, rec->pValue, rec->ulValueLen});
        }
        if (!search.empty() && !Template_Match(search.data(), static_cast<CK_U32>(search.size()), t)) {
            __builtin_trap();
        }

        CK_U32 cls = 0xFFFFFFFFu, sub = 0xFFFFFFFFu;
        (void)Template_GetClassAndType(t, &cls, &sub);
        for (CK_U32 type : {CKA_VALUE, CKA_PRIVATE_EXPONENT, CKA_LABEL}) {
            (void)Template_IsAttributeReadable(t, type);
        }
        (void)Template_CheckComplete(t, cls, sub, kOpCopy);
        (void)Template_CheckAttributes(t, cls, sub, kOpSet);
        (void)Template_GetSize(t);
    }
    Template_Free(t);
    std::free(list);
    return 0;
}
