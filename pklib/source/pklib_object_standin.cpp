// TEMPORARY STAND-IN, deleted when the token access library's own object
// operations land (with pklib_object.h if they bring their own header).
//
// A minimal in-memory object store behind the token object entry points, so
// that the Cryptoki layer's token-object paths run before the on-token
// layout exists. Each object is its serialised list, kept in this process
// only; nothing reaches the device beyond the bracket. Handles follow the
// library's layout (slot index << 24 | key spec << 22 | type << 16 |
// row + 1) over the slot record's two 256-row tables: data objects and
// secret keys in the file table, certificates and keys in the container
// table. The rows are zeroed whenever the library starts or the token goes,
// and an object whose row is free no longer exists.
#include "pklib/source/pklib_object.h"

#include "newpkcs11/source/attribute/attr_serial.h"
#include "newpkcs11/source/misc/misc_result.h"
#include "newpkcs11/source/p11_types.h"
#include "pklib/source/pklib_new.h"

#include <cstring>
#include <map>
#include <vector>

namespace {

constexpr uint32_t kTypeLimit = 4;  // CKO_DATA .. CKO_SECRET_KEY

std::map<uint32_t, std::vector<uint8_t>>& Lists()
{
    static auto* lists = new std::map<uint32_t, std::vector<uint8_t>>();
    return *lists;
}

bool InFileTable(uint32_t type) { return type == CKO_DATA || type == CKO_SECRET_KEY; }

PklibObjectTable& TableOf(PklibSlot* slot, uint32_t type)
{
    return InFileTable(type) ? slot->FileObjectTable : slot->ContainerObjectTable;
}

uint32_t KeySpecOf(uint32_t type) { return type == CKO_PUBLIC_KEY || type == CKO_PRIVATE_KEY ? 1u : 0u; }

uint32_t MakeHandle(uint32_t slotIndex, uint32_t type, uint32_t row)
{
    return (slotIndex << 24) | (KeySpecOf(type) << 22) | (type << 16) | (row + 1);
}

// The stored list of a handle of this slot, or NULL.
std::vector<uint8_t>* Find(uint32_t slotId, uint32_t handle)
{
    PklibSlot* slot = PKLib_SlotRecord(slotId);
    const uint32_t type = (handle >> 16) & 0x3F;
    const uint32_t row = (handle & 0xFFFF) - 1;
    if (slot == nullptr || (handle >> 24) != slotId - 1 || type > kTypeLimit || (handle & 0xFFFF) == 0 ||
        row >= kPklibObjectTableRows || handle != MakeHandle(slotId - 1, type, row))
        return nullptr;
    if (!TableOf(slot, type).rows[row].used) {
        Lists().erase(handle);
        return nullptr;
    }
    const auto it = Lists().find(handle);
    return it == Lists().end() ? nullptr : &it->second;
}

bool ListIsPrivate(const std::vector<uint8_t>& list)
{
    std::span<const uint8_t> value;
    return SerializedTemplate_Find(list, CKA_PRIVATE, &value) == SerialFind::kFound && !value.empty() &&
           value[0] != 0;
}

uint32_t Create(uint32_t slotId, uint32_t type, const uint8_t* list, uint32_t length, uint32_t* handle)
{
    PklibSlot* slot = PKLib_SlotRecord(slotId);
    if (slot == nullptr || type > kTypeLimit)
        return PKLIB_ERR_BAD_ARGUMENT;
    PklibObjectTable& table = TableOf(slot, type);
    for (uint32_t row = 0; row < kPklibObjectTableRows; ++row) {
        if (table.rows[row].used)
            continue;
        const uint32_t h = MakeHandle(slotId - 1, type, row);
        Lists()[h].assign(list, list + length);
        table.rows[row].used = 1;
        *handle = h;
        return 0;
    }
    return CKR_DEVICE_MEMORY;
}

}  // namespace

uint32_t PKLib_ReadObject(uint32_t slotId, uint32_t handle, uint8_t* buffer, uint32_t* length)
{
    DeviceBracket bracket(slotId);
    uint32_t rv = bracket.Result();
    if (rv == 0) {
        const std::vector<uint8_t>* list = Find(slotId, handle);
        if (length == nullptr)
            rv = PKLIB_ERR_BAD_ARGUMENT;
        else if (list == nullptr)
            rv = ((handle >> 16) & 0x3F) > kTypeLimit ? CKR_OBJECT_HANDLE_INVALID : PKLIB_FAILURE;
        else
            rv = CopyToCallerBuffer(buffer, length, list->data(), static_cast<uint32_t>(list->size()));
    }
    return bracket.Finish(rv);
}

uint32_t PKLib_CreateObject(uint32_t slotId, uint32_t* handle, const PklibObjectDesc* desc)
{
    if (handle != nullptr)
        *handle = 0;
    DeviceBracket bracket(slotId);
    uint32_t rv = bracket.Result();
    if (rv == 0) {
        size_t records = 0;
        if (handle == nullptr || desc == nullptr || (desc->list == nullptr && desc->length != 0))
            rv = PKLIB_ERR_BAD_ARGUMENT;
        else if (SerializedTemplate_Validate({desc->list, desc->length}, &records) != CKR_OK)
            rv = PKLIB_ERR_ATTR_MISSING;
        else
            rv = Create(slotId, desc->objectClass, desc->list, desc->length, handle);
    }
    return bracket.Finish(rv);
}

uint32_t PKLib_SetObjectAttrs(uint32_t slotId, uint32_t handle, const uint8_t* list, uint32_t length)
{
    if (handle == 0)
        return ConvertCryptLibErr(PKLIB_ERR_HANDLE_ZERO);
    DeviceBracket bracket(slotId);
    uint32_t rv = bracket.Result();
    if (rv == 0) {
        size_t records = 0;
        std::vector<uint8_t>* stored = Find(slotId, handle);
        if (stored == nullptr)
            rv = PKLIB_FAILURE;
        else if ((list == nullptr && length != 0) ||
                 SerializedTemplate_Validate({list, length}, &records) != CKR_OK)
            rv = PKLIB_ERR_ATTR_MISSING;
        else
            stored->assign(list, list + length);
    }
    return bracket.Finish(rv);
}

uint32_t PKLib_DestroyObject(uint32_t slotId, uint32_t handle)
{
    DeviceBracket bracket(slotId);
    uint32_t rv = bracket.Result();
    if (rv == 0) {
        if (Find(slotId, handle) == nullptr) {
            rv = PKLIB_FAILURE;
        } else {
            const uint32_t type = (handle >> 16) & 0x3F;
            TableOf(PKLib_SlotRecord(slotId), type).rows[(handle & 0xFFFF) - 1].used = 0;
            Lists().erase(handle);
        }
    }
    return bracket.Finish(rv);
}

uint32_t PKLib_FindObjects(uint32_t slotId, uint32_t* handles, uint32_t* count, uint32_t /*ignored*/,
                           uint32_t filter)
{
    DeviceBracket bracket(slotId);
    uint32_t rv = bracket.Result();
    PklibSlot* slot = PKLib_SlotRecord(slotId);
    if (rv == 0 && (count == nullptr || slot == nullptr || filter > 2))
        rv = PKLIB_ERR_BAD_ARGUMENT;
    if (rv == 0) {
        // Container objects first, then the file objects, as the token lists them.
        std::vector<uint32_t> found;
        for (const uint32_t type : {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_DATA, CKO_SECRET_KEY}) {
            for (uint32_t row = 0; row < kPklibObjectTableRows; ++row) {
                const uint32_t h = MakeHandle(slotId - 1, static_cast<uint32_t>(type), row);
                const std::vector<uint8_t>* list = Find(slotId, h);
                if (list == nullptr)
                    continue;
                const bool isPrivate = ListIsPrivate(*list);
                if ((filter == 1 && isPrivate) || (filter == 2 && !isPrivate))
                    continue;
                found.push_back(h);
            }
        }
        const uint32_t total = static_cast<uint32_t>(found.size());
        if (handles == nullptr || *count < total) {
            rv = handles == nullptr ? 0 : CKR_BUFFER_TOO_SMALL;
        } else if (total != 0) {
            std::memcpy(handles, found.data(), total * sizeof(uint32_t));
        }
        *count = total;
    }
    return bracket.Finish(rv);
}

// Test hook of the stand-in only: stores a raw list, well formed or not,
// as a new object of the class. 0 or a code.
uint32_t PklibStandin_PutRawList(uint32_t slotId, uint32_t objectClass, const uint8_t* list, uint32_t length,
                                 uint32_t* handle)
{
    if (handle == nullptr || (list == nullptr && length != 0))
        return PKLIB_ERR_BAD_ARGUMENT;
    return Create(slotId, objectClass, list, length, handle);
}
