// Objects: C_CreateObject, C_CopyObject, C_DestroyObject, C_GetObjectSize,
// C_GetAttributeValue, C_SetAttributeValue, C_FindObjectsInit, C_FindObjects
// and C_FindObjectsFinal. Each takes the library mutex and the device bracket
// of the session's slot and hands the work to the object store.
#include "newpkcs11/global_func.h"
#include "newpkcs11/p11_frame.h"
#include "newpkcs11/source/interface/p11_entry.h"
#include "newpkcs11/source/object/obj_object.h"
#include "newpkcs11/source/object/obj_rules.h"
#include "newpkcs11/source/object/obj_token.h"
#include "newpkcs11/source/session/sess_slot.h"

#include <algorithm>

namespace p11 {

// Builds the object from the template, checks it, then stores it. The caller's phObject is written
// only after the store succeeds, so a failed call leaves it as it was.
CK_RV32 C_CreateObject(CK_U32 hSession, CK_ATTRIBUTE32* pTemplate, CK_U32 ulCount, CK_U32* phObject)
{
    P11_BEGIN(frame, "C_CreateObject", "C_CreateObject()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    // Runs ahead of the argument checks, so P11_TraceTemplate can be handed a null template or a
    // zero count.
    P11_TraceTemplate(pTemplate, ulCount);
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (hSession == 0 || pTemplate == nullptr || ulCount == 0 || phObject == nullptr)
        return frame.Return(CKR_ARGUMENTS_BAD);
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    CK_U32 cls = 0;
    CK_U32 subtype = 0;
    // Class and subtype are read from the raw template first because both Object_Create and
    // Object_Store need them.
    if (CK_RV32 rv = Template_GetClassAndTypeFromArray(pTemplate, ulCount, &cls, &subtype))
        return frame.Return(rv);
    ObjectPtr object;
    if (CK_RV32 rv = Object_Create(pTemplate, ulCount, kOpCreate, cls, subtype, &object))
        return frame.Return(rv);
    // This check has to come before Object_Store: a rejected object then never reaches the session
    // or the token.
    if (CK_RV32 rv = Object_CheckPrivateKeyIsPrivate(object.get()))
        return frame.Return(rv);
    CK_U32 handle = 0;
    // A session object moves into its session; a token copy is freed here.
    if (CK_RV32 rv = Object_Store(&handle, frame.Session(), frame.SlotId(), &object, cls, subtype))
        return frame.Return(rv);
    *phObject = handle;
    TRACE(LOG_INFO, "C_CreateObject()->[out]*phObject: 0x%08X", static_cast<unsigned>(handle));
    return frame.Return(CKR_OK);
}

// Looks up the source object, makes a changed copy from it and the template, and stores that copy
// under a new handle. The same private key rule as in C_CreateObject is applied again, because the
// template can alter what the source had passed with.
CK_RV32 C_CopyObject(CK_U32 hSession, CK_U32 hObject, CK_ATTRIBUTE32* pTemplate, CK_U32 ulCount,
                     CK_U32* phNewObject)
{
    P11_BEGIN(frame, "C_CopyObject", "C_CopyObject()->begin, [in]hSession: 0x%08X, [in]hObject: 0x%08X",
              static_cast<unsigned>(hSession), static_cast<unsigned>(hObject));
    P11_TraceTemplate(pTemplate, ulCount);
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (phNewObject == nullptr || pTemplate == nullptr || ulCount == 0 || hSession == 0 || hObject == 0)
        return frame.Return(CKR_ARGUMENTS_BAD);
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    // The lookup stays in scope for the rest of the call, so it outlives Object_Copy, which reads
    // source.object.
    ObjectLookup source;
    if (CK_RV32 rv = Object_FromHandle(&source, frame.SlotId(), frame.Session(), hObject))
        return frame.Return(rv);
    ObjectPtr copy;
    if (CK_RV32 rv = Object_Copy(pTemplate, ulCount, source.object, &copy))
        return frame.Return(rv);
    // A copy may change CKA_PRIVATE: a private key must stay private.
    if (CK_RV32 rv = Object_CheckPrivateKeyIsPrivate(copy.get()))
        return frame.Return(rv);
    // Class and key type come from the finished copy, not from the template, which may name
    // neither. The result of the query is ignored, so a value it does not set stays at 0xFFFFFFFF
    // and goes to Object_Store as such.
    CK_U32 cls = 0xFFFFFFFFu;
    CK_U32 subtype = 0xFFFFFFFFu;
    (void)Object_GetClassAndKeyType(copy.get(), &cls, &subtype);
    CK_U32 handle = 0;
    if (CK_RV32 rv = Object_Store(&handle, frame.Session(), frame.SlotId(), &copy, cls, subtype))
        return frame.Return(rv);
    *phNewObject = handle;
    TRACE(LOG_INFO, "C_CopyObject()->[out]*phNewObject: 0x%08X", static_cast<unsigned>(handle));
    return frame.Return(CKR_OK);
}

//   session object                    removed from the session that holds it
//   token object, private, state != 3 CKR_USER_NOT_LOGGED_IN
//   token object, read-only session   CKR_SESSION_READ_ONLY
//   token object                      destroyed on the token
CK_RV32 C_DestroyObject(CK_U32 hSession, CK_U32 hObject)
{
    P11_BEGIN(frame, "C_DestroyObject", "C_DestroyObject()->begin, [in]hSession: 0x%08X, [in]hObject: 0x%08X",
              static_cast<unsigned>(hSession), static_cast<unsigned>(hObject));
    if (hSession == 0 || hObject == 0)
        return frame.Return(CKR_ARGUMENTS_BAD);
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    SessionRecord* session = frame.Session();
    ObjectLookup lookup;
    const CK_RV32 found = Object_FromHandle(&lookup, frame.SlotId(), session, hObject);
    // A token object that the token lists but whose stored attributes cannot
    // be read (damaged elsewhere) could otherwise never be removed: it may
    // go, under the rule of a private object.
    const bool unreadable = (found == CKR_FUNCTION_FAILED || found == CKR_DEVICE_ERROR) &&
                            (hObject & kSessionObjectBit) == 0;
    if (found != CKR_OK && !unreadable)
        return frame.Return(found);
    if (!unreadable && !lookup.IsTokenObject()) {
        ObjectList_Remove(lookup.owner->objects, hObject & ~kSessionObjectBit);
        return frame.Return(CKR_OK);
    }
    const bool isPrivate = unreadable || Object_IsPrivate(lookup.object);
    lookup = ObjectLookup{};
    if (isPrivate && session->state != kStateRwUser)
        return frame.Fail(CKR_USER_NOT_LOGGED_IN, "User not log in ,can not delete a private object");
    if (session->state == kStateRoPublic || session->state == kStateRoUser)
        return frame.Return(CKR_SESSION_READ_ONLY);
    if (CK_RV32 rv = TokenObject_Destroy(frame.SlotId(), hObject))
        return frame.Fail(rv, "delete Token Object error ! in  C_DestroyObject()");
    return frame.Return(CKR_OK);
}

CK_RV32 C_GetObjectSize(CK_U32 hSession, CK_U32 hObject, CK_U32* pulSize)
{
    P11_BEGIN(frame, "C_GetObjectSize", "C_GetObjectSize()->begin, [in]hSession: 0x%08X, [in]hObject: 0x%08X",
              static_cast<unsigned>(hSession), static_cast<unsigned>(hObject));
    // Arguments are tested before the library state, and this exit also turns off the end trace,
    // unlike the later ones.
    if (hSession == 0 || hObject == 0 || pulSize == nullptr) {
        frame.SkipEndTrace();
        return frame.Return(CKR_ARGUMENTS_BAD);
    }
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    ObjectLookup lookup;
    if (CK_RV32 rv = Object_FromHandle(&lookup, frame.SlotId(), frame.Session(), hObject))
        return frame.Return(rv);
    *pulSize = Template_GetSize(lookup.object->tmpl);
    return frame.Return(CKR_OK);
}

// Fills the caller's template in place from the object found by the handle.
CK_RV32 C_GetAttributeValue(CK_U32 hSession, CK_U32 hObject, CK_ATTRIBUTE32* pTemplate, CK_U32 ulCount)
{
    P11_BEGIN(frame, "C_GetAttributeValue",
              "C_GetAttributeValue()->begin, [in]hSession: 0x%08X, [in]hObject: 0x%08X",
              static_cast<unsigned>(hSession), static_cast<unsigned>(hObject));
    P11_TraceTemplate(pTemplate, ulCount);
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (hSession == 0 || hObject == 0 || pTemplate == nullptr || ulCount == 0)
        return frame.Return(CKR_ARGUMENTS_BAD);
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    ObjectLookup lookup;
    if (CK_RV32 rv = Object_FromHandle(&lookup, frame.SlotId(), frame.Session(), hObject))
        return frame.Return(rv);
    if (CK_RV32 rv = Object_GetAttributeValue(lookup.object, pTemplate, ulCount))
        return frame.Fail(rv, "Get Attribute value error");
    // The second trace shows the template after it has been filled, while the one on entry shows
    // what was asked for. A failed read returns before this point.
    P11_TraceTemplate(pTemplate, ulCount);
    return frame.Return(CKR_OK);
}

CK_RV32 C_SetAttributeValue(CK_U32 hSession, CK_U32 hObject, CK_ATTRIBUTE32* pTemplate, CK_U32 ulCount)
{
    P11_BEGIN(frame, "C_SetAttributeValue",
              "C_SetAttributeValue()->begin, [in]hSession: 0x%08X, [in]hObject: 0x%08X",
              static_cast<unsigned>(hSession), static_cast<unsigned>(hObject));
    P11_TraceTemplate(pTemplate, ulCount);
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (hSession == 0 || hObject == 0 || pTemplate == nullptr || ulCount == 0)
        return frame.Return(CKR_ARGUMENTS_BAD);
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    // No lookup or state test is made here: handle, session and slot go on together, and the
    // answer of Object_SetAttributeValue is the answer of the call.
    return frame.Return(Object_SetAttributeValue(frame.Session(), frame.SlotId(), hObject, pTemplate, ulCount));
}

// Collects all matching handles at once into the session's find state; C_FindObjects then only
// hands them out in portions, and C_FindObjectsFinal ends the search.
CK_RV32 C_FindObjectsInit(CK_U32 hSession, CK_ATTRIBUTE32* pTemplate, CK_U32 ulCount)
{
    P11_BEGIN(frame, "C_FindObjectsInit", "C_FindObjectsInit()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    P11_TraceTemplate(pTemplate, ulCount);
    if (hSession == 0)
        return frame.Fail(CKR_ARGUMENTS_BAD, "Invalid parameter hSession! in C_FindObjectsInit()");
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    SessionRecord* session = frame.Session();
    // A search in progress is refused before anything is cleared, so its results and cursor
    // survive the mistaken call.
    if (session->find.active)
        return frame.Fail(CKR_OPERATION_ACTIVE, "C_FindObjectsInit has been actived! in in C_FindObjectsInit()");
    FindState_Clear(session);
    if (CK_RV32 rv = Session_FindSessionObjects(session, pTemplate, ulCount)) {
        // Partial results are dropped on failure. The search was never marked active, so the
        // caller can start again without C_FindObjectsFinal.
        FindState_Clear(session);
        return frame.Fail(rv, "Can't list all the  session Objects! in C_FindObjectsInit()");
    }
    if (CK_RV32 rv = Session_FindTokenObjects(frame.SlotId(), session, pTemplate, ulCount)) {
        FindState_Clear(session);
        return frame.Fail(rv, "Can't list all the  token Objects! in C_FindObjectsInit()");
    }
    // Set last, once both the session and the token objects have been gathered, because
    // C_FindObjects trusts this flag alone.
    session->find.active = 1;
    return frame.Return(CKR_OK);
}

CK_RV32 C_FindObjects(CK_U32 hSession, CK_U32* phObject, CK_U32 ulMaxObjectCount, CK_U32* pulObjectCount)
{
    P11_BEGIN(frame, "C_FindObjects", "C_FindObjects()->begin, [in]hSession: 0x%08X, [in]ulMaxObjectCount: %ld",
              static_cast<unsigned>(hSession), static_cast<long>(ulMaxObjectCount));
    if (hSession == 0 || phObject == nullptr || pulObjectCount == nullptr)
        return frame.Return(CKR_ARGUMENTS_BAD);
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    // Has to be a reference: the cursor moved below must stay in the session for the next call.
    FindState& find = frame.Session()->find;
    if (!find.active)
        return frame.Return(CKR_OPERATION_NOT_INITIALIZED);
    // The cursor never passes the end, since it moves by at most what is left. With 10 results,
    // the cursor at 8 and room for 5, left is 2, so 2 handles are copied and the cursor becomes
    // 10. The next call copies none and returns CKR_OK with a count of 0, which tells the caller
    // that the search is exhausted, though it stays active.
    const size_t left = find.results.size() - find.cursor;
    const CK_U32 n = static_cast<CK_U32>(std::min<size_t>(left, ulMaxObjectCount));
    std::copy_n(find.results.begin() + find.cursor, n, phObject);
    find.cursor += n;
    *pulObjectCount = n;
    TRACE(LOG_INFO, "C_FindObjects()->[out]*pulObjectCount: %ld", static_cast<long>(n));
    for (CK_U32 i = 0; i < n; ++i)
        TRACE(LOG_INFO, "find %d obj handle: 0x%08X", static_cast<int>(i), static_cast<unsigned>(phObject[i]));
    return frame.Return(CKR_OK);
}

CK_RV32 C_FindObjectsFinal(CK_U32 hSession)
{
    P11_BEGIN(frame, "C_FindObjectsFinal", "C_FindObjectsFinal()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    if (hSession == 0)
        return frame.Return(CKR_ARGUMENTS_BAD);
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    SessionRecord* session = frame.Session();
    if (!session->find.active)
        return frame.Return(CKR_OPERATION_NOT_INITIALIZED);
    // The active flag is not reset here directly, so a later C_FindObjectsInit depends on
    // FindState_Clear doing it.
    FindState_Clear(session);
    return frame.Return(CKR_OK);
}

}  // namespace p11
