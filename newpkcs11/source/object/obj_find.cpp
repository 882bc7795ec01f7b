// Object search: the handles a session may see that match a template,
// collected once when the search starts. Session objects come first, by
// session and number, then the token's objects in the token's order.
#include "newpkcs11/source/object/obj_object.h"

#include "newpkcs11/source/object/obj_token.h"
#include "newpkcs11/source/session/sess_slot.h"

#include <algorithm>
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

// Each object is read afresh: its own CKA_PRIVATE decides whether the
// session may see it, whatever the token's listing assumed.
//
//   read gives                         the object
//   CKR_OK                             matched against the search
//   CKR_USER_NOT_LOGGED_IN             left out: the session may not see it
//   CKR_DEVICE_ERROR (damaged content), left out: it can never be read
//   a list larger than the store reads
//   CKR_OBJECT_HANDLE_INVALID          gone, or another object took its place
//                                      since this process last saw it: the
//                                      token is listed once more for the new
//                                      one's handle
//   any other failure                  the search fails with it: an object
//                                      the device did not give is not absent
CK_RV32 Session_FindTokenObjects(CK_U32 slotId, SessionRecord* session, const CK_ATTRIBUTE32* search, CK_U32 count)
{
    if (session == nullptr)
        return CKR_FUNCTION_FAILED;
    const CK_U32 filter = IsUserState(session->state) ? 0 : 1;  // 1: public objects only
    const bool filtered = HasSearch(search, count);
    // The handles read so far, sorted, for a second listing to skip.
    std::vector<CK_U32> seen;
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<CK_U32> handles;
        if (CK_RV32 rv = TokenObject_List(slotId, filter, &handles))
            return rv;
        bool replaced = false;
        for (CK_U32 handle : handles) {
            if (pass != 0 && std::binary_search(seen.begin(), seen.end(), handle))
                continue;
            ObjectLookup lookup;
            bool tooLarge = false;
            const CK_RV32 rv = Object_FromHandle(&lookup, slotId, session, handle, &tooLarge);
            if (rv == CKR_OBJECT_HANDLE_INVALID) {
                replaced = true;
                continue;
            }
            if (rv == CKR_USER_NOT_LOGGED_IN || rv == CKR_DEVICE_ERROR || tooLarge)
                continue;
            if (rv != CKR_OK)
                return rv;
            if (filtered && !Template_Match(search, count, lookup.object->tmpl))
                continue;
            if (CK_RV32 appended = FindResult_Append(session, handle))
                return appended;
        }
        if (!replaced)
            break;
        try {
            seen.insert(seen.end(), handles.begin(), handles.end());
        } catch (const std::bad_alloc&) {
            return CKR_HOST_MEMORY;
        }
        std::sort(seen.begin(), seen.end());
    }
    return CKR_OK;
}
