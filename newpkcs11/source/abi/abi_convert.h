// Conversions between the native CK_ULONG of the exported interface and the
// 32-bit values inside.
//
//   handles and slot IDs  a value above 32 bits names nothing: it becomes 0,
//                         which every check refuses with its own code
//   enumerations          (user and mechanism types) above 32 bits become
//                         0xFFFFFFFF, which no check accepts
//   lengths, counts,      above 32 bits are refused with CKR_ARGUMENTS_BAD
//   flags                 before the call
//   output lengths        written back as full CK_ULONGs; the internal
//                         0xFFFFFFFF becomes CK_UNAVAILABLE_INFORMATION where
//                         it means "unavailable"
//   templates             abi_attribute.h (values of CK_ULONG attributes too)
//   buffer room           a caller's room above 32 bits is reported as
//                         0xFFFFFFFF, which is still more than any output
#pragma once

#include "newpkcs11/source/p11_types.h"

#include <cstdint>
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

// A caller's mechanism: type narrowed, parameter passed through.
class AbiMechanism {
public:
    explicit AbiMechanism(const CK_MECHANISM* native) : m_given(native != nullptr)
    {
        if (native == nullptr)
            return;
        m_mechanism.mechanism = AbiEnum(native->mechanism);
        m_mechanism.pParameter = native->pParameter;
        m_ok = AbiFits(native->ulParameterLen, &m_mechanism.ulParameterLen);
    }
    bool Ok() const { return m_ok; }
    CK_MECHANISM32* Ptr() { return m_given ? &m_mechanism : nullptr; }

private:
    CK_MECHANISM32 m_mechanism{};
    bool m_given;
    bool m_ok = true;
};
