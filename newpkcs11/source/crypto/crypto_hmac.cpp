/*
 * Computes and checks HMACs on a caller-held backend::Hmac. The mechanism row gives the digest and
 * tells whether the MAC length is fixed or read from the parameter; HmacMech_MacLength works that
 * length out, HmacMechInitState keys the state, and the sign and verify steps take both.
 * Single-part and final calls share one path that feeds the data, possibly none, and finishes the
 * MAC into a temporary buffer.
 */
#include "newpkcs11/source/crypto/crypto_hmac.h"

#include <cstring>

#include "newpkcs11/source/crypto/backend/backend_buffer.h"

namespace {

// Where a finished MAC is held before its leading bytes go out; wiped on
// every path.
class MacValue {
public:
    MacValue() = default;
    ~MacValue() { backend::Cleanse(m_bytes, sizeof m_bytes); }
    MacValue(const MacValue&) = delete;
    MacValue& operator=(const MacValue&) = delete;
    uint8_t* Data() { return m_bytes; }
    size_t Size() const { return sizeof m_bytes; }

private:
    uint8_t m_bytes[backend::kMaxDigestLength] = {};
};

// Finishes the MAC at the buffer's full size; cutting it to the MAC length is left to the callers.
CK_RV32 FinishInto(backend::Hmac& state, const uint8_t* data, CK_U32 dataLength, MacValue& value) {
    CK_RV32 rv = state.Update(data, dataLength);
    if (rv == CKR_OK) {
        rv = state.Final(value.Data(), value.Size());
    }
    return rv;
}

}  // namespace

const HmacMechRow* HmacMech_FindRow(CK_U32 mechanism) {
    for (const HmacMechRow& row : g_hmacMechRows) {
        if (row.mechanism == mechanism) {
            return &row;
        }
    }
    return nullptr;
}

CK_RV32 HmacMech_MacLength(const CK_MECHANISM32* mechanism, CK_U32* macLength) {
    if (mechanism == nullptr || macLength == nullptr) {
        return CKR_FUNCTION_FAILED;
    }
    const HmacMechRow* row = HmacMech_FindRow(mechanism->mechanism);
    if (row == nullptr) {
        return CKR_MECHANISM_INVALID;
    }
    // Past this test a nonzero length implies a non-null pointer, which the memcpy below relies
    // on.
    if (mechanism->pParameter == nullptr && mechanism->ulParameterLen != 0) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    if (!row->generalLength) {
        if (mechanism->ulParameterLen != 0) {
            return CKR_MECHANISM_PARAM_INVALID;
        }
        *macLength = static_cast<CK_U32>(backend::DigestLength(row->alg));
        return CKR_OK;
    }
    if (mechanism->ulParameterLen != sizeof(CK_U32)) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    // The value is taken without an upper bound: 10 gives a 10-byte MAC, while 24 for SHA-1 passes
    // here and is refused when signing or verifying.
    std::memcpy(macLength, mechanism->pParameter, sizeof(CK_U32));
    return CKR_OK;
}

CK_RV32 HmacMechInitState(backend::Hmac& state, CK_U32 mechanism, const uint8_t* key,
                          CK_U32 keyLength) {
    const HmacMechRow* row = HmacMech_FindRow(mechanism);
    if (row == nullptr) {
        state.Release();
        return CKR_FUNCTION_FAILED;
    }
    return state.Start(row->alg, key, keyLength);
}

CK_RV32 HmacMechSignState(backend::Hmac& state, CK_U32 macLength, uint8_t* out,
                          CK_U32* outLength, const uint8_t* data, CK_U32 dataLength) {
    if (outLength == nullptr) {
        return CKR_FUNCTION_FAILED;
    }
    if (out == nullptr) {
        *outLength = macLength;
        return CKR_OK;
    }
    if (*outLength < macLength) {
        *outLength = macLength;
        return CKR_BUFFER_TOO_SMALL;
    }
    *outLength = macLength;
    MacValue value;
    const CK_RV32 rv = FinishInto(state, data, dataLength, value);
    if (rv != CKR_OK) {
        return rv;
    }
    // The bound must hold before the copy, or memcpy would read past the finished MAC: a length of
    // 24 against SHA-1's 20 ends here, after the data have been consumed.
    if (macLength > state.Length()) {
        return CKR_SIGNATURE_LEN_RANGE;
    }
    std::memcpy(out, value.Data(), macLength);
    return CKR_OK;
}

CK_RV32 HmacMechUpdateState(backend::Hmac& state, const uint8_t* data, CK_U32 dataLength) {
    return state.Update(data, dataLength);
}

CK_RV32 HmacMechVerifyState(backend::Hmac& state, CK_U32 macLength, const uint8_t* data,
                            CK_U32 dataLength, const uint8_t* signature, CK_U32 signatureLength) {
    MacValue value;
    const CK_RV32 rv = FinishInto(state, data, dataLength, value);
    if (rv != CKR_OK) {
        return rv;
    }
    // Both lengths must agree before the comparison, which covers macLength bytes on either side.
    if (macLength > state.Length() || signatureLength != macLength) {
        return CKR_SIGNATURE_LEN_RANGE;
    }
    if (signature == nullptr && signatureLength != 0) {
        return CKR_FUNCTION_FAILED;
    }
    return backend::ConstantTimeEqual(value.Data(), signature, macLength) ? CKR_OK
                                                                          : CKR_SIGNATURE_INVALID;
}
