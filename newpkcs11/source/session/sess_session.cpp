/*
 * Manages the open sessions of each slot: handles, lookup, states, counts and teardown. A slot
 * entry owns its sessions in a map ordered by handle, so erasing an entry runs Session_Free
 * through the smart pointer's deleter. Opening takes a free number from
 * Slot_AllocateSessionHandle, builds the record and passes it to Slot_AddSession. Login state is
 * not stored separately here; it is read from the states of the open sessions, which login and
 * logout change together.
 */
#include "newpkcs11/source/session/sess_session.h"

#include "newpkcs11/source/session/sess_slot.h"

#include <iterator>

namespace {

constexpr CK_U32 NumberOf(CK_U32 handle) { return handle & 0xFFFFu; }

}  // namespace

// This is the deleter of SessionPtr, so a session still held in a slot's list must be erased from
// the list, not passed here directly, or it would be freed twice.
void Session_Free(SessionRecord* session)
{
    if (session == nullptr)
        return;
    session->find = FindState{};
    MechCtx_Clear(&session->encrypt, kOpEncrypt);
    MechCtx_Clear(&session->decrypt, kOpDecrypt);
    MechCtx_Clear(&session->digest, kOpDigest);
    MechCtx_Clear(&session->sign, kOpSign);
    MechCtx_Clear(&session->verify, kOpVerify);
    // The recover contexts are SignContext structs as well, so they are cleared under the sign and
    // verify kinds.
    MechCtx_Clear(&session->signRecover, kOpSign);
    MechCtx_Clear(&session->verifyRecover, kOpVerify);
    session->objects.clear();
    delete session;
}

CK_RV32 Session_FromHandle(CK_U32 hSession, SlotEntry** entry, CK_U32* slotId,
                           SessionRecord** session)
{
    // Handle 0x00020005 splits into slot index 2 and number 5; 0x00020000 is refused because
    // numbers start at 1.
    const CK_U32 index = hSession >> 16;
    const CK_U32 number = NumberOf(hSession);
    if (index >= kSlotCount || number == 0)
        return CKR_SESSION_HANDLE_INVALID;
    // Entry and slot ID are filled in before the lookup, so they are set even when the slot has no
    // such session.
    if (entry != nullptr)
        *entry = &g_slotTable[index];
    if (slotId != nullptr)
        *slotId = g_slotTable[index].slotId;
    return Slot_FindSession(index, number, session);
}

CK_RV32 Slot_FindSession(CK_U32 slotIndex, CK_U32 number, SessionRecord** session)
{
    if (slotIndex >= kSlotCount)
        return CKR_SESSION_HANDLE_INVALID;
    const SessionList& list = g_slotTable[slotIndex].sessions;
    const auto it = list.find(Session_MakeHandle(slotIndex, number));
    if (it == list.end())
        return CKR_SESSION_HANDLE_INVALID;
    // The pointer is borrowed from the list and is valid only until the session is closed.
    if (session != nullptr)
        *session = it->second.get();
    return CKR_OK;
}

CK_U32 Session_GetState(CK_U32 hSession)
{
    SessionRecord* session = nullptr;
    // An unknown handle gives 0, which is also the value of kStateRoPublic, so the result alone
    // does not show that the session exists.
    if (Session_FromHandle(hSession, nullptr, nullptr, &session) != CKR_OK)
        return 0;
    return session->state;
}

bool Session_HasActiveOperation(const SessionRecord& s)
{
    return s.find.active || s.encrypt.active || s.decrypt.active || s.digest.active ||
           s.sign.active || s.verify.active || s.signRecover.active || s.verifyRecover.active;
}

// Numbers go up from the highest open one; only when that reaches 0xFFFE are
// freed numbers taken again: the first gap above the lowest open number, and
// failing that any number below it. CKR_SESSION_COUNT only when all 65534
// numbers are in use.
CK_RV32 Slot_AllocateSessionHandle(const SlotEntry* entry, CK_U32* number)
{
    // Nothing is reserved here: the number stays free until Slot_AddSession inserts a session
    // under it, so both calls belong under one hold of the library mutex.
    if (entry == nullptr || number == nullptr)
        return CKR_FUNCTION_FAILED;
    const SessionList& list = entry->sessions;
    if (list.empty()) {
        *number = 1;
        return CKR_OK;
    }
    // Handles of one slot share their upper half, so the last key in the map carries the highest
    // number.
    const CK_U32 highest = NumberOf(std::prev(list.end())->first);
    if (highest < kSessionNumberMax) {
        *number = highest + 1;
        return CKR_OK;
    }
    CK_U32 previous = 0;
    bool first = true;
    for (const auto& [handle, session] : list) {
        const CK_U32 n = NumberOf(handle);
        // With 3, 4, 7 and 0xFFFE open, the step from 4 to 7 yields 5. The first entry is skipped
        // because the space below it is not a gap between open numbers.
        if (!first && previous + 1 != n) {
            *number = previous + 1;
            return CKR_OK;
        }
        first = false;
        previous = n;
    }
    // Reaching this point means the numbers from the lowest to 0xFFFE are all taken, so only those
    // below the lowest can be free.
    const CK_U32 lowest = NumberOf(list.begin()->first);
    if (lowest > 1) {
        *number = 1;
        return CKR_OK;
    }
    return CKR_SESSION_COUNT;
}

CK_RV32 Slot_AddSession(SlotEntry* entry, SessionPtr session)
{
    if (entry == nullptr || !session)
        return CKR_FUNCTION_FAILED;
    const CK_U32 handle = session->handle;
    // If the handle is already present, the existing session stays and the one passed in is freed
    // on return.
    const auto [it, inserted] = entry->sessions.try_emplace(handle, std::move(session));
    (void)it;
    return inserted ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV32 Slot_CloseSession(SlotEntry* entry, CK_U32 hSession)
{
    // Erasing frees the record and its objects, so pointers to them die here. An unknown handle is
    // not an error, and the cached PIN is left for the caller to drop.
    if (entry != nullptr)
        entry->sessions.erase(hSession);
    return CKR_OK;
}

CK_RV32 Slot_CloseAllSessions(SlotEntry* entry)
{
    if (entry != nullptr)
        entry->sessions.clear();
    return CKR_OK;
}

CK_RV32 Slot_CopySessionRecord(const SlotEntry* entry, CK_U32 hSession, SessionSnapshot* out)
{
    if (entry == nullptr)
        return CKR_SESSION_HANDLE_INVALID;
    const auto it = entry->sessions.find(hSession);
    if (it == entry->sessions.end())
        return CKR_SESSION_HANDLE_INVALID;
    if (out != nullptr) {
        // The values are copied, so the snapshot remains usable after the session is closed.
        const SessionRecord& s = *it->second;
        *out = SessionSnapshot{s.handle, s.flags, s.state, s.deviceError};
    }
    return CKR_OK;
}

bool Slot_HasSessionInState(const SlotEntry* entry, CK_U32 kind)
{
    if (entry == nullptr)
        return false;
    for (const auto& [handle, session] : entry->sessions) {
        const CK_U32 st = session->state;
        bool match = false;
        // The kinds overlap: a session in state 0 matches kind 3 and also the default, which asks
        // for read-only sessions whether logged in or not.
        switch (kind) {
        case 1: match = st == kStateRwSo; break;
        case 2: match = st == kStateRoUser || st == kStateRwUser; break;
        case 3: match = st == kStateRoPublic || st == kStateRwPublic; break;
        default: match = st == kStateRoPublic || st == kStateRoUser; break;
        }
        if (match)
            return true;
    }
    return false;
}

void Slot_GetLoginState(const SlotEntry* entry, bool* soLoggedIn, bool* userLoggedIn)
{
    bool so = false;
    bool user = false;
    if (entry != nullptr) {
        // The first session that is not public settles the answer, so at most one of the two
        // results is true.
        for (const auto& [handle, session] : entry->sessions) {
            const CK_U32 st = session->state;
            if (st == kStateRwSo) {
                so = true;
                break;
            }
            if (st == kStateRoUser || st == kStateRwUser) {
                user = true;
                break;
            }
        }
    }
    if (soLoggedIn != nullptr)
        *soLoggedIn = so;
    if (userLoggedIn != nullptr)
        *userLoggedIn = user;
}

//   event                         from            to
//   login as user                 0 / 2 / 4       1 / 3 / 4
//   login as security officer     any             4
//   logout, stored type CKU_USER  1 / 3 (others)  0 / 2 (unchanged)
//   logout, any other type        any             2
void Slot_SetSessionStates(SlotEntry* entry, CK_U32 userType, bool login)
{
    if (entry == nullptr)
        return;
    for (auto& [handle, session] : entry->sessions) {
        // The reference changes the record in place. Only sessions open now are moved; one added
        // later keeps the state its creator gave it.
        CK_U32& st = session->state;
        if (login) {
            if (userType == CKU_SO)
                st = kStateRwSo;
            else if (st == kStateRoPublic)
                st = kStateRoUser;
            else if (st == kStateRwPublic)
                st = kStateRwUser;
        } else if (userType == CKU_USER) {
            if (st == kStateRwUser)
                st = kStateRwPublic;
            else if (st == kStateRoUser)
                st = kStateRoPublic;
        } else {
            st = kStateRwPublic;
        }
    }
}

void Slot_CountSessions(const SlotEntry* entry, CK_U32* readWrite, CK_U32* total)
{
    CK_U32 rw = 0;
    CK_U32 all = 0;
    if (entry != nullptr) {
        for (const auto& [handle, session] : entry->sessions) {
            ++all;
            // This relies on the numeric order of the states: 2, 3 and 4 are read/write, 0 and 1
            // read-only. States 0, 2 and 3 give 2 read/write out of 3.
            if (session->state >= kStateRwPublic)
                ++rw;
        }
    }
    if (readWrite != nullptr)
        *readWrite = rw;
    if (total != nullptr)
        *total = all;
}

void ObjectEntry_Free(SessionObjectList& list, CK_U32 localHandle) { list.erase(localHandle); }

bool ObjectList_Remove(SessionObjectList& list, CK_U32 localHandle)
{
    // Erasing by key removes one entry or none, so the count tells whether the object existed.
    return list.erase(localHandle) != 0;
}

CK_RV32 Slot_DestroyPrivateSessionObjects(SlotEntry* entry)
{
    if (entry == nullptr)
        return CKR_OK;
    // The sessions stay open and keep their public objects; erasing a private one frees it through
    // its owning pointer.
    for (auto& [handle, session] : entry->sessions)
        std::erase_if(session->objects,
                      [](const auto& item) { return Object_IsPrivate(item.second.get()); });
    return CKR_OK;
}
