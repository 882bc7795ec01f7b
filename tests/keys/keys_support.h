// A logged-in read-write session (tests/sign) with helpers for the cipher
// entry points and the key entry points, and OpenSSL's own ciphers for the
// expected bytes.
#pragma once

#include <string>
#include <vector>

#include "tests/sign/sign_fixture.h"

// OpenSSL's cipher `name` ("DES-EDE3-CBC", ...) over the data, with or
// without PKCS#7 padding; empty on failure. Single DES comes from the
// legacy provider.
Bytes EvpCipher(const char* name, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& data,
                bool pad);

// A recognisable byte string: i * step + offset.
Bytes Pattern(size_t length, uint8_t step = 7, uint8_t offset = 1);

// A mechanism with its own copy of the parameter.
struct Mech {
    explicit Mech(CK_U32 type, Bytes parameter = {}) : m_parameter(std::move(parameter))
    {
        m_mech = {type, m_parameter.empty() ? nullptr : m_parameter.data(),
                  static_cast<CK_U32>(m_parameter.size())};
    }
    CK_MECHANISM32* Ptr() { return &m_mech; }

private:
    Bytes m_parameter;
    CK_MECHANISM32 m_mech{};
};

class KeysTest : public SignTest {
protected:
    // A session secret key of the type and value (extra attributes first).
    CK_U32 CipherKey(CK_U32 keyType, const Bytes& value, Attrs extra = Attrs());
    // Init and a single-part call sized by a length query (kind 1 or 2).
    Output Crypt(bool encrypt, CK_U32 mechanism, CK_U32 key, const Bytes& parameter, const Bytes& in);
    // The same for any operation of that shape (the recover operations too).
    using InitFn = CK_RV32 (*)(CK_U32, CK_MECHANISM32*, CK_U32);
    using CallFn = CK_RV32 (*)(CK_U32, CK_BYTE*, CK_U32, CK_BYTE*, CK_U32*);
    Output InitAndCall(InitFn init, CallFn call, CK_U32 mechanism, CK_U32 key,
                       const Bytes& parameter, const Bytes& in);
    // C_WrapKey into a buffer sized by a length query.
    Output Wrap(CK_U32 mechanism, const Bytes& parameter, CK_U32 wrapping, CK_U32 key);
    // Init, updates of the parts (sizes; the rest in a last part), and a
    // final into a buffer of one block more than needed.
    Output CryptParts(bool encrypt, CK_U32 mechanism, CK_U32 key, const Bytes& parameter,
                      const Bytes& in, const std::vector<size_t>& parts);
    // The attribute's value as stored; empty when absent or unreadable.
    Bytes Attribute(CK_U32 object, CK_U32 type);
    CK_U32 ULongAttribute(CK_U32 object, CK_U32 type);
    // Handles of every object the session sees.
    std::vector<CK_U32> AllObjects();
};

// CK_ULONG value as the tests' attribute arrays hold it.
Bytes U32(CK_U32 value);
