// Conversions between the native CK_ULONG of the exported interface and the
// 32-bit values inside.
//
//   handles and slot IDs  a value above 32 bits names nothing: it becomes 0,
//                         which every check refuses with its own code
//   enumerations          (user and mechanism types) above 32 bits become
//                         0xFFFFFFFF, which no check accepts
//   lengths, counts,      above 32 bits are refused with CKR_ARGUMENTS_BAD
//   flags                 before the call; the refusal of an operation's
//                         data, update or final call ends that operation
//   output lengths        written back as full CK_ULONGs; the internal
//                         0xFFFFFFFF becomes CK_UNAVAILABLE_INFORMATION where
//                         it means "unavailable"
//   templates             abi_attribute.h (values of CK_ULONG attributes too)
//   mechanisms            AbiMechanism below
//   buffer room           a caller's room above 32 bits is reported as
//                         0xFFFFFFFF, which is still more than any output
#pragma once

#include "newpkcs11/source/p11_types.h"

#include <cstdint>
#include <cstring>
#include <limits>

constexpr CK_ULONG kAbiU32Max = std::numeric_limits<CK_U32>::max();

inline CK_U32 AbiHandle(CK_ULONG value)
{
    return value > kAbiU32Max ? 0u : static_cast<CK_U32>(value);
}

inline CK_U32 AbiEnum(CK_ULONG value)
{
    return value > kAbiU32Max ? 0xFFFFFFFFu : static_cast<CK_U32>(value);
}

// False when the value does not fit.
[[nodiscard]] inline bool AbiFits(CK_ULONG value, CK_U32* out)
{
    if (value > kAbiU32Max)
        return false;
    *out = static_cast<CK_U32>(value);
    return true;
}

inline CK_U32 AbiRoom(CK_ULONG value)
{
    return value > kAbiU32Max ? 0xFFFFFFFFu : static_cast<CK_U32>(value);
}

inline CK_ULONG AbiWiden(CK_U32 value) { return value; }

inline CK_ULONG AbiWidenLength(CK_U32 value)
{
    return value == CK_UNAVAILABLE_INFORMATION32 ? CK_UNAVAILABLE_INFORMATION : value;
}

// A caller's handle output: the internal call writes a 32-bit copy, which
// starts at a value no handle ever has; whatever the call wrote goes back
// (the new handle, or the 0 a failed generation leaves), and a caller's
// handle the call did not touch stays as it was. A NULL pointer stays NULL.
class AbiHandleOut {
public:
    explicit AbiHandleOut(CK_OBJECT_HANDLE* native) : m_native(native) {}
    CK_U32* Ptr() { return m_native != nullptr ? &m_value : nullptr; }
    void WriteBack()
    {
        if (m_native != nullptr && m_value != kUntouched)
            *m_native = m_value;
    }

private:
    // Session-object handles end at 0x8000FFFE and token-object handles
    // have bit 31 clear.
    static constexpr CK_U32 kUntouched = 0xFFFFFFFFu;
    CK_OBJECT_HANDLE* m_native;
    CK_U32 m_value = kUntouched;
};

// A caller's in/out length: the 32-bit copy the internal call works on, and
// the write-back after it. A NULL pointer stays NULL.
class AbiLength {
public:
    explicit AbiLength(CK_ULONG* native) : m_native(native)
    {
        if (native != nullptr)
            m_value = AbiRoom(*native);
    }
    CK_U32* Ptr() { return m_native != nullptr ? &m_value : nullptr; }
    // Only after results that report a length (CKR_OK, CKR_BUFFER_TOO_SMALL):
    // otherwise the caller's value stays exactly as given.
    void WriteBack() const
    {
        if (m_native != nullptr)
            *m_native = AbiWiden(m_value);
    }

private:
    CK_ULONG* m_native;
    CK_U32 m_value = 0;
};

// A caller's mechanism: type narrowed, parameter passed through, except the
// MAC length of the general-length HMACs and the SSL 3.0 MACs
// (CK_MAC_GENERAL_PARAMS, a native CK_ULONG), which becomes the 4-byte value
// the library reads. A parameter length above 32 bits is refused with
// CKR_ARGUMENTS_BAD like every length; a MAC length parameter of another
// size than a CK_ULONG, or a MAC length above 32 bits, with
// CKR_MECHANISM_PARAM_INVALID.
class AbiMechanism {
public:
    explicit AbiMechanism(const CK_MECHANISM* native) : m_given(native != nullptr)
    {
        if (native == nullptr)
            return;
        m_mechanism.mechanism = AbiEnum(native->mechanism);
        m_mechanism.pParameter = native->pParameter;
        if (!AbiFits(native->ulParameterLen, &m_mechanism.ulParameterLen)) {
            m_result = CKR_ARGUMENTS_BAD;
            return;
        }
        if (!TakesMacLength(native->mechanism) || native->ulParameterLen == 0 ||
            native->pParameter == nullptr)
            return;  // no parameter, or none to read: the library refuses it
        CK_ULONG length = 0;
        if (native->ulParameterLen == sizeof length)
            std::memcpy(&length, native->pParameter, sizeof length);
        if (native->ulParameterLen != sizeof length || !AbiFits(length, &m_macLength)) {
            m_result = CKR_MECHANISM_PARAM_INVALID;
            return;
        }
        m_mechanism.pParameter = &m_macLength;
        m_mechanism.ulParameterLen = sizeof m_macLength;
    }
    AbiMechanism(const AbiMechanism&) = delete;
    AbiMechanism& operator=(const AbiMechanism&) = delete;

    // CKR_OK, or the code to refuse the call with.
    CK_RV32 Result() const { return m_result; }
    CK_MECHANISM32* Ptr() { return m_given ? &m_mechanism : nullptr; }

private:
    static bool TakesMacLength(CK_ULONG type)
    {
        return type == CKM_MD2_HMAC_GENERAL || type == CKM_MD5_HMAC_GENERAL ||
               type == CKM_SHA_1_HMAC_GENERAL || type == CKM_SSL3_MD5_MAC ||
               type == CKM_SSL3_SHA1_MAC;
    }

    CK_MECHANISM32 m_mechanism{};
    CK_U32 m_macLength = 0;
    bool m_given;
    CK_RV32 m_result = CKR_OK;
};
