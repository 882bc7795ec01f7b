// Every call of the object store into the token access library.
#include "newpkcs11/source/object/obj_token.h"

#include "newpkcs11/source/misc/misc_result.h"
#include "pklib/source/pklib_object.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

namespace {

// Ignored by the library; passed as its callers always have.
constexpr uint32_t kFindIgnored = 0xFFFFFFFFu;
// Room for both object tables of a token (256 rows each): a search needs
// one call unless the token holds more than that.
constexpr CK_U32 kFindFirstRoom = 512;
// The token may gain objects between the count and the fill (another
// process); a few rounds settle it.
constexpr int kFindRounds = 4;
// More handles than a token's listing can name: a count above it is not a
// token's answer.
constexpr CK_U32 kFindMaxHandles = 0x10000;

struct WipedList {
    uint8_t* data = nullptr;
    CK_U32 length = 0;
    WipedList() = default;
    WipedList(const WipedList&) = delete;
    WipedList& operator=(const WipedList&) = delete;
    ~WipedList()
    {
        if (data != nullptr) {
            plat::SecureZero(data, length);
            std::free(data);
        }
    }
};

// The buffer every token object is read into. Reads run only under the
// library mutex and never nest, so one buffer serves them all; it is made
// once, never freed (calls may come in during exit), and what a read put
// into it is wiped when the read is done.
uint8_t* ReadBuffer()
{
    static uint8_t* buffer = static_cast<uint8_t*>(std::malloc(kTokenObjectListMax));
    return buffer;
}

class ReadBufferUse {
public:
    ReadBufferUse() : m_data(ReadBuffer()) {}
    ~ReadBufferUse()
    {
        if (m_data != nullptr)
            plat::SecureZero(m_data, m_used);
    }
    ReadBufferUse(const ReadBufferUse&) = delete;
    ReadBufferUse& operator=(const ReadBufferUse&) = delete;
    uint8_t* Data() const { return m_data; }
    void Used(CK_U32 length) { m_used = std::min<CK_U32>(length, kTokenObjectListMax); }

private:
    uint8_t* m_data;
    CK_U32 m_used = kTokenObjectListMax;
};

CK_RV32 SerializeForToken(const ObjectRecord* object, WipedList* list)
{
    if (CK_RV32 rv = Object_Serialize(&list->data, &list->length, object))
        return rv;
    // The store reads back at most this much; a longer list would be an
    // object that can be written but never read.
    if (list->length > kTokenObjectListMax)
        return CKR_DEVICE_MEMORY;
    return CKR_OK;
}

}  // namespace

bool TokenObject_BelongsToSlot(CK_U32 handle, CK_U32 slotId)
{
    return slotId != 0 && (handle >> 24) == slotId - 1;
}

CK_RV32 TokenObject_Create(CK_U32* handle, CK_U32 slotId, const ObjectRecord* object, CK_U32 cls)
{
    if (handle == nullptr || object == nullptr)
        return CKR_FUNCTION_FAILED;
    WipedList list;
    if (CK_RV32 rv = SerializeForToken(object, &list))
        return rv;
    PklibObjectDesc desc{cls, list.data, list.length};
    uint32_t created = 0;
    const CK_RV32 rv = ConvertCryptLibErr(PKLib_CreateObject(slotId, &created, &desc));
    if (rv != CKR_OK)
        return rv;
    // A handle with bit 31 set would read as a session object; 0 names
    // nothing. Both mean the token had no row left for the object.
    if (created == 0 || Handle_IsSessionObject(created))
        return CKR_DEVICE_MEMORY;
    *handle = created;
    return CKR_OK;
}

CK_RV32 TokenObject_Read(CK_U32 slotId, ObjectRecord* object, CK_U32 handle, bool* tooLarge)
{
    if (tooLarge != nullptr)
        *tooLarge = false;
    if (object == nullptr)
        return CKR_FUNCTION_FAILED;
    ReadBufferUse buffer;
    if (buffer.Data() == nullptr)
        return CKR_HOST_MEMORY;
    CK_U32 length = kTokenObjectListMax;
    CK_RV32 rv = PKLib_ReadObject(slotId, handle, buffer.Data(), &length);
    // An object whose list does not fit is not the caller's buffer problem.
    if (rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && length > kTokenObjectListMax)) {
        if (tooLarge != nullptr)
            *tooLarge = true;
        return CKR_FUNCTION_FAILED;
    }
    if (rv != CKR_OK)
        return rv;
    buffer.Used(length);  // only what was read needs wiping
    return Object_Deserialize(object, buffer.Data(), length);
}

CK_RV32 TokenObject_Write(CK_U32 slotId, CK_U32 handle, const ObjectRecord* object)
{
    if (object == nullptr)
        return CKR_FUNCTION_FAILED;
    WipedList list;
    if (CK_RV32 rv = SerializeForToken(object, &list))
        return rv;
    return PKLib_SetObjectAttrs(slotId, handle, list.data, list.length);
}

CK_RV32 TokenObject_Destroy(CK_U32 slotId, CK_U32 handle) { return PKLib_DestroyObject(slotId, handle); }

CK_RV32 TokenObject_List(CK_U32 slotId, CK_U32 filter, std::vector<CK_U32>* handles)
{
    if (handles == nullptr)
        return CKR_FUNCTION_FAILED;
    try {
        std::vector<CK_U32> room(kFindFirstRoom);
        for (int round = 0; round < kFindRounds; ++round) {
            CK_U32 count = static_cast<CK_U32>(room.size());
            const CK_RV32 rv = PKLib_FindObjects(slotId, room.data(), &count, kFindIgnored, filter);
            if (rv == CKR_OK) {
                room.resize(std::min<size_t>(count, room.size()));
                // Handles the store cannot use (0, or bit 31 set as a table's
                // "no row" value) name no object.
                std::erase_if(room, [](CK_U32 h) { return h == 0 || Handle_IsSessionObject(h); });
                *handles = std::move(room);
                return CKR_OK;
            }
            if (rv != CKR_BUFFER_TOO_SMALL)
                return rv;
            if (count <= room.size() || count > kFindMaxHandles)
                return CKR_FUNCTION_FAILED;
            room.assign(count, 0);
        }
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    return CKR_FUNCTION_FAILED;
}
