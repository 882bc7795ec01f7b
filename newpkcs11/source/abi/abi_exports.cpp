// The exported Cryptoki functions: the only extern "C" code of the module.
// Each converts the native CK_ULONG values (abi_convert.h), calls the
// internal entry point of the same name in namespace p11 and writes the
// results back as full CK_ULONGs. No exception leaves this file.
#include "newpkcs11/source/abi/abi_attribute.h"
#include "newpkcs11/source/abi/abi_convert.h"
#include "newpkcs11/source/abi/abi_functions.h"
#include "newpkcs11/p11_library.h"
#include "newpkcs11/source/interface/p11_entry.h"
#include "newpkcs11/source/interface/p11_operation.h"
#include "newpkcs11/source/session/sess_slot.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

// Calls travel one path: a lambda run by Guard narrows the caller's values into 32-bit locals,
// calls the function of the same name in namespace p11, then widens the results into the caller's
// memory. A value that must not be cut short is turned away before the inner call, through
// AbiRefuse, which consults the initialised flag. A NULL output pointer is handed on as NULL so
// that the inner function chooses the error code; the write-backs after CKR_OK rely on that
// refusal. The converted templates and mechanisms live on the stack and end with the call, so
// inner code must not keep their addresses.
#define P11_EXPORT extern "C" __attribute__((visibility("default")))

// Not in the function list: exported by name only.
P11_EXPORT CK_RV C_SetTokenInfo(CK_SLOT_ID slotID, CK_ULONG flag, char* pData, CK_ULONG ulLen);

namespace {

// A value that has no 32-bit form is refused here, before the entry point
// runs: an uninitialised library still answers as it does to every call.
CK_RV AbiRefuse(CK_RV rv) { return P11_IsInitialized() ? rv : CKR_CRYPTOKI_NOT_INITIALIZED; }

// Runs the body of an export and turns exceptions into result codes, since the callers are C code
// that cannot unwind. Bodies with several returns spell out "-> CK_RV", because they return both
// CK_RV and CK_RV32 and the compiler could not deduce one type from the two. The noexcept means
// that an exception which still got out would end the process rather than cross into the caller.
template <typename Work>
CK_RV Guard(Work&& work) noexcept
{
    // The handlers are tried in order, so the bad_alloc one has to stand before the catch-all or
    // running out of memory would be reported as a general error.
    try {
        return work();
    } catch (const std::bad_alloc&) {
        // Reached, for example, when the temporary vectors of C_GetMechanismList or C_FindObjects
        // cannot be allocated. The template classes allocate with nothrow and return this same
        // code themselves.
        return CKR_HOST_MEMORY;
    } catch (...) {
        // The exception's own details are dropped here; the caller learns only that the call
        // failed.
        return CKR_GENERAL_ERROR;
    }
}

// Room for the lists the library hands out through a temporary 32-bit array:
// slot lists hold at most 32 IDs, mechanism lists a few dozen types, and a
// search hands out at most this many handles per call (the caller asks again).
constexpr CK_U32 kListRoom = 1024;

// CK_VERSION is two single bytes and holds no CK_ULONG, so the same type serves on both sides and
// is copied whole.
void CopyVersion(CK_VERSION* out, const CK_VERSION& in) { *out = in; }

}  // namespace

// ---------------------------------------------------------------- general

P11_EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs)
{
    // The one place where a value that does not fit is refused without AbiRefuse: before a
    // successful C_Initialize the library is normally uninitialised, and AbiRefuse would then hide
    // CKR_ARGUMENTS_BAD behind CKR_CRYPTOKI_NOT_INITIALIZED.
    return Guard([&]() -> CK_RV {
        // NULL arguments are legal in Cryptoki, so they go through as NULL and the structure is
        // not read.
        if (pInitArgs == nullptr)
            return p11::C_Initialize(nullptr);
        const auto* native = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
        // The function pointers and pReserved have the same form on both sides and are copied as
        // they are. The flags member starts as 0 and gets its value from the range check below.
        // The initialisers are positional, so their order must follow the members of
        // CK_C_INITIALIZE_ARGS32.
        CK_C_INITIALIZE_ARGS32 args{native->CreateMutex, native->DestroyMutex,
                                    native->LockMutex,   native->UnlockMutex,
                                    0,                   native->pReserved};
        if (!AbiFits(native->flags, &args.flags))
            return CKR_ARGUMENTS_BAD;
        return p11::C_Initialize(&args);
    });
}

P11_EXPORT CK_RV C_Finalize(CK_VOID_PTR pReserved)
{
    // The braces widen CK_RV32 to CK_RV and would not compile if the conversion could lose bits.
    // The other one-line exports use the same form.
    return Guard([&] { return CK_RV{p11::C_Finalize(pReserved)}; });
}

P11_EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo)
{
    return Guard([&]() -> CK_RV {
        // The inner call fills this 32-bit copy; the caller's structure is not touched unless the
        // call succeeds.
        CK_INFO32 info{};
        const CK_RV32 rv = p11::C_GetInfo(pInfo != nullptr ? &info : nullptr);
        if (rv == CKR_OK) {
            // Clears the padding as well as the members. With an 8-byte CK_ULONG the version and
            // manufacturer fields end at byte 34 and flags starts at 40, so without this the six
            // bytes between would keep whatever the caller's memory held.
            std::memset(pInfo, 0, sizeof(*pInfo));
            CopyVersion(&pInfo->cryptokiVersion, info.cryptokiVersion);
            // The text fields are fixed-width arrays, copied at full width with no terminator
            // added.
            std::memcpy(pInfo->manufacturerID, info.manufacturerID, sizeof(info.manufacturerID));
            pInfo->flags = AbiWiden(info.flags);
            std::memcpy(pInfo->libraryDescription, info.libraryDescription,
                        sizeof(info.libraryDescription));
            CopyVersion(&pInfo->libraryVersion, info.libraryVersion);
        }
        return rv;
    });
}

// The session handle is ignored, so a wrong handle and a valid one get the same answer. No value
// needs converting or writing back.
static CK_RV ParallelStub(CK_SESSION_HANDLE) { return p11::C_ParallelStub(); }

P11_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession) { return ParallelStub(hSession); }

P11_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession) { return ParallelStub(hSession); }

namespace {

// Both parallel-function slots name the one stub, as the exports do.
#define P11_LIST_ENTRY(name) &name,
// P11_FUNCTION_LIST expands to the address of one export after another, behind the version of the
// interface. Aggregate initialisation goes by position, so the macro's order must be that of the
// members of CK_FUNCTION_LIST: two swapped functions with the same signature would still compile,
// and callers would reach the wrong one.
const CK_FUNCTION_LIST g_functionList = {
    {2, 1},
    P11_FUNCTION_LIST(P11_LIST_ENTRY)
};
#undef P11_LIST_ENTRY

}  // namespace

P11_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    return Guard([&]() -> CK_RV {
        // The inner function learns only whether a pointer was given and decides the result code;
        // the table itself stays on this side because it holds the exports with native types.
        const CK_RV32 rv = p11::C_GetFunctionList(ppFunctionList != nullptr);
        // The Cryptoki type of the output is a pointer to a non-const list, hence the cast. The
        // table itself is a const object, so writing through the pointer is undefined behaviour.
        if (rv == CKR_OK)
            *ppFunctionList = const_cast<CK_FUNCTION_LIST_PTR>(&g_functionList);
        return rv;
    });
}

// ---------------------------------------------------------------- slots and tokens

P11_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                               CK_ULONG_PTR pulCount)
{
    return Guard([&]() -> CK_RV {
        // Copies the caller's count, so the inner call works on a 32-bit value and the caller's
        // own stays as given until WriteBack.
        AbiLength count(pulCount);
        // The inner list holds at most the slot table's entries; on the
        // stack, since clients ask for the list often.
        CK_U32 ids[kSlotCount];
        // Points into count, not at a separate variable: what the inner call stores through room
        // is what WriteBack sends out and what the copy loop below uses as its limit.
        CK_U32* room = count.Ptr();
        // Keeps the inner call from writing past ids when the caller states a larger array: a
        // count of 1000 is cut to kSlotCount. A count query, with no list, leaves the value alone
        // because nothing is written to ids.
        if (room != nullptr && pSlotList != nullptr)
            *room = std::min(*room, kSlotCount);
        const CK_RV32 rv =
            p11::C_GetSlotList(tokenPresent, pSlotList != nullptr ? ids : nullptr, room);
        // CKR_BUFFER_TOO_SMALL reports a length too: the caller needs the required count in order
        // to allocate and ask again. After other errors the caller's count is unchanged.
        if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL)
            count.WriteBack();
        // After CKR_OK, *room is the number of IDs stored, which may be less than the room
        // offered. IDs are copied one at a time because the elements differ in size, 4 bytes
        // inside and 8 outside.
        if (rv == CKR_OK && pSlotList != nullptr)
            for (CK_U32 i = 0; i < *room; ++i)
                pSlotList[i] = AbiWiden(ids[i]);
        return rv;
    });
}

P11_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    return Guard([&]() -> CK_RV {
        CK_SLOT_INFO32 info{};
        // A slot ID beyond 32 bits must not be truncated: 0x100000001 would turn into 1 and could
        // name a real slot, while AbiHandle makes it 0, which the inner check refuses with its own
        // code.
        const CK_RV32 rv = p11::C_GetSlotInfo(AbiHandle(slotID), pInfo != nullptr ? &info : nullptr);
        if (rv == CKR_OK) {
            // The two version fields end at byte 108 of a structure that is 112 bytes long with
            // 8-byte alignment; the clearing covers those last four bytes too.
            std::memset(pInfo, 0, sizeof(*pInfo));
            std::memcpy(pInfo->slotDescription, info.slotDescription, sizeof(info.slotDescription));
            std::memcpy(pInfo->manufacturerID, info.manufacturerID, sizeof(info.manufacturerID));
            pInfo->flags = AbiWiden(info.flags);
            CopyVersion(&pInfo->hardwareVersion, info.hardwareVersion);
            CopyVersion(&pInfo->firmwareVersion, info.firmwareVersion);
        }
        return rv;
    });
}

P11_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    return Guard([&]() -> CK_RV {
        CK_TOKEN_INFO32 info{};
        const CK_RV32 rv =
            p11::C_GetTokenInfo(AbiHandle(slotID), pInfo != nullptr ? &info : nullptr);
        // A success implies that pInfo was not NULL, since the inner function was given NULL in
        // that case and has to refuse it. On failure the caller's structure stays as it was.
        if (rv == CKR_OK) {
            std::memcpy(pInfo->label, info.label, sizeof(info.label));
            std::memcpy(pInfo->manufacturerID, info.manufacturerID, sizeof(info.manufacturerID));
            std::memcpy(pInfo->model, info.model, sizeof(info.model));
            std::memcpy(pInfo->serialNumber, info.serialNumber, sizeof(info.serialNumber));
            // From here the members differ in width, 4 bytes inside and 8 outside, so they are
            // assigned one by one; a block copy would put them at the wrong offsets.
            pInfo->flags = AbiWiden(info.flags);
            pInfo->ulMaxSessionCount = AbiWiden(info.ulMaxSessionCount);
            pInfo->ulSessionCount = AbiWiden(info.ulSessionCount);
            pInfo->ulMaxRwSessionCount = AbiWiden(info.ulMaxRwSessionCount);
            pInfo->ulRwSessionCount = AbiWiden(info.ulRwSessionCount);
            pInfo->ulMaxPinLen = AbiWiden(info.ulMaxPinLen);
            pInfo->ulMinPinLen = AbiWiden(info.ulMinPinLen);
            pInfo->ulTotalPublicMemory = AbiWiden(info.ulTotalPublicMemory);
            pInfo->ulFreePublicMemory = AbiWiden(info.ulFreePublicMemory);
            pInfo->ulTotalPrivateMemory = AbiWiden(info.ulTotalPrivateMemory);
            pInfo->ulFreePrivateMemory = AbiWiden(info.ulFreePrivateMemory);
            CopyVersion(&pInfo->hardwareVersion, info.hardwareVersion);
            CopyVersion(&pInfo->firmwareVersion, info.firmwareVersion);
            std::memcpy(pInfo->utcTime, info.utcTime, sizeof(info.utcTime));
        }
        return rv;
    });
}

P11_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
{
    return Guard([&]() -> CK_RV {
        CK_U32 flags32 = 0;
        // Unknown high flag bits are refused rather than dropped: flags of 0x100000001 would
        // otherwise act as 1.
        if (!AbiFits(flags, &flags32))
            return AbiRefuse(CKR_ARGUMENTS_BAD);
        CK_U32 slot = 0;
        const CK_RV32 rv =
            p11::C_WaitForSlotEvent(flags32, pSlot != nullptr ? &slot : nullptr, pReserved);
        // The slot is stored only when an event was reported; any other result leaves *pSlot
        // alone.
        if (rv == CKR_OK)
            *pSlot = AbiWiden(slot);
        return rv;
    });
}

P11_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                    CK_ULONG_PTR pulCount)
{
    return Guard([&]() -> CK_RV {
        AbiLength count(pulCount);
        // The list goes on the heap and is allocated only when the caller wants the types, so a
        // count query costs no allocation. At 1024 entries of 4 bytes it takes 4096 bytes.
        std::vector<CK_U32> types;
        if (pMechanismList != nullptr)
            types.resize(kListRoom);
        CK_U32* room = count.Ptr();
        // The limit must match the size of the vector. A caller's count of 5000 becomes 1024, so
        // the inner call is never told of more room than types has.
        if (room != nullptr && pMechanismList != nullptr)
            *room = std::min(*room, kListRoom);
        const CK_RV32 rv = p11::C_GetMechanismList(
            AbiHandle(slotID), pMechanismList != nullptr ? types.data() : nullptr, room);
        if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL)
            count.WriteBack();
        // Only the entries that were stored are copied. When the room was too small the caller
        // gets the count and no types.
        if (rv == CKR_OK && pMechanismList != nullptr)
            for (CK_U32 i = 0; i < *room; ++i)
                pMechanismList[i] = AbiWiden(types[i]);
        return rv;
    });
}

P11_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                    CK_MECHANISM_INFO_PTR pInfo)
{
    return Guard([&]() -> CK_RV {
        CK_MECHANISM_INFO32 info{};
        // A type above 32 bits becomes 0xFFFFFFFF, so the inner function rejects it with its own
        // code for an unknown mechanism instead of looking up the truncated number.
        const CK_RV32 rv = p11::C_GetMechanismInfo(AbiHandle(slotID), AbiEnum(type),
                                                   pInfo != nullptr ? &info : nullptr);
        if (rv == CKR_OK) {
            pInfo->ulMinKeySize = AbiWiden(info.ulMinKeySize);
            pInfo->ulMaxKeySize = AbiWiden(info.ulMaxKeySize);
            pInfo->flags = AbiWiden(info.flags);
        }
        return rv;
    });
}

P11_EXPORT CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                             CK_UTF8CHAR_PTR pLabel)
{
    return Guard([&]() -> CK_RV {
        CK_U32 pinLen = 0;
        // A shortened length would have the wrong PIN tried: 0x100000004 would be read as 4. The
        // refusal comes before the inner call, so with an oversized length the slot ID is not
        // judged at all.
        if (!AbiFits(ulPinLen, &pinLen))
            return AbiRefuse(CKR_ARGUMENTS_BAD);
        // The label has no length argument because Cryptoki fixes it at 32 bytes; the pointer goes
        // through unchanged.
        return p11::C_InitToken(AbiHandle(slotID), pPin, pinLen, pLabel);
    });
}

P11_EXPORT CK_RV C_SetTokenInfo(CK_SLOT_ID slotID, CK_ULONG flag, char* pData, CK_ULONG ulLen)
{
    return Guard([&]() -> CK_RV {
        CK_U32 flag32 = 0;
        CK_U32 len = 0;
        // If the flag does not fit, the second test is skipped and len stays 0, which does no harm
        // because the call is refused and neither value is used.
        if (!AbiFits(flag, &flag32) || !AbiFits(ulLen, &len))
            return AbiRefuse(CKR_ARGUMENTS_BAD);
        return p11::C_SetTokenInfo(AbiHandle(slotID), flag32, pData, len);
    });
}

// ---------------------------------------------------------------- login

P11_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    // The length is judged before the session: an oversized length together with an invalid handle
    // gives CKR_ARGUMENTS_BAD.
    return Guard([&]() -> CK_RV {
        CK_U32 pinLen = 0;
        if (!AbiFits(ulPinLen, &pinLen))
            return AbiRefuse(CKR_ARGUMENTS_BAD);
        return p11::C_InitPIN(AbiHandle(hSession), pPin, pinLen);
    });
}

P11_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                          CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen)
{
    return Guard([&]() -> CK_RV {
        CK_U32 oldLen = 0;
        CK_U32 newLen = 0;
        // Both lengths are tested before the inner call, so a bad new length is found before the
        // old PIN is used.
        if (!AbiFits(ulOldLen, &oldLen) || !AbiFits(ulNewLen, &newLen))
            return AbiRefuse(CKR_ARGUMENTS_BAD);
        return p11::C_SetPIN(AbiHandle(hSession), pOldPin, oldLen, pNewPin, newLen);
    });
}

P11_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                         CK_ULONG ulPinLen)
{
    return Guard([&]() -> CK_RV {
        CK_U32 pinLen = 0;
        if (!AbiFits(ulPinLen, &pinLen))
            return AbiRefuse(CKR_ARGUMENTS_BAD);
        // The user type is not refused here as the PIN length is: a value above 32 bits goes in as
        // 0xFFFFFFFF, and the inner function answers with its own code for a bad user type.
        return p11::C_Login(AbiHandle(hSession), AbiEnum(userType), pPin, pinLen);
    });
}

P11_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession)
{
    return Guard([&] { return CK_RV{p11::C_Logout(AbiHandle(hSession))}; });
}

// ---------------------------------------------------------------- sessions

P11_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                               CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession)
{
    return Guard([&]() -> CK_RV {
        CK_U32 flags32 = 0;
        if (!AbiFits(flags, &flags32))
            return AbiRefuse(CKR_ARGUMENTS_BAD);
        CK_U32 handle = 0;
        // pApplication and Notify hold no CK_ULONG and are handed on as they are. The new handle
        // goes into a local first, because the inner call writes 4 bytes and the caller's variable
        // has 8.
        const CK_RV32 rv = p11::C_OpenSession(AbiHandle(slotID), flags32, pApplication, Notify,
                                              phSession != nullptr ? &handle : nullptr);
        // A failed open leaves the caller's handle variable unchanged.
        if (rv == CKR_OK)
            *phSession = AbiWiden(handle);
        return rv;
    });
}

P11_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession)
{
    return Guard([&] { return CK_RV{p11::C_CloseSession(AbiHandle(hSession))}; });
}

P11_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID)
{
    // The argument is a slot ID, not a session handle, but it follows the same rule: what does not
    // fit becomes 0 and names nothing.
    return Guard([&] { return CK_RV{p11::C_CloseAllSessions(AbiHandle(slotID))}; });
}

P11_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    return Guard([&]() -> CK_RV {
        CK_SESSION_INFO32 info{};
        const CK_RV32 rv =
            p11::C_GetSessionInfo(AbiHandle(hSession), pInfo != nullptr ? &info : nullptr);
        // The four members are all CK_ULONGs outside, so the structure has no padding and needs no
        // clearing first.
        if (rv == CKR_OK) {
            pInfo->slotID = AbiWiden(info.slotID);
            pInfo->state = AbiWiden(info.state);
            pInfo->flags = AbiWiden(info.flags);
            pInfo->ulDeviceError = AbiWiden(info.ulDeviceError);
        }
        return rv;
    });
}

P11_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                     CK_ULONG_PTR pulOperationStateLen)
{
    return Guard([&]() -> CK_RV {
        AbiLength len(pulOperationStateLen);
        const CK_RV32 rv =
            p11::C_GetOperationState(AbiHandle(hSession), pOperationState, len.Ptr());
        // The length also goes back when the buffer was too small, so that the caller can learn
        // the size and repeat the call.
        if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL)
            len.WriteBack();
        return rv;
    });
}

P11_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                     CK_ULONG ulOperationStateLen,
                                     CK_OBJECT_HANDLE hEncryptionKey,
                                     CK_OBJECT_HANDLE hAuthenticationKey)
{
    return Guard([&]() -> CK_RV {
        // Not supported whatever the arguments: the length is not refused first.
        return p11::C_SetOperationState(AbiHandle(hSession), pOperationState,
                                        AbiRoom(ulOperationStateLen), AbiHandle(hEncryptionKey),
                                        AbiHandle(hAuthenticationKey));
    });
}

// ---------------------------------------------------------------- objects

P11_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject)
{
    return Guard([&]() -> CK_RV {
        AbiTemplateIn tmpl;
        // CKR_OK is 0, so the branch is taken for any failure. This rv exists only inside the if,
        // which is why a second one can be declared below.
        if (CK_RV32 rv = tmpl.Import(pTemplate, ulCount, AbiTemplateUse::kValues))
            return AbiRefuse(rv);
        // tmpl must stay alive across this call: Data() points to its own array, narrowed CK_ULONG
        // values sit in its second buffer, and the other values still point into the caller's
        // memory. A CKA_CLASS value of 8 bytes arrives inside as 4, and the caller's copy is not
        // altered.
        CK_U32 object = 0;
        const CK_RV32 rv = p11::C_CreateObject(AbiHandle(hSession), tmpl.Data(), tmpl.Count(),
                                               phObject != nullptr ? &object : nullptr);
        if (rv == CKR_OK)
            *phObject = AbiWiden(object);
        return rv;
    });
}

P11_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                              CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                              CK_OBJECT_HANDLE_PTR phNewObject)
{
    return Guard([&]() -> CK_RV {
        AbiTemplateIn tmpl;
        // A NULL template with a count of 0 is accepted and reaches the inner call as NULL and 0,
        // which is a copy without changes. A NULL template with a count is refused with
        // CKR_ARGUMENTS_BAD.
        if (CK_RV32 rv = tmpl.Import(pTemplate, ulCount, AbiTemplateUse::kValues))
            return AbiRefuse(rv);
        CK_U32 object = 0;
        const CK_RV32 rv =
            p11::C_CopyObject(AbiHandle(hSession), AbiHandle(hObject), tmpl.Data(), tmpl.Count(),
                              phNewObject != nullptr ? &object : nullptr);
        if (rv == CKR_OK)
            *phNewObject = AbiWiden(object);
        return rv;
    });
}

P11_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    return Guard(
        [&] { return CK_RV{p11::C_DestroyObject(AbiHandle(hSession), AbiHandle(hObject))}; });
}

P11_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                 CK_ULONG_PTR pulSize)
{
    return Guard([&]() -> CK_RV {
        CK_U32 size = 0;
        const CK_RV32 rv = p11::C_GetObjectSize(AbiHandle(hSession), AbiHandle(hObject),
                                                pulSize != nullptr ? &size : nullptr);
        // The size can be reported on failure too: when the inner call set it to the unavailable
        // marker, that goes out as CK_UNAVAILABLE_INFORMATION, which is not the same number as
        // 0xFFFFFFFF in 8 bytes. A failure that did not touch size leaves it 0, and the caller's
        // value is then not overwritten.
        if (pulSize != nullptr && (rv == CKR_OK || size == CK_UNAVAILABLE_INFORMATION32))
            *pulSize = AbiWidenLength(size);
        return rv;
    });
}

P11_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    return Guard([&]() -> CK_RV {
        AbiTemplateOut tmpl;
        // On failure Prepare has nothing for Finish to write back, so returning at once leaves the
        // caller's array as it was.
        if (CK_RV32 rv = tmpl.Prepare(pTemplate, ulCount))
            return AbiRefuse(rv);
        const CK_RV32 rv = p11::C_GetAttributeValue(AbiHandle(hSession), AbiHandle(hObject),
                                                    tmpl.Data(), tmpl.Count());
        // Runs whatever rv is, because Cryptoki reports per entry: one sensitive or missing
        // attribute fails the call while the others still carry values. For CKA_KEY_TYPE with an
        // 8-byte buffer the store answers length 4, and this widens the value in place and sets
        // the length to 8. Without it the caller would see half-filled values and old lengths.
        tmpl.Finish();
        return rv;
    });
}

P11_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    return Guard([&]() -> CK_RV {
        AbiTemplateIn tmpl;
        // Conversion covers the whole template before the inner call, so one entry that cannot be
        // converted refuses the call before any attribute is changed.
        if (CK_RV32 rv = tmpl.Import(pTemplate, ulCount, AbiTemplateUse::kValues))
            return AbiRefuse(rv);
        return p11::C_SetAttributeValue(AbiHandle(hSession), AbiHandle(hObject), tmpl.Data(),
                                        tmpl.Count());
    });
}

P11_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                   CK_ULONG ulCount)
{
    return Guard([&]() -> CK_RV {
        AbiTemplateIn tmpl;
        // kSearch makes an unconvertible entry match nothing instead of failing the call. A
        // CKA_CLASS value of 0x100000003 must not be cut to 3, which would find private keys. What
        // remains to fail here is a count beyond 32 bits or a failed allocation.
        if (CK_RV32 rv = tmpl.Import(pTemplate, ulCount, AbiTemplateUse::kSearch))
            return AbiRefuse(rv);
        return p11::C_FindObjectsInit(AbiHandle(hSession), tmpl.Data(), tmpl.Count());
    });
}

P11_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                               CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount)
{
    return Guard([&]() -> CK_RV {
        // Caps one call at the temporary array's size: a request for 5000 handles returns at most
        // 1024. Cryptoki callers repeat the call until it returns none, so the rest of the search
        // is not lost. AbiRoom comes first so that a huge count is capped rather than truncated,
        // perhaps to 0.
        const CK_U32 max = std::min(AbiRoom(ulMaxObjectCount), kListRoom);
        std::vector<CK_U32> handles(phObject != nullptr ? max : 0);
        CK_U32 found = 0;
        const CK_RV32 rv = p11::C_FindObjects(AbiHandle(hSession),
                                              phObject != nullptr ? handles.data() : nullptr, max,
                                              pulObjectCount != nullptr ? &found : nullptr);
        if (rv == CKR_OK) {
            // The count drives the loop over handles, so it is held to the vector's size before it
            // is used or reported.
            found = std::min(found, max);
            for (CK_U32 i = 0; i < found && phObject != nullptr; ++i)
                phObject[i] = AbiWiden(handles[i]);
            *pulObjectCount = AbiWiden(found);
        }
        return rv;
    });
}

P11_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    return Guard([&] { return CK_RV{p11::C_FindObjectsFinal(AbiHandle(hSession))}; });
}

// ---------------------------------------------------------------- one-call shapes
//
// Most operation calls share two shapes: (session, mechanism, key) for the
// initialisations and (session, input, input length, output, output length)
// for the data calls.
//
// A length the library cannot take is refused here, so the entry point never
// runs; for a call of a running operation (every data, update and final
// call names one) that refusal ends the operation, as the entry point's own
// refusal of a NULL argument does. The initialisations end nothing.

namespace {

using Operation = std::optional<P11Context>;

CK_RV RefuseLength(CK_SESSION_HANDLE hSession, Operation operation)
{
    if (operation)
        P11_EndOperation(AbiHandle(hSession), *operation);
    return AbiRefuse(CKR_ARGUMENTS_BAD);
}

using InitFn = CK_RV32 (*)(CK_U32, CK_MECHANISM32*, CK_U32);
using DataFn = CK_RV32 (*)(CK_U32, CK_BYTE*, CK_U32, CK_BYTE*, CK_U32*);
using PartFn = CK_RV32 (*)(CK_U32, CK_BYTE*, CK_U32);
using FinalFn = CK_RV32 (*)(CK_U32, CK_BYTE*, CK_U32*);

// Shared body of the initialisations that take a key. A NULL mechanism is not an error at this
// level: Result() is CKR_OK, Ptr() gives NULL, and fn decides.
CK_RV CallInit(InitFn fn, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
               CK_OBJECT_HANDLE hKey)
{
    return Guard([&]() -> CK_RV {
        AbiMechanism mechanism(pMechanism);
        // Must be asked before Ptr() is used, since a refused mechanism is only partly converted.
        // For a general-length HMAC the parameter is replaced: a CK_ULONG of 10 in 8 bytes becomes
        // a 4-byte 10 inside the object, with ulParameterLen 4. The object therefore has to
        // outlive the call to fn.
        if (CK_RV32 rv = mechanism.Result())
            return AbiRefuse(rv);
        return fn(AbiHandle(hSession), mechanism.Ptr(), AbiHandle(hKey));
    });
}

CK_RV CallData(DataFn fn, P11Context operation, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pIn,
               CK_ULONG ulInLen, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    return Guard([&]() -> CK_RV {
        CK_U32 inLen = 0;
        if (!AbiFits(ulInLen, &inLen))
            return RefuseLength(hSession, operation);
        AbiLength outLen(pulOutLen);
        const CK_RV32 rv = fn(AbiHandle(hSession), pIn, inLen, pOut, outLen.Ptr());
        if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL)
            outLen.WriteBack();
        return rv;
    });
}

CK_RV CallPart(PartFn fn, Operation operation, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pIn,
               CK_ULONG ulInLen)
{
    return Guard([&]() -> CK_RV {
        CK_U32 inLen = 0;
        if (!AbiFits(ulInLen, &inLen))
            return RefuseLength(hSession, operation);
        return fn(AbiHandle(hSession), pIn, inLen);
    });
}

// For the closing step of a multi-part operation, which has output but no input; the output length
// follows the same rules as in CallData.
CK_RV CallFinal(FinalFn fn, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)
{
    return Guard([&]() -> CK_RV {
        AbiLength outLen(pulOutLen);
        const CK_RV32 rv = fn(AbiHandle(hSession), pOut, outLen.Ptr());
        if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL)
            outLen.WriteBack();
        return rv;
    });
}

}  // namespace

// ---------------------------------------------------------------- encryption and decryption

P11_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hKey)
{
    // The p11:: qualifier selects the internal function. The export of the same name takes native
    // types and would not convert to InitFn, so leaving the qualifier out fails to compile instead
    // of recursing.
    return CallInit(&p11::C_EncryptInit, hSession, pMechanism, hKey);
}

P11_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                           CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen)
{
    return CallData(&p11::C_Encrypt, P11Context::kEncrypt, hSession, pData, ulDataLen,
                    pEncryptedData, pulEncryptedDataLen);
}

P11_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                 CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    return CallData(&p11::C_EncryptUpdate, P11Context::kEncrypt, hSession, pPart, ulPartLen,
                    pEncryptedPart, pulEncryptedPartLen);
}

P11_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                                CK_ULONG_PTR pulLastEncryptedPartLen)
{
    return CallFinal(&p11::C_EncryptFinal, hSession, pLastEncryptedPart, pulLastEncryptedPartLen);
}

P11_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hKey)
{
    return CallInit(&p11::C_DecryptInit, hSession, pMechanism, hKey);
}

P11_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                           CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    return CallData(&p11::C_Decrypt, P11Context::kDecrypt, hSession, pEncryptedData,
                    ulEncryptedDataLen, pData, pulDataLen);
}

P11_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                 CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                 CK_ULONG_PTR pulPartLen)
{
    return CallData(&p11::C_DecryptUpdate, P11Context::kDecrypt, hSession, pEncryptedPart,
                    ulEncryptedPartLen, pPart, pulPartLen);
}

P11_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                                CK_ULONG_PTR pulLastPartLen)
{
    return CallFinal(&p11::C_DecryptFinal, hSession, pLastPart, pulLastPartLen);
}

// ---------------------------------------------------------------- digests

P11_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    // A digest takes no key, so the inner function does not fit InitFn and the steps of CallInit
    // are repeated without one.
    return Guard([&]() -> CK_RV {
        AbiMechanism mechanism(pMechanism);
        if (CK_RV32 rv = mechanism.Result())
            return AbiRefuse(rv);
        return p11::C_DigestInit(AbiHandle(hSession), mechanism.Ptr());
    });
}

P11_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                          CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    return CallData(&p11::C_Digest, P11Context::kDigest, hSession, pData, ulDataLen, pDigest,
                    pulDigestLen);
}

P11_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return CallPart(&p11::C_DigestUpdate, P11Context::kDigest, hSession, pPart, ulPartLen);
}

P11_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey)
{
    // The key is named by its handle, so its value does not pass through this layer.
    return Guard([&] { return CK_RV{p11::C_DigestKey(AbiHandle(hSession), AbiHandle(hKey))}; });
}

P11_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest,
                               CK_ULONG_PTR pulDigestLen)
{
    return CallFinal(&p11::C_DigestFinal, hSession, pDigest, pulDigestLen);
}

// ---------------------------------------------------------------- signatures

P11_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            CK_OBJECT_HANDLE hKey)
{
    return CallInit(&p11::C_SignInit, hSession, pMechanism, hKey);
}

P11_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                        CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    return CallData(&p11::C_Sign, P11Context::kSign, hSession, pData, ulDataLen, pSignature,
                    pulSignatureLen);
}

P11_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return CallPart(&p11::C_SignUpdate, P11Context::kSign, hSession, pPart, ulPartLen);
}

P11_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                             CK_ULONG_PTR pulSignatureLen)
{
    return CallFinal(&p11::C_SignFinal, hSession, pSignature, pulSignatureLen);
}

P11_EXPORT CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                   CK_OBJECT_HANDLE hKey)
{
    return CallInit(&p11::C_SignRecoverInit, hSession, pMechanism, hKey);
}

P11_EXPORT CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                               CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    return CallData(&p11::C_SignRecover, P11Context::kSignRecover, hSession, pData, ulDataLen,
                    pSignature, pulSignatureLen);
}

P11_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_OBJECT_HANDLE hKey)
{
    return CallInit(&p11::C_VerifyInit, hSession, pMechanism, hKey);
}

P11_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                          CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    return Guard([&]() -> CK_RV {
        CK_U32 dataLen = 0;
        CK_U32 signatureLen = 0;
        if (!AbiFits(ulDataLen, &dataLen) || !AbiFits(ulSignatureLen, &signatureLen))
            return RefuseLength(hSession, P11Context::kVerify);
        return p11::C_Verify(AbiHandle(hSession), pData, dataLen, pSignature, signatureLen);
    });
}

P11_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return CallPart(&p11::C_VerifyUpdate, P11Context::kVerify, hSession, pPart, ulPartLen);
}

P11_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                               CK_ULONG ulSignatureLen)
{
    return CallPart(&p11::C_VerifyFinal, P11Context::kVerify, hSession, pSignature, ulSignatureLen);
}

P11_EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                     CK_OBJECT_HANDLE hKey)
{
    return CallInit(&p11::C_VerifyRecoverInit, hSession, pMechanism, hKey);
}

P11_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                 CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                                 CK_ULONG_PTR pulDataLen)
{
    return CallData(&p11::C_VerifyRecover, P11Context::kVerifyRecover, hSession, pSignature,
                    ulSignatureLen, pData, pulDataLen);
}

// ---------------------------------------------------------------- dual-function calls

P11_EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                       CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                                       CK_ULONG_PTR pulEncryptedPartLen)
{
    // Unlike CallData, the part length is capped instead of refused, so the inner function chooses
    // the answer even for a length beyond 32 bits. There is no WriteBack: the caller's output
    // length keeps its value whatever is returned.
    return Guard([&]() -> CK_RV {
        AbiLength outLen(pulEncryptedPartLen);
        return p11::C_DigestEncryptUpdate(AbiHandle(hSession), pPart, AbiRoom(ulPartLen),
                                          pEncryptedPart, outLen.Ptr());
    });
}

P11_EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                       CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                       CK_ULONG_PTR pulPartLen)
{
    // Same handling as C_DigestEncryptUpdate: length capped, output length not written back.
    return Guard([&]() -> CK_RV {
        AbiLength outLen(pulPartLen);
        return p11::C_DecryptDigestUpdate(AbiHandle(hSession), pEncryptedPart,
                                          AbiRoom(ulEncryptedPartLen), pPart, outLen.Ptr());
    });
}

P11_EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                     CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                                     CK_ULONG_PTR pulEncryptedPartLen)
{
    return Guard([&]() -> CK_RV {
        AbiLength outLen(pulEncryptedPartLen);
        return p11::C_SignEncryptUpdate(AbiHandle(hSession), pPart, AbiRoom(ulPartLen),
                                        pEncryptedPart, outLen.Ptr());
    });
}

P11_EXPORT CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                       CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                       CK_ULONG_PTR pulPartLen)
{
    // outLen serves only to give the inner call a 32-bit length, or NULL when the caller gave
    // NULL.
    return Guard([&]() -> CK_RV {
        AbiLength outLen(pulPartLen);
        return p11::C_DecryptVerifyUpdate(AbiHandle(hSession), pEncryptedPart,
                                          AbiRoom(ulEncryptedPartLen), pPart, outLen.Ptr());
    });
}

// ---------------------------------------------------------------- keys

P11_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                               CK_OBJECT_HANDLE_PTR phKey)
{
    return Guard([&]() -> CK_RV {
        AbiMechanism mechanism(pMechanism);
        AbiTemplateIn tmpl;
        // The template is judged before the mechanism, although the mechanism was converted first.
        // If both are bad, the caller gets the template's code; swapping the two checks would
        // change that.
        if (CK_RV32 rv = tmpl.Import(pTemplate, ulCount, AbiTemplateUse::kValues))
            return AbiRefuse(rv);
        if (CK_RV32 rv = mechanism.Result())
            return AbiRefuse(rv);
        // Wraps the output handle because generation may write it even when it fails; a plain
        // local could not tell a written 0 from no write at all.
        AbiHandleOut key(phKey);
        const CK_RV32 rv = p11::C_GenerateKey(AbiHandle(hSession), mechanism.Ptr(), tmpl.Data(),
                                              tmpl.Count(), key.Ptr());
        // Not tied to rv. If the call failed and stored 0, the caller's handle becomes 0; if it
        // failed without storing anything, the caller's handle keeps its value.
        key.WriteBack();
        return rv;
    });
}

P11_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                   CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                                   CK_ULONG ulPublicKeyAttributeCount,
                                   CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                                   CK_ULONG ulPrivateKeyAttributeCount,
                                   CK_OBJECT_HANDLE_PTR phPublicKey,
                                   CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    // Refusals come in a fixed order: public template, private template, mechanism. Neither key is
    // generated unless all three converted.
    return Guard([&]() -> CK_RV {
        AbiMechanism mechanism(pMechanism);
        AbiTemplateIn pub;
        if (CK_RV32 rv = pub.Import(pPublicKeyTemplate, ulPublicKeyAttributeCount,
                                    AbiTemplateUse::kValues))
            return AbiRefuse(rv);
        AbiTemplateIn priv;
        if (CK_RV32 rv = priv.Import(pPrivateKeyTemplate, ulPrivateKeyAttributeCount,
                                     AbiTemplateUse::kValues))
            return AbiRefuse(rv);
        if (CK_RV32 rv = mechanism.Result())
            return AbiRefuse(rv);
        AbiHandleOut pubKey(phPublicKey);
        AbiHandleOut privKey(phPrivateKey);
        const CK_RV32 rv = p11::C_GenerateKeyPair(AbiHandle(hSession), mechanism.Ptr(), pub.Data(),
                                                  pub.Count(), priv.Data(), priv.Count(),
                                                  pubKey.Ptr(), privKey.Ptr());
        // The two handles are written back independently, so a NULL or untouched one does not keep
        // the other from being stored.
        pubKey.WriteBack();
        privKey.WriteBack();
        return rv;
    });
}

P11_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                           CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,
                           CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen)
{
    // Joins the two shapes: the mechanism is checked as in CallInit and the output length handled
    // as in CallData. It has its own body because it takes two key handles, the wrapping key first
    // and then the key to be wrapped.
    return Guard([&]() -> CK_RV {
        AbiMechanism mechanism(pMechanism);
        if (CK_RV32 rv = mechanism.Result())
            return AbiRefuse(rv);
        AbiLength outLen(pulWrappedKeyLen);
        const CK_RV32 rv = p11::C_WrapKey(AbiHandle(hSession), mechanism.Ptr(),
                                          AbiHandle(hWrappingKey), AbiHandle(hKey), pWrappedKey,
                                          outLen.Ptr());
        if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL)
            outLen.WriteBack();
        return rv;
    });
}

P11_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                             CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                             CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                             CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    // Three conversions can refuse the call, and the first to fail gives the code: template, then
    // mechanism, then the length of the wrapped key.
    return Guard([&]() -> CK_RV {
        AbiMechanism mechanism(pMechanism);
        AbiTemplateIn tmpl;
        if (CK_RV32 rv = tmpl.Import(pTemplate, ulAttributeCount, AbiTemplateUse::kValues))
            return AbiRefuse(rv);
        if (CK_RV32 rv = mechanism.Result())
            return AbiRefuse(rv);
        CK_U32 wrappedLen = 0;
        if (!AbiFits(ulWrappedKeyLen, &wrappedLen))
            return AbiRefuse(CKR_ARGUMENTS_BAD);
        CK_U32 key = 0;
        const CK_RV32 rv = p11::C_UnwrapKey(AbiHandle(hSession), mechanism.Ptr(),
                                            AbiHandle(hUnwrappingKey), pWrappedKey, wrappedLen,
                                            tmpl.Data(), tmpl.Count(),
                                            phKey != nullptr ? &key : nullptr);
        // Unlike C_GenerateKey, a failure leaves the caller's handle untouched, even if the inner
        // call wrote something to the local.
        if (rv == CKR_OK)
            *phKey = AbiWiden(key);
        return rv;
    });
}

P11_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                             CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate,
                             CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return Guard([&]() -> CK_RV {
        // Apart from the MAC-length mechanisms, AbiMechanism keeps the caller's parameter pointer,
        // so a derivation parameter structure arrives in the caller's own native layout and the
        // inner code has to read it that way.
        AbiMechanism mechanism(pMechanism);
        AbiTemplateIn tmpl;
        if (CK_RV32 rv = tmpl.Import(pTemplate, ulAttributeCount, AbiTemplateUse::kValues))
            return AbiRefuse(rv);
        if (CK_RV32 rv = mechanism.Result())
            return AbiRefuse(rv);
        CK_U32 key = 0;
        const CK_RV32 rv =
            p11::C_DeriveKey(AbiHandle(hSession), mechanism.Ptr(), AbiHandle(hBaseKey),
                             tmpl.Data(), tmpl.Count(), phKey != nullptr ? &key : nullptr);
        // The handle goes out only with CKR_OK, as in C_UnwrapKey.
        if (rv == CKR_OK)
            *phKey = AbiWiden(key);
        return rv;
    });
}

// ---------------------------------------------------------------- random numbers

P11_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen)
{
    return CallPart(&p11::C_SeedRandom, std::nullopt, hSession, pSeed, ulSeedLen);
}

P11_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData,
                                  CK_ULONG ulRandomLen)
{
    return CallPart(&p11::C_GenerateRandom, std::nullopt, hSession, pRandomData, ulRandomLen);
}
