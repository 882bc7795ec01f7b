#include "tests/keys/keys_support.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>

#include "newpkcs11/source/interface/p11_entry.h"

namespace {

// An empty vector may give a null data pointer, which the entry points can take for a length query
// or a missing argument. The shared static byte stands in for it, with a length of 0 beside it.
uint8_t* In(Bytes& b)
{
    static uint8_t nothing = 0;
    return b.empty() ? &nothing : b.data();
}

}  // namespace

Bytes EvpCipher(const char* name, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& data,
                bool pad)
{
    // Built once and kept for the life of the process. Loading any provider by name switches off
    // OpenSSL's automatic default one in that context, so both are loaded here.
    static OSSL_LIB_CTX* libctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(c, "legacy");
        OSSL_PROVIDER_load(c, "default");
        return c;
    }();
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(
        EVP_CIPHER_fetch(libctx, name, nullptr), EVP_CIPHER_free);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
    if (!cipher || !ctx ||
        EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.data(), iv.empty() ? nullptr : iv.data(),
                           encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0) != 1)
        return {};
    // Padding adds at most one block, so 32 spare bytes are enough for these ciphers.
    Bytes out(data.size() + 32);
    int n1 = 0;
    int n2 = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n1, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1)
        return {};
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

Bytes Pattern(size_t length, uint8_t step, uint8_t offset)
{
    Bytes out(length);
    for (size_t i = 0; i < length; ++i)
        out[i] = static_cast<uint8_t>(i * step + offset);
    return out;
}

Bytes U32(CK_U32 value)
{
    Bytes b(4);
    // The bytes are little-endian: 0x150 becomes 50 01 00 00.
    StoreU32LE(b.data(), value);
    return b;
}

CK_U32 KeysTest::CipherKey(CK_U32 keyType, const Bytes& value, Attrs extra)
{
    Attrs key = extra;
    key.ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, keyType).Bytes(CKA_VALUE, value);
    CK_U32 handle = 0;
    // A failed creation marks the test as failed but does not stop it; the handle is then normally
    // still 0.
    EXPECT_EQ(CKR_OK, p11::C_CreateObject(m_session, key.Data(), key.Count(), &handle));
    return handle;
}

Output KeysTest::Crypt(bool encrypt, CK_U32 mechanism, CK_U32 key, const Bytes& parameter,
                       const Bytes& data)
{
    if (encrypt)
        return InitAndCall(p11::C_EncryptInit, p11::C_Encrypt, mechanism, key, parameter, data);
    return InitAndCall(p11::C_DecryptInit, p11::C_Decrypt, mechanism, key, parameter, data);
}

Output KeysTest::InitAndCall(InitFn init, CallFn run, CK_U32 mechanism, CK_U32 key,
                             const Bytes& parameter, const Bytes& data)
{
    Mech m(mechanism, parameter);
    Output out{init(m_session, m.Ptr(), key), {}};
    if (out.rv != CKR_OK)
        return out;
    Bytes in = data;
    CK_U32 length = 0;
    out.rv = run(m_session, In(in), static_cast<CK_U32>(in.size()), nullptr, &length);
    if (out.rv != CKR_OK)
        return out;
    out.bytes.resize(length);
    out.rv = run(m_session, In(in), static_cast<CK_U32>(in.size()), In(out.bytes), &length);
    out.bytes.resize(out.rv == CKR_OK ? length : 0);
    return out;
}

Output KeysTest::Wrap(CK_U32 mechanism, const Bytes& parameter, CK_U32 wrapping, CK_U32 key)
{
    Mech m(mechanism, parameter);
    CK_U32 length = 0;
    Output out{p11::C_WrapKey(m_session, m.Ptr(), wrapping, key, nullptr, &length), {}};
    if (out.rv != CKR_OK)
        return out;
    out.bytes.resize(length);
    out.rv = p11::C_WrapKey(m_session, m.Ptr(), wrapping, key, out.bytes.data(), &length);
    out.bytes.resize(out.rv == CKR_OK ? length : 0);
    return out;
}

Output KeysTest::CryptParts(bool encrypt, CK_U32 mechanism, CK_U32 key, const Bytes& parameter,
                            const Bytes& data, const std::vector<size_t>& parts)
{
    Mech m(mechanism, parameter);
    auto init = encrypt ? p11::C_EncryptInit : p11::C_DecryptInit;
    auto update = encrypt ? p11::C_EncryptUpdate : p11::C_DecryptUpdate;
    auto final = encrypt ? p11::C_EncryptFinal : p11::C_DecryptFinal;
    Output out{init(m_session, m.Ptr(), key), {}};
    size_t at = 0;
    std::vector<size_t> sizes = parts;
    // The rest after the listed parts: 24 bytes with parts of 5 and 8 leave a last part of 11. The
    // parts must not add up to more than the data. If they cover it exactly, the last update is an
    // empty one.
    sizes.push_back(data.size() - std::min(data.size(), [&] {
                        size_t sum = 0;
                        for (size_t s : parts)
                            sum += s;
                        return sum;
                    }()));
    for (size_t size : sizes) {
        if (out.rv != CKR_OK)
            return out;
        Bytes part(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + size));
        at += size;
        CK_U32 length = 0;
        out.rv = update(m_session, In(part), static_cast<CK_U32>(part.size()), nullptr, &length);
        if (out.rv != CKR_OK)
            return out;
        Bytes piece(length);
        out.rv = update(m_session, In(part), static_cast<CK_U32>(part.size()), In(piece), &length);
        out.bytes.insert(out.bytes.end(), piece.begin(), piece.begin() + length);
    }
    if (out.rv != CKR_OK)
        return out;
    // No query first: one reporting nothing left would end the operation.
    Bytes last(32);
    CK_U32 length = static_cast<CK_U32>(last.size());
    out.rv = final(m_session, last.data(), &length);
    if (out.rv == CKR_OK)
        out.bytes.insert(out.bytes.end(), last.begin(), last.begin() + length);
    return out;
}

Bytes KeysTest::Attribute(CK_U32 object, CK_U32 type)
{
    CK_ATTRIBUTE32 a{type, nullptr, 0};
    // The first call has no buffer and only fetches the length; all ones there marks a value that
    // cannot be given out.
    if (p11::C_GetAttributeValue(m_session, object, &a, 1) != CKR_OK || a.ulValueLen == 0xFFFFFFFFu)
        return {};
    Bytes value(a.ulValueLen);
    a.pValue = value.data();
    if (p11::C_GetAttributeValue(m_session, object, &a, 1) != CKR_OK)
        return {};
    value.resize(a.ulValueLen);
    return value;
}

CK_U32 KeysTest::ULongAttribute(CK_U32 object, CK_U32 type)
{
    const Bytes v = Attribute(object, type);
    // All ones also stands for a value that is absent or not four bytes long.
    return v.size() == 4 ? LoadU32LE(v.data()) : 0xFFFFFFFFu;
}

std::vector<CK_U32> KeysTest::AllObjects()
{
    std::vector<CK_U32> found;
    if (p11::C_FindObjectsInit(m_session, nullptr, 0) != CKR_OK)
        return found;
    CK_U32 batch[64];
    CK_U32 count = 0;
    // With 150 objects the batches are 64, 64 and 22, and the fourth call's count of 0 ends the
    // loop.
    while (p11::C_FindObjects(m_session, batch, 64, &count) == CKR_OK && count != 0)
        found.insert(found.end(), batch, batch + count);
    // Closes the search, so that the next call can begin one in the same session.
    p11::C_FindObjectsFinal(m_session);
    return found;
}
