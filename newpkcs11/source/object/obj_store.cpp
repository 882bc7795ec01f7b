// Storing objects, session-object numbers, and what a handle names.
#include "newpkcs11/source/object/obj_object.h"

#include "newpkcs11/source/object/obj_token.h"
#include "newpkcs11/source/session/sess_slot.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

namespace {

bool IsUserState(CK_U32 state) { return state == kStateRoUser || state == kStateRwUser; }

enum class Place : uint8_t { kSession, kToken, kNotLoggedIn, kReadOnly };

// Where a new object goes, by session state and the object's flags:
//
//   state               private token  private session  public token  public session
//   0 RO public         0x101          0x101            0xB5          session
//   1 RO user           0xB5           session          0xB5          session
//   2 RW public         0x101          0x101            token         session
//   3 RW user           token          session          token         session
//   4 RW SO             0x101          0x101            token         session
constexpr Place kPlaceTable[5][4] = {
    {Place::kNotLoggedIn, Place::kNotLoggedIn, Place::kReadOnly, Place::kSession},
    {Place::kReadOnly, Place::kSession, Place::kReadOnly, Place::kSession},
    {Place::kNotLoggedIn, Place::kNotLoggedIn, Place::kToken, Place::kSession},
    {Place::kToken, Place::kSession, Place::kToken, Place::kSession},
    {Place::kNotLoggedIn, Place::kNotLoggedIn, Place::kToken, Place::kSession},
};

Place PlaceOf(CK_U32 state, bool isPrivate, bool isToken)
{
    if (state >= 5)
        return Place::kNotLoggedIn;
    const int column = (isPrivate ? 0 : 2) + (isToken ? 0 : 1);
    return kPlaceTable[state][column];
}

// The owner of a session-object number within one slot.
SessionRecord* OwnerOf(SlotEntry* entry, CK_U32 number)
{
    if (entry == nullptr)
        return nullptr;
    for (auto& [handle, session] : entry->sessions) {
        if (session->objects.count(number) != 0)
            return session.get();
    }
    return nullptr;
}

}  // namespace

CK_RV32 Handle_Allocate(CK_U32* number)
{
    if (number == nullptr)
        return CKR_FUNCTION_FAILED;
    CK_U32 highest = 0;
    for (const SlotEntry& entry : g_slotTable) {
        for (const auto& [handle, session] : entry.sessions) {
            if (!session->objects.empty())
                highest = std::max(highest, session->objects.rbegin()->first);
        }
    }
    if (highest < kSessionObjectNumberMax) {
        *number = highest + 1;
        return CKR_OK;
    }
    // Numbers have run up to the top: take the lowest one not in use.
    std::unique_ptr<uint8_t[]> used(new (std::nothrow) uint8_t[kSessionObjectNumberMax + 1]());
    if (!used)
        return CKR_HOST_MEMORY;
    for (const SlotEntry& entry : g_slotTable) {
        for (const auto& [handle, session] : entry.sessions) {
            for (const auto& [n, object] : session->objects) {
                if (n <= kSessionObjectNumberMax)
                    used[n] = 1;
            }
        }
    }
    for (CK_U32 n = 1; n <= kSessionObjectNumberMax; ++n) {
        if (!used[n]) {
            *number = n;
            return CKR_OK;
        }
    }
    return CKR_SESSION_COUNT;
}

CK_RV32 Session_AddObject(SessionRecord* session, CK_U32* number, ObjectPtr object)
{
    if (session == nullptr || number == nullptr || !object)
        return CKR_FUNCTION_FAILED;
    CK_U32 n = 0;
    if (CK_RV32 rv = Handle_Allocate(&n))
        return rv;
    try {
        session->objects.emplace(n, std::move(object));
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    *number = n;
    return CKR_OK;
}

ObjectRecord* Session_FindObject(SessionRecord* session, CK_U32 number)
{
    if (session == nullptr)
        return nullptr;
    const auto it = session->objects.find(number);
    return it == session->objects.end() ? nullptr : it->second.get();
}

CK_RV32 Object_Store(CK_U32* handle, SessionRecord* session, CK_U32 slotId, ObjectPtr* object, CK_U32 cls,
                     CK_U32 /*subtype*/)
{
    if (handle == nullptr || session == nullptr || object == nullptr || !*object)
        return CKR_FUNCTION_FAILED;
    switch (PlaceOf(session->state, Object_IsPrivate(object->get()), Object_IsToken(object->get()))) {
    case Place::kNotLoggedIn:
        return CKR_USER_NOT_LOGGED_IN;
    case Place::kReadOnly:
        return CKR_SESSION_READ_ONLY;
    case Place::kToken:
        return TokenObject_Create(handle, slotId, object->get(), cls);
    case Place::kSession:
        break;
    }
    CK_U32 number = 0;
    if (CK_RV32 rv = Session_AddObject(session, &number, std::move(*object)))
        return rv;
    *handle = number | kSessionObjectBit;
    return CKR_OK;
}

CK_RV32 Object_FromHandle(ObjectLookup* out, CK_U32 slotId, SessionRecord* session, CK_U32 handle, bool* tooLarge)
{
    if (out == nullptr || session == nullptr)
        return CKR_FUNCTION_FAILED;
    *out = ObjectLookup{};
    ObjectLookup found;
    if (Handle_IsSessionObject(handle)) {
        const CK_U32 number = handle & ~kSessionObjectBit;
        SessionRecord* owner = OwnerOf(session->slot, number);
        if (owner == nullptr)
            return CKR_OBJECT_HANDLE_INVALID;
        found.object = Session_FindObject(owner, number);
        found.owner = owner;
    } else {
        if (handle == 0 || !TokenObject_BelongsToSlot(handle, slotId))
            return CKR_OBJECT_HANDLE_INVALID;
        found.tokenCopy.reset(Object_New());
        if (!found.tokenCopy)
            return CKR_HOST_MEMORY;
        if (CK_RV32 rv = TokenObject_Read(slotId, found.tokenCopy.get(), handle, tooLarge)) {
            // The token hands a private object out only once the user PIN
            // was verified: without a login that refusal means exactly this.
            if (rv == CKR_KEY_NEEDED && !IsUserState(session->state))
                return CKR_USER_NOT_LOGGED_IN;
            return rv;
        }
        found.object = found.tokenCopy.get();
    }
    if (Object_IsPrivate(found.object) && !IsUserState(session->state))
        return CKR_USER_NOT_LOGGED_IN;
    *out = std::move(found);
    return CKR_OK;
}

// Changing an object:
//   not modifiable                        CKR_ATTRIBUTE_READ_ONLY
//   token object, read-only session       CKR_SESSION_READ_ONLY
//   session object                        changed in place, in any state that
//                                         may see it
//   token object                          the changed copy replaces the stored
//                                         one; a failed write keeps the old
CK_RV32 Object_SetAttributeValue(SessionRecord* session, CK_U32 slotId, CK_U32 handle, const CK_ATTRIBUTE32* attrs,
                                 CK_U32 count)
{
    ObjectLookup lookup;
    if (CK_RV32 rv = Object_FromHandle(&lookup, slotId, session, handle))
        return rv;
    if (!Object_IsModifiable(lookup.object))
        return CKR_ATTRIBUTE_READ_ONLY;
    const bool readOnly = session->state == kStateRoPublic || session->state == kStateRoUser;
    if (lookup.IsTokenObject() && readOnly)
        return CKR_SESSION_READ_ONLY;
    if (CK_RV32 rv = Object_SetAttributes(lookup.object, attrs, count))
        return rv;
    if (!lookup.IsTokenObject())
        return CKR_OK;
    return TokenObject_Write(slotId, handle, lookup.object);
}
