// Object search: the handles a session may see that match a template,
// collected once when the search starts. Session objects come first, by
// session and number, then the token's objects in the token's order.
#include "newpkcs11/source/object/obj_object.h"

#include "newpkcs11/source/object/obj_token.h"
#include "newpkcs11/source/session/sess_slot.h"

#include <new>
#include <vector>

namespace {

bool IsUserState(CK_U32 state) { return state == kStateRoUser || state == kStateRwUser; }

bool HasSearch(const CK_ATTRIBUTE32* search, CK_U32 count) { return search != nullptr && count != 0; }

}  // namespace

CK_RV32 FindResult_Append(SessionRecord* session, CK_U32 handle)
{
    if (session == nullptr)
        return CKR_FUNCTION_FAILED;
    try {
        session->find.results.push_back(handle);
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    return CKR_OK;
}

void FindState_Clear(SessionRecord* session)
{
    if (session != nullptr)
        session->find = FindState{};
}

CK_RV32 Session_FindSessionObjects(SessionRecord* session, const CK_ATTRIBUTE32* search, CK_U32 count)
{
    if (session == nullptr || session->slot == nullptr)
        return CKR_FUNCTION_FAILED;
    const bool seesPrivate = IsUserState(session->state);
    const bool filtered = HasSearch(search, count);
    for (auto& [sessionHandle, other] : session->slot->sessions) {
        for (auto& [number, object] : other->objects) {
            if (Object_IsPrivate(object.get()) && !seesPrivate)
                continue;
            if (filtered && !Template_Match(search, count, object->tmpl))
                continue;
            if (CK_RV32 rv = FindResult_Append(session, number | kSessionObjectBit))
                return rv;
        }
    }
    return CKR_OK;
}

CK_RV32 Session_FindTokenObjects(CK_U32 slotId, SessionRecord* session, const CK_ATTRIBUTE32* search, CK_U32 count)
{
    if (session == nullptr)
        return CKR_FUNCTION_FAILED;
    const CK_U32 filter = IsUserState(session->state) ? 0 : 1;  // 1: public objects only
    std::vector<CK_U32> handles;
    if (CK_RV32 rv = TokenObject_List(slotId, filter, &handles))
        return rv;
    const bool filtered = HasSearch(search, count);
    // Each object is read afresh: its own CKA_PRIVATE decides whether the
    // session may see it, whatever the token's listing assumed. An object
    // that cannot be read is left out.
    for (CK_U32 handle : handles) {
        ObjectLookup lookup;
        if (Object_FromListedHandle(&lookup, slotId, session, handle) != CKR_OK)
            continue;
        if (filtered && !Template_Match(search, count, lookup.object->tmpl))
            continue;
        if (CK_RV32 rv = FindResult_Append(session, handle))
            return rv;
    }
    return CKR_OK;
}
