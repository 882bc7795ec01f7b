// Login and PINs: C_Login, C_Logout, C_InitPIN, C_SetPIN. The token checks
// and changes PINs; the login state lives in the slot's sessions and the
// last PIN verified or set is cached, enciphered, in the slot entry.
#include "newpkcs11/p11_frame.h"
#include "newpkcs11/source/interface/p11_entry.h"
#include "newpkcs11/source/misc/misc_result.h"
#include "newpkcs11/source/session/sess_pin.h"
#include "newpkcs11/source/session/sess_slot.h"
#include "pklib/source/pklib_token.h"

namespace p11 {

namespace {

constexpr CK_U32 kMaxPinLen = PIN_CACHE_MAX_PIN;

// Slot_HasSessionInState kinds.
constexpr CK_U32 kAnySoSession = 1;      // state 4
constexpr CK_U32 kAnyUserSession = 2;    // state 1 or 3
constexpr CK_U32 kAnyPublicSession = 3;  // state 0 or 2
constexpr CK_U32 kAnyReadOnlySession = 0;  // state 0 or 1

// Who may log in, given the sessions of the slot (checked top to bottom):
//
//   login as   a user session   an SO session   a read-only session
//   user       ALREADY (0x100)  ANOTHER (0x104)  -
//   SO         ANOTHER (0x104)  ALREADY (0x100)  RO_EXISTS (0xB7)
CK_RV32 LoginConflict(const SlotEntry* entry, CK_U32 userType) {
    const bool user = Slot_HasSessionInState(entry, kAnyUserSession);
    const bool so = Slot_HasSessionInState(entry, kAnySoSession);
    if (userType == CKU_USER) {
        if (user) {
            return CKR_USER_ALREADY_LOGGED_IN;
        }
        return so ? CKR_USER_ANOTHER_ALREADY_LOGGED_IN : CKR_OK;
    }
    if (user) {
        return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    }
    if (so) {
        return CKR_USER_ALREADY_LOGGED_IN;
    }
    return Slot_HasSessionInState(entry, kAnyReadOnlySession) ? CKR_SESSION_READ_ONLY_EXISTS
                                                               : CKR_OK;
}

// The SO PIN cached at login, wiped when the call leaves.
class CachedPin {
public:
    explicit CachedPin(SlotEntry* entry) { P11_GetCachedPin(entry, m_pin, &m_length); }
    ~CachedPin() { PinCache_Wipe(m_pin, sizeof m_pin); }
    CachedPin(const CachedPin&) = delete;
    CachedPin& operator=(const CachedPin&) = delete;
    const uint8_t* Data() const { return m_pin; }
    CK_U32 Length() const { return m_length; }

private:
    uint8_t m_pin[PIN_CACHE_BLOCK] = {};
    uint32_t m_length = 0;
};

}  // namespace

CK_RV32 C_Login(CK_U32 hSession, CK_U32 userType, CK_UTF8CHAR* pPin, CK_U32 ulPinLen) {
    P11_BEGIN(frame, "C_Login",
              "C_Login()->begin, [in]hSession: 0x%08X, [in]userType: %ld, [in]ulPinLen: %ld",
              static_cast<unsigned>(hSession), static_cast<long>(userType),
              static_cast<long>(ulPinLen));
    if (CK_RV32 rv = frame.CheckInitialized()) {
        return rv;
    }
    if (userType != CKU_SO && userType != CKU_USER) {
        frame.SkipEndTrace();
        return frame.Fail(CKR_USER_TYPE_INVALID, "User type error");
    }
    if (ulPinLen > kMaxPinLen) {
        frame.SkipEndTrace();
        return frame.Fail(CKR_PIN_INVALID, "Pin len error");
    }
    if (CK_RV32 rv = frame.LockSession(hSession)) {
        return rv;
    }
    SlotEntry* entry = frame.Entry();
    SessionRecord* session = frame.Session();
    if (Session_HasActiveOperation(*session)) {
        return frame.Return(CKR_FUNCTION_FAILED);
    }
    if (CK_RV32 rv = LoginConflict(entry, userType)) {
        return frame.Return(rv);
    }
    if (pPin == nullptr) {
        // Only a protected authentication path could do without a PIN, and
        // no token of this family has one.
        PklibTokenInfo info{};
        if (CK_RV32 rv = PKLib_GetTokenInfo(frame.SlotId(), &info)) {
            return frame.Return(rv);
        }
        if ((info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) == 0) {
            return frame.Return(CKR_PIN_INVALID);
        }
    }
    P11_ForgetCachedPin(entry);
    CK_RV32 rv =
        PKLib_Login(frame.SlotId(), pPin, static_cast<uint8_t>(ulPinLen), userType);
    if (rv == CKR_OK) {
        P11_CachePin(entry, pPin, ulPinLen);
        entry->userType = userType;
        Slot_SetSessionStates(entry, userType, true);
    }
    return frame.Return(P11_ConvertPinError(session, rv));
}

CK_RV32 C_Logout(CK_U32 hSession) {
    P11_BEGIN(frame, "C_Logout", "C_Logout()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    if (CK_RV32 rv = frame.CheckInitialized()) {
        return rv;
    }
    if (CK_RV32 rv = frame.LockSession(hSession)) {
        return rv;
    }
    SlotEntry* entry = frame.Entry();
    if (Session_HasActiveOperation(*frame.Session())) {
        return frame.Return(CKR_FUNCTION_FAILED);
    }
    if (Slot_HasSessionInState(entry, kAnyPublicSession)) {
        return frame.Return(CKR_USER_NOT_LOGGED_IN);
    }
    // Logging out also ends the PIN verification on the token.
    P11_ClearCachedPin(entry);
    Slot_SetSessionStates(entry, entry->userType, false);
    Slot_DestroyPrivateSessionObjects(entry);
    return frame.Return(CKR_OK);
}

CK_RV32 C_InitPIN(CK_U32 hSession, CK_UTF8CHAR* pPin, CK_U32 ulPinLen) {
    P11_BEGIN(frame, "C_InitPIN", "C_InitPIN()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    if (ulPinLen > kMaxPinLen || (pPin == nullptr && ulPinLen != 0)) {
        return frame.Return(CKR_ARGUMENTS_BAD);
    }
    if (CK_RV32 rv = frame.CheckInitialized()) {
        return rv;
    }
    if (CK_RV32 rv = frame.LockSession(hSession)) {
        return rv;
    }
    SlotEntry* entry = frame.Entry();
    if (frame.Session()->state != CKS_RW_SO_FUNCTIONS) {
        return frame.Return(CKR_USER_NOT_LOGGED_IN);
    }
    if (entry->userType != CKU_SO) {
        return frame.Return(CKR_USER_TYPE_INVALID);
    }
    const CachedPin soPin(entry);
    // Without the SO PIN (a failed C_SetPIN empties the cache) the token
    // would be asked with an empty one and count a wrong try.
    if (soPin.Length() == 0) {
        return frame.Fail(CKR_FUNCTION_FAILED, "No cached SO PIN");
    }
    CK_RV32 rv = PKLib_InitPIN(frame.SlotId(), soPin.Data(), static_cast<uint8_t>(soPin.Length()),
                               pPin, static_cast<uint8_t>(ulPinLen));
    return frame.Return(P11_ConvertPinError(frame.Session(), rv));
}

CK_RV32 C_SetPIN(CK_U32 hSession, CK_UTF8CHAR* pOldPin, CK_U32 ulOldLen, CK_UTF8CHAR* pNewPin,
                 CK_U32 ulNewLen) {
    P11_BEGIN(frame, "C_SetPIN", "C_SetPIN()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    if (CK_RV32 rv = frame.CheckInitialized()) {
        return rv;
    }
    if (CK_RV32 rv = frame.LockSession(hSession)) {
        return frame.Fail(rv, "Sesssion error");
    }
    SlotEntry* entry = frame.Entry();
    const CK_U32 state = frame.Session()->state;
    if (state == CKS_RO_PUBLIC_SESSION || state == CKS_RO_USER_FUNCTIONS) {
        return frame.Fail(CKR_SESSION_READ_ONLY, "Session read only");
    }
    const CK_U32 which = state == CKS_RW_SO_FUNCTIONS ? CKU_SO : CKU_USER;
    if (ulOldLen > kMaxPinLen || (pOldPin == nullptr && ulOldLen != 0)) {
        return frame.Fail(CKR_ARGUMENTS_BAD, "Old Pin related Params error");
    }
    if (ulNewLen > kMaxPinLen || (pNewPin == nullptr && ulNewLen != 0)) {
        return frame.Fail(CKR_ARGUMENTS_BAD, "New Pin related Params error");
    }
    CK_RV32 rv = PKLib_SetPIN(frame.SlotId(), which, pOldPin, static_cast<uint8_t>(ulOldLen),
                              pNewPin, static_cast<uint8_t>(ulNewLen));
    P11_ForgetCachedPin(entry);
    if (rv != CKR_OK) {
        TRACE(LOG_ERROR, "Update pin error");
    } else {
        P11_CachePin(entry, pNewPin, ulNewLen);
    }
    return frame.Return(P11_ConvertPinError(frame.Session(), rv));
}

}  // namespace p11
