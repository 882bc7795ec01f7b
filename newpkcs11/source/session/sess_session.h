// Sessions: the session record, session handles and their allocation, the
// session states and their transitions, lookup by handle and teardown.
//
// Session handle: (slot index << 16) | n, slot index 0..31, n 1..0xFFFE,
// unique among the slot's open sessions. Every function here runs under the
// library mutex.
//
// Pieces that later code fills:
//   - login state and PIN: the states below are moved by Slot_SetSessionStates
//     (login/logout call it); the cached PIN lives in the slot entry
//     (sess_slot.h) and is dropped with P11_ClearCachedPin.
//   - the seven operation contexts (crypto/crypto_context.h, MechCtx_Clear);
//   - session objects and the find state belong to the object store
//     (source/object/obj_object.h), which numbers, finds and frees them.
#pragma once

#include "newpkcs11/source/p11_types.h"
#include "newpkcs11/source/crypto/crypto_context.h"
#include "newpkcs11/source/object/obj_object.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

struct SlotEntry;

constexpr CK_U32 kSessionNumberMax = 0xFFFE;

// Session states (CKS_*).
constexpr CK_U32 kStateRoPublic = CKS_RO_PUBLIC_SESSION;  // 0
constexpr CK_U32 kStateRoUser = CKS_RO_USER_FUNCTIONS;    // 1
constexpr CK_U32 kStateRwPublic = CKS_RW_PUBLIC_SESSION;  // 2
constexpr CK_U32 kStateRwUser = CKS_RW_USER_FUNCTIONS;    // 3
constexpr CK_U32 kStateRwSo = CKS_RW_SO_FUNCTIONS;        // 4

// The session's objects by number (ascending); the list owns them.
using SessionObjectList = std::map<CK_U32, ObjectPtr>;

// An object search: the handles are collected once by C_FindObjectsInit and
// handed out from the cursor.
struct FindState {
    uint8_t active = 0;
    std::vector<CK_U32> results;
    CK_U32 cursor = 0;
};

struct SessionRecord {
    CK_U32 handle = 0;
    CK_U32 flags = 0;
    CK_U32 state = 0;
    CK_U32 deviceError = 0;  // ulDeviceError: last PIN status word
    void* application = nullptr;  // kept, never used
    CK_NOTIFY notify = nullptr;   // kept, never called
    SessionObjectList objects;
    SlotEntry* slot = nullptr;
    FindState find;
    CipherContext encrypt{};
    CipherContext decrypt{};
    DigestContext digest{};
    SignContext sign{};
    SignContext verify{};
    SignContext signRecover{};
    SignContext verifyRecover{};
};

// Teardown in the fixed order: find results, the seven contexts, the objects.
void Session_Free(SessionRecord* session);
struct SessionDeleter {
    void operator()(SessionRecord* session) const { Session_Free(session); }
};
using SessionPtr = std::unique_ptr<SessionRecord, SessionDeleter>;
// A slot's sessions by handle (ascending).
using SessionList = std::map<CK_U32, SessionPtr>;

constexpr CK_U32 Session_MakeHandle(CK_U32 slotIndex, CK_U32 number)
{
    return (slotIndex << 16) | number;
}

// Each output may be NULL. CKR_SESSION_HANDLE_INVALID for a malformed handle
// or one that names no open session.
CK_RV32 Session_FromHandle(CK_U32 hSession, SlotEntry** entry, CK_U32* slotId,
                           SessionRecord** session);
CK_RV32 Slot_FindSession(CK_U32 slotIndex, CK_U32 number, SessionRecord** session);
CK_U32 Session_GetState(CK_U32 hSession);
// True when a search or any of the seven operations is active.
bool Session_HasActiveOperation(const SessionRecord& session);

CK_RV32 Slot_AllocateSessionHandle(const SlotEntry* entry, CK_U32* number);
CK_RV32 Slot_AddSession(SlotEntry* entry, SessionPtr session);
CK_RV32 Slot_CloseSession(SlotEntry* entry, CK_U32 hSession);
CK_RV32 Slot_CloseAllSessions(SlotEntry* entry);

struct SessionSnapshot {
    CK_U32 handle;
    CK_U32 flags;
    CK_U32 state;
    CK_U32 deviceError;
};
CK_RV32 Slot_CopySessionRecord(const SlotEntry* entry, CK_U32 hSession, SessionSnapshot* out);

// kind 1: a session in state 4; kind 2: state 1 or 3; kind 3: state 0 or 2;
// any other kind: state 0 or 1.
bool Slot_HasSessionInState(const SlotEntry* entry, CK_U32 kind);
// In handle order the first session in state 4 means the security officer,
// the first in state 1 or 3 the user; all public (or none): nobody.
void Slot_GetLoginState(const SlotEntry* entry, bool* soLoggedIn, bool* userLoggedIn);
// Login (login = true) or logout of userType moves every session of the slot.
void Slot_SetSessionStates(SlotEntry* entry, CK_U32 userType, bool login);
void Slot_CountSessions(const SlotEntry* entry, CK_U32* readWrite, CK_U32* total);

// Session objects.
void ObjectEntry_Free(SessionObjectList& list, CK_U32 localHandle);
// Unlinks and frees the entry; false when there is none.
bool ObjectList_Remove(SessionObjectList& list, CK_U32 localHandle);
CK_RV32 Slot_DestroyPrivateSessionObjects(SlotEntry* entry);
