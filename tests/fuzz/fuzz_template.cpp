// A caller's template from arbitrary bytes, through the boundary conversion
// and the object store's create, copy and set flows.
//
// Input: one byte operation selector, then entries of
//   u32 LE type, u8 flags, u16 LE length, length bytes
// (flag bit 0: NULL value; bit 1: type beyond 32 bits; bit 2: CK_ULONG value
// beyond 32 bits). Lengths are cut to what is left.
#include "newpkcs11/source/abi/abi_attribute.h"
#include "newpkcs11/source/attribute/attr_serial.h"
#include "newpkcs11/source/attribute/byte_reader.h"
#include "newpkcs11/source/object/obj_rules.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The pValue pointers in attrs point into the blocks owned by values. Those blocks keep their
// addresses when the vector grows or the struct is moved, so the pointers hold for as long as the
// Native lives.
struct Native {
    std::vector<CK_ATTRIBUTE> attrs;
    std::vector<std::unique_ptr<uint8_t[]>> values;  // exact-size heap blocks
};

Native Parse(ByteReader r)
{
    Native n;
    // Stops at 64 entries, or earlier when fewer than the 7 header bytes of an entry are left.
    while (n.attrs.size() < 64) {
        uint32_t type = 0;
        std::span<const uint8_t> head;
        if (!r.ReadU32LE(&type) || !r.ReadBytes(3, &head)) {
            break;
        }
        const uint8_t flags = head[0];
        // Low byte first: the bytes 05 01 give 5 + 256 = 261.
        size_t len = static_cast<size_t>(head[1]) | (static_cast<size_t>(head[2]) << 8);
        // Cutting the length to what remains means the read below cannot run short, so its result
        // can be ignored.
        len = len > r.Remaining() ? r.Remaining() : len;
        std::span<const uint8_t> bytes;
        (void)r.ReadBytes(len, &bytes);
        CK_ATTRIBUTE a{};
        // Flag bit 1 sets bit 32 and leaves the low half alone, so type 3 becomes 0x100000003. The
        // test for a CK_ULONG type below still looks at the low half.
        a.type = type | ((flags & 2) != 0 ? 0x100000000ul : 0);
        if (AbiAttr_IsULongType(type) && len >= 4 && (flags & 1) == 0) {
            // A native CK_ULONG built from the first 4 bytes.
            CK_ULONG v = static_cast<CK_ULONG>(bytes[0]) | (static_cast<CK_ULONG>(bytes[1]) << 8) |
                         (static_cast<CK_ULONG>(bytes[2]) << 16) | (static_cast<CK_ULONG>(bytes[3]) << 24);
            if ((flags & 4) != 0) {
                v |= 0x100000000ul;
            }
            n.values.emplace_back(new uint8_t[sizeof v]);
            std::memcpy(n.values.back().get(), &v, sizeof v);
            a.pValue = n.values.back().get();
            // Flag bit 3 claims the entry's own length instead of the full size: with 8-byte
            // values, a length of 5 claims 5 bytes. Longer claims are cut back to the size of v,
            // because the block holds no more.
            a.ulValueLen = (flags & 8) != 0 ? len : sizeof v;
            if (a.ulValueLen > sizeof v) {
                a.ulValueLen = sizeof v;
            }
        } else {
            n.values.emplace_back(new uint8_t[len == 0 ? 1 : len]);
            if (len != 0) {
                std::memcpy(n.values.back().get(), bytes.data(), len);
            }
            // A NULL value keeps its claimed length, so the import also meets a null pointer with
            // a length that is not zero.
            a.pValue = (flags & 1) != 0 ? nullptr : n.values.back().get();
            a.ulValueLen = len;
        }
        n.attrs.push_back(a);
    }
    return n;
}

// Takes the failure condition, not the success condition, so callers pass what must not happen.
void Trap(bool failed)
{
    if (failed) {
        __builtin_trap();
    }
}

// The store's create: defaults, the caller's records, checks, completeness
// over the caller's records, merge; then storage and reading back.
void Create(const CK_ATTRIBUTE32* attrs, CK_U32 count, CK_U32 mask, AttributeTemplate** object)
{
    CK_U32 cls = 0, sub = 0;
    // Returning here leaves *object as the caller set it, so the caller has to start it at null to
    // recognise a refusal.
    if (Template_GetClassAndTypeFromArray(attrs, count, &cls, &sub) != CKR_OK) {
        return;
    }
    // Defaults and caller records stay apart until the merge, so that the checks judge just what
    // the caller supplied. A default cannot hide a missing attribute from the completeness check.
    AttributeTemplate* defaults = Template_New();
    AttributeTemplate* caller = Template_New();
    CK_RV32 rv = Template_AddDefaults(defaults, cls, sub, mask);
    if (rv == CKR_OK) {
        rv = Template_AddAttributes(caller, attrs, count);
    }
    // Unwrapping skips the per-attribute check, but its template must still pass the completeness
    // check.
    if (rv == CKR_OK && mask != kOpUnwrap) {
        rv = Template_CheckAttributes(caller, cls, sub, mask);
    }
    if (rv == CKR_OK) {
        rv = Template_CheckComplete(caller, cls, sub, mask);
    }
    if (rv == CKR_OK) {
        Trap(Template_Merge(defaults, &caller) != CKR_OK);
        *object = defaults;
        // The template now belongs to *object, so the shared cleanup below must no longer hold it.
        defaults = nullptr;
    }
    Template_Free(defaults);
    Template_Free(caller);
}

// Runs two flows over one object. The copy works on a clone and leaves the object as it was; the
// set comes second because it changes the object in place.
void CopyAndSet(const CK_ATTRIBUTE32* attrs, CK_U32 count, AttributeTemplate* object)
{
    CK_U32 cls = 0xFFFFFFFFu, sub = 0xFFFFFFFFu;
    // An object that passed Create must have a class and a type; failing to find them is a defect,
    // not a refused input.
    Trap(!Template_GetClassAndType(object, &cls, &sub));

    AttributeTemplate* clone = Template_New();
    AttributeTemplate* caller = Template_New();
    Trap(Template_Clone(clone, object) != CKR_OK);
    if (Template_AddAttributes(caller, attrs, count) == CKR_OK) {
        (void)Template_DropUnchanged(clone, caller);
        // Checked after Template_DropUnchanged has compared the caller's records with the clone,
        // so the copy rules see the template as that step left it.
        if (Template_CheckAttributes(caller, cls, sub, kOpCopy) == CKR_OK) {
            Trap(Template_Merge(clone, &caller) != CKR_OK);
            (void)Template_CheckComplete(clone, cls, sub, kOpCopy);
        }
    }
    Template_Free(caller);
    Template_Free(clone);

    // Built afresh from the array, because the copy flow has already worked on and merged its own
    // template.
    AttributeTemplate* change = Template_New();
    if (Template_AddAttributes(change, attrs, count) == CKR_OK &&
        Template_CheckAttributes(change, cls, sub, kOpSet) == CKR_OK) {
        // Once the set rules accept the change, the merge has no reason to fail. The result is
        // what the caller later serialises.
        Trap(Template_Merge(object, &change) != CKR_OK);
    }
    Template_Free(change);
}

// C_GetAttributeValue through the boundary, with caller buffers of exactly
// the room they claim.
void GetValues(const Native& n, const AttributeTemplate* object)
{
    // A copy of the attributes with new buffers, so that writing results does not touch the values
    // parsed from the input.
    std::vector<CK_ATTRIBUTE> out = n.attrs;
    std::vector<std::unique_ptr<uint8_t[]>> bufs;
    for (CK_ATTRIBUTE& a : out) {
        if (a.pValue != nullptr) {
            // Keeps the claimed room between 0 and 255 bytes, so a length of 0x1234 becomes 0x34,
            // or 52. Entries with a null pointer are left alone, as they ask for a length.
            a.ulValueLen &= 0xFF;
            bufs.emplace_back(new uint8_t[a.ulValueLen == 0 ? 1 : a.ulValueLen]);
            a.pValue = bufs.back().get();
        }
    }
    AbiTemplateOut conv;
    if (conv.Prepare(out.data(), out.size()) != CKR_OK) {
        return;
    }
    for (CK_U32 i = 0; i < conv.Count(); ++i) {
        CK_ATTRIBUTE32& a = conv.Data()[i];
        AttributeRecord* rec = nullptr;
        if (!Template_IsAttributeReadable(object, a.type)) {
            continue;
        }
        // The order of these branches matters: a missing attribute must be ruled out before rec is
        // read, and a null pointer before room is compared.
        if (!Template_FindAttribute(object, a.type, &rec)) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION32;
        } else if (a.pValue == nullptr) {
            a.ulValueLen = rec->ulValueLen;
        } else if (a.ulValueLen < rec->ulValueLen) {
            // Too little room reports the value as unavailable and copies nothing; a 3-byte buffer
            // for a 4-byte value gets no partial result.
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION32;
        } else {
            if (rec->ulValueLen != 0) {
                std::memcpy(a.pValue, rec->pValue, rec->ulValueLen);
            }
            a.ulValueLen = rec->ulValueLen;
        }
    }
    // Comes after the loop, when the entries have their results, and while out and its buffers are
    // still alive.
    conv.Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    static constexpr CK_U32 kMasks[] = {kOpCreate, kOpGenerate, kOpUnwrap, kOpDerive};
    // The low two bits pick the operation and bit 4 picks the host, independently. A first byte of
    // 0x12 gives index 2, kOpUnwrap, with the host flag set.
    const CK_U32 mask = kMasks[data[0] % 4];
    g_hostIsNetscape = (data[0] & 0x10) != 0 ? 1 : 0;
    const Native n = Parse(ByteReader(data + 1, size - 1));

    AbiTemplateIn search;
    // Importing for a search must accept whatever Parse can build, including types beyond 32 bits,
    // whereas importing the same entries as values may refuse them.
    Trap(search.Import(n.attrs.data(), n.attrs.size(), AbiTemplateUse::kSearch) != CKR_OK);

    AbiTemplateIn values;
    if (values.Import(n.attrs.data(), n.attrs.size(), AbiTemplateUse::kValues) == CKR_OK) {
        AttributeTemplate* object = nullptr;
        Create(values.Data(), values.Count(), mask, &object);
        if (object != nullptr) {
            (void)Template_Match(search.Data(), search.Count(), object);
            // Follows the match above because it may change the object, and precedes serialisation
            // so that changed objects are written too.
            CopyAndSet(values.Data(), values.Count(), object);
            uint8_t* list = nullptr;
            CK_U32 len = 0;
            Trap(SerializedTemplate_Write(object, &list, &len) != CKR_OK);
            AttributeTemplate* back = Template_New();
            // A list written from an accepted object must read back, and the size of the rebuilt
            // template must agree with the original.
            Trap(SerializedTemplate_Read(list, len, back) != CKR_OK);
            Trap(Template_GetSize(back) != Template_GetSize(object));
            // Reads from the rebuilt template instead of the original, so the values returned have
            // been through storage.
            GetValues(n, back);
            Template_Free(back);
            std::free(list);
            Template_Free(object);
        }
        // The raw internal array straight into a template, as a search.
        AttributeTemplate* t = Template_New();
        (void)Template_AddAttributes(t, values.Data(), values.Count());
        (void)Template_Match(values.Data(), values.Count(), t);
        Template_Free(t);
    }
    // The flag is global and the fuzzer runs many inputs in one process, so it is put back to 0
    // before returning.
    g_hostIsNetscape = 0;
    return 0;
}
