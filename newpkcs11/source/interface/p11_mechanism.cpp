// Mechanism information: C_GetMechanismList and C_GetMechanismInfo report
// the one mechanism table, the same for every slot with or without a token.
#include "newpkcs11/p11_frame.h"
#include "newpkcs11/source/crypto/crypto_mech_table.h"
#include "newpkcs11/source/interface/p11_entry.h"
#include "newpkcs11/source/session/sess_slot.h"

namespace p11 {

// Works in two steps for the caller: a call with a null pMechanismList only fetches the number of
// entries, and a second call with an array of that size fetches the types. The slot lookup is made
// only to reject a bad slotID; nothing from the entry is used.
CK_RV32 C_GetMechanismList(CK_U32 slotID, CK_U32* pMechanismList, CK_U32* pulCount) {
    P11_BEGIN(frame, "C_GetMechanismList", "C_GetMechanismList()->begin, [in]slotID: %ld",
              static_cast<long>(slotID));
    if (CK_RV32 rv = frame.CheckInitialized()) {
        return rv;
    }
    if (CK_RV32 rv = frame.LockMutex()) {
        return rv;
    }
    if (pulCount == nullptr) {
        return frame.Return(CKR_ARGUMENTS_BAD);
    }
    if (CK_RV32 rv = P11_GetSlotEntry(slotID, nullptr, nullptr)) {
        return frame.Return(rv);
    }
    // The caller's capacity has to be saved before the total overwrites it, since both travel
    // through pulCount. A caller with room for one entry less than the table gets
    // CKR_BUFFER_TOO_SMALL, the full count and an untouched array.
    const CK_U32 room = *pulCount;
    *pulCount = MECHANISM_COUNT;
    if (pMechanismList == nullptr) {
        return frame.Return(CKR_OK);
    }
    if (room < MECHANISM_COUNT) {
        return frame.Return(CKR_BUFFER_TOO_SMALL);
    }
    for (CK_U32 i = 0; i < MECHANISM_COUNT; ++i) {
        pMechanismList[i] = g_mechanismTable[i].type;
    }
    return frame.Return(CKR_OK);
}

CK_RV32 C_GetMechanismInfo(CK_U32 slotID, CK_U32 type, CK_MECHANISM_INFO32* pInfo) {
    P11_BEGIN(frame, "C_GetMechanismInfo",
              "C_GetMechanismInfo()->begin, [in]slotID: %ld, [in]type: %ld",
              static_cast<long>(slotID), static_cast<long>(type));
    // Tested before the library state, so a null pInfo gives CKR_ARGUMENTS_BAD even when the
    // library is not initialised.
    if (pInfo == nullptr) {
        return frame.Return(CKR_ARGUMENTS_BAD);
    }
    if (CK_RV32 rv = frame.CheckInitialized()) {
        return rv;
    }
    if (CK_RV32 rv = frame.LockMutex()) {
        return rv;
    }
    if (CK_RV32 rv = P11_GetSlotEntry(slotID, nullptr, nullptr)) {
        return frame.Return(rv);
    }
    // An unknown type leaves through the null row, with pInfo unwritten.
    const MechanismTableRow* row = Mech_FindRow(type);
    if (row == nullptr) {
        return frame.Fail(CKR_MECHANISM_INVALID, "Mechanism invalid");
    }
    pInfo->ulMinKeySize = row->minKeySize;
    pInfo->ulMaxKeySize = row->maxKeySize;
    pInfo->flags = row->flags;
    return frame.Return(CKR_OK);
}

}  // namespace p11
