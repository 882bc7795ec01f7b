/*
 * Makes keys and test data, drives cipher operations through g_cipherHandlers and computes the
 * expected bytes with OpenSSL. A CipherOp holds one context: Init runs the check and then
 * activates the context, so it has to succeed before Single, Update or Final, which pick their
 * handler by the operation's kind. The forms taking byte vectors go through Sized, which asks for
 * the length first and then makes the real call. RunSingle and RunParts wrap a whole operation and
 * stop at the first error.
 */
#include "tests/cipher/cipher_support.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "newpkcs11/source/object/obj_rules.h"

// Two digits make a byte and other characters are skipped, even inside a pair: "1 2" gives 0x12. A
// single digit left at the end is dropped, so "0a1" gives just 0x0a.
Bytes Hex(const std::string& text)
{
    Bytes out;
    int high = -1;
    for (char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        if (v < 0)
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

// The product is cut to eight bits. With step 7 and offset 1, byte 36 is 253 and byte 37 is 260 -
// 256 = 4.
Bytes Pattern(size_t length, uint8_t step, uint8_t offset)
{
    Bytes b(length);
    for (size_t i = 0; i < length; ++i)
        b[i] = static_cast<uint8_t>(i * step + offset);
    return b;
}

// A null `value` leaves CKA_VALUE out, while an empty vector puts in one of length zero. A failed
// creation is reported as a test failure, and the handle is still returned.
ObjectPtr SecretKey(CK_U32 keyType, const Bytes* value)
{
    uint8_t cls[4];
    uint8_t type[4];
    StoreU32LE(cls, CKO_SECRET_KEY);
    StoreU32LE(type, keyType);
    std::vector<CK_ATTRIBUTE32> attrs = {{CKA_CLASS, cls, 4}, {CKA_KEY_TYPE, type, 4}};
    if (value != nullptr)
        attrs.push_back({CKA_VALUE, const_cast<uint8_t*>(value->data()),
                         static_cast<CK_U32>(value->size())});
    ObjectPtr key;
    // Unwrap mode takes any value length, so that the engine's own checks
    // of odd keys can be reached.
    const CK_RV32 rv = Object_Create(attrs.data(), static_cast<CK_U32>(attrs.size()), kOpUnwrap,
                                     CKO_SECRET_KEY, keyType, &key);
    EXPECT_EQ(CKR_OK, rv);
    return key;
}

Bytes Reference(const char* name, bool encrypt, const Bytes& key, const Bytes& iv,
                const Bytes& data, bool pad)
{
    // Single DES lives in the legacy provider only.
    static OSSL_LIB_CTX* libctx = [] {
        // Built once, on the first call, and kept for the rest of the process. A context of its
        // own keeps the legacy provider out of OpenSSL's default one.
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(c, "legacy");
        // Loading a provider explicitly stops OpenSSL from loading the default one by itself, so
        // the other ciphers need this second load.
        OSSL_PROVIDER_load(c, "default");
        return c;
    }();
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(
        EVP_CIPHER_fetch(libctx, name, nullptr), EVP_CIPHER_free);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
    // No key length is passed to OpenSSL, which reads as many bytes as the cipher needs: DES-EDE3
    // takes 24, so a two-key value must be widened by the caller. An empty `iv` becomes null, for
    // ECB.
    if (!cipher || !ctx ||
        EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.data(), iv.empty() ? nullptr : iv.data(),
                           encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0) != 1)
        return {};
    // Output can exceed the input by at most one block, 8 or 16 bytes for the DES and AES ciphers,
    // so 32 is enough.
    Bytes out(data.size() + 32);
    int n1 = 0;
    int n2 = 0;
    // The final step also fails for a partial block without padding and for bad padding on
    // decryption. Both come back empty, just as a genuinely empty plaintext does.
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n1, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1)
        return {};
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

CipherOp::~CipherOp()
{
    // Runs whether or not Init succeeded. The class has no other place that gives up the parameter
    // copy Init stored in the context.
    MechCtx_Clear(&m_context, m_kind);
}

CK_RV32 CipherOp::Init(CK_U32 mechanism, const Bytes& parameter)
{
    CK_MECHANISM32 mech{mechanism, parameter.empty() ? nullptr : const_cast<uint8_t*>(parameter.data()),
                        static_cast<CK_U32>(parameter.size())};
    // The check leaves the context inactive, so the fields it does not own are filled in below,
    // and only after it has passed.
    const CK_RV32 rv = g_cipherHandlers.init(1, nullptr, &m_context, const_cast<ObjectRecord*>(m_key),
                                             &mech, m_kind);
    if (rv != CKR_OK)
        return rv;
    // A parameter shorter than the block still gets a whole block with zeros behind it, while the
    // length recorded in the mechanism stays the real one, for example 8 for a DES IV.
    const size_t room = std::max<size_t>(parameter.size(), kCipherParameterBlock);
    auto* copy = static_cast<uint8_t*>(std::calloc(1, room));
    if (copy == nullptr)
        return CKR_HOST_MEMORY;
    if (!parameter.empty())
        std::memcpy(copy, parameter.data(), parameter.size());
    m_context.keyHandle = 0x80000001u;
    m_context.mechanism = {mechanism, copy, static_cast<CK_U32>(parameter.size())};
    m_context.updated = 0;
    // Set once nothing can fail any more: a refused check or a failed allocation returns earlier
    // with the context inactive.
    m_context.active = 1;
    return CKR_OK;
}

CK_RV32 CipherOp::Single(uint8_t* out, CK_U32* outLength, const uint8_t* in, CK_U32 inLength)
{
    const MechOutputHandler h = m_kind == kOpEncrypt ? g_cipherHandlers.encrypt : g_cipherHandlers.decrypt;
    return h(1, nullptr, &m_context, const_cast<ObjectRecord*>(m_key), out, outLength, in, inLength);
}

CK_RV32 CipherOp::Update(uint8_t* out, CK_U32* outLength, const uint8_t* in, CK_U32 inLength)
{
    const MechOutputHandler h =
        m_kind == kOpEncrypt ? g_cipherHandlers.encryptUpdate : g_cipherHandlers.decryptUpdate;
    const CK_RV32 rv = h(1, nullptr, &m_context, const_cast<ObjectRecord*>(m_key), out, outLength, in, inLength);
    // A length query that returns CKR_OK sets the mark as well, so with the vector form it is
    // already set before the data call.
    if (rv == CKR_OK)
        m_context.updated = 1;
    return rv;
}

CK_RV32 CipherOp::Final(uint8_t* out, CK_U32* outLength)
{
    const MechOutputHandler h =
        m_kind == kOpEncrypt ? g_cipherHandlers.encryptFinal : g_cipherHandlers.decryptFinal;
    return h(1, nullptr, &m_context, const_cast<ObjectRecord*>(m_key), out, outLength, nullptr, 0);
}

namespace {

// A length query, then the call with a buffer of exactly that length.
template <typename Call>
CK_RV32 Sized(Bytes* out, Call call)
{
    CK_U32 length = 0;
    // CKR_OK is zero, so the condition holds for an error and passes it straight on.
    if (CK_RV32 rv = call(nullptr, &length))
        return rv;
    // A buffer also for an empty result: a NULL one would be a query again.
    Bytes buffer(length == 0 ? 1 : length);
    // `length` still holds the queried size and now serves as the capacity. For an empty result
    // the handler is told 0 although the buffer has one byte.
    if (CK_RV32 rv = call(buffer.data(), &length))
        return rv;
    // The call may produce less than the query announced, so the buffer is cut to the length it
    // reported before being appended to what `out` already holds.
    buffer.resize(length);
    out->insert(out->end(), buffer.begin(), buffer.end());
    return CKR_OK;
}

}  // namespace

CK_RV32 CipherOp::Single(const Bytes& in, Bytes* out)
{
    return Sized(out, [&](uint8_t* o, CK_U32* l) { return Single(o, l, in.data(), static_cast<CK_U32>(in.size())); });
}

CK_RV32 CipherOp::Update(const Bytes& in, Bytes* out)
{
    return Sized(out, [&](uint8_t* o, CK_U32* l) { return Update(o, l, in.data(), static_cast<CK_U32>(in.size())); });
}

CK_RV32 CipherOp::Final(Bytes* out)
{
    return Sized(out, [&](uint8_t* o, CK_U32* l) { return Final(o, l); });
}

CK_RV32 RunSingle(CK_U32 kind, const ObjectRecord* key, CK_U32 mechanism, const Bytes& parameter,
                  const Bytes& in, Bytes* out)
{
    CipherOp op(kind, key);
    if (CK_RV32 rv = op.Init(mechanism, parameter))
        return rv;
    out->clear();
    return op.Single(in, out);
}

// Output of the parts that succeeded stays in `out` when a later one fails. If Init is refused,
// `out` is not touched at all.
CK_RV32 RunParts(CK_U32 kind, const ObjectRecord* key, CK_U32 mechanism, const Bytes& parameter,
                 const Bytes& in, const std::vector<size_t>& parts, Bytes* out)
{
    CipherOp op(kind, key);
    if (CK_RV32 rv = op.Init(mechanism, parameter))
        return rv;
    out->clear();
    size_t at = 0;
    for (size_t part : parts) {
        // Sizes beyond the end are clamped: 10 bytes with parts 4 and 8 give updates of 4 and 6,
        // and the rest below is then empty. A part of zero is still sent, as an update without
        // data.
        const size_t n = std::min(part, in.size() - at);
        if (CK_RV32 rv = op.Update(Bytes(in.begin() + at, in.begin() + at + n), out))
            return rv;
        at += n;
    }
    if (at < in.size()) {
        if (CK_RV32 rv = op.Update(Bytes(in.begin() + at, in.end()), out))
            return rv;
    }
    return op.Final(out);
}
