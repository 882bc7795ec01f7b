// One program using the module as applications do (dlopen,
// C_GetFunctionList), kept open while the test drives it line by line, so
// that two of them can share a token as a browser and a command-line tool
// do. Slot 1, one read-write session, logged in as the user.
//
// Each command line gets one answer line, "RV rest" with RV the CK_RV in hex:
//
//   data LABEL [private]       a data object             -> RV handle
//   secret LABEL               a generic secret key      -> RV handle
//   cert LABEL DERFILE         an X.509 certificate      -> RV handle
//   pubkey LABEL DERFILE       an RSA public key (DER SubjectPublicKeyInfo) -> RV handle
//   genpair LABEL              an RSA-1024 pair          -> RV public private
//   find [LABEL]               a search                  -> RV handle...
//   label H                    CKA_LABEL                 -> RV label
//   value H                    CKA_VALUE or CKA_MODULUS, as hex -> RV hex
//   setlabel H LABEL                                     -> RV
//   destroy H                                            -> RV
//   quit
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Filled in by main before the first command runs; the helpers below use it and the session
// without checking them.
CK_FUNCTION_LIST* f = nullptr;
CK_SESSION_HANDLE session = 0;

using Bytes = std::vector<unsigned char>;

// The two vectors run in parallel: values[i] owns the bytes that list[i] describes. The pValue
// pointers stay null until Ptr() sets them, so Ptr() has to be called after the last Add.
struct Attrs {
    std::vector<CK_ATTRIBUTE> list;
    std::vector<std::vector<unsigned char>> values;
    Attrs& Add(CK_ATTRIBUTE_TYPE type, const void* p, size_t n)
    {
        const auto* b = static_cast<const unsigned char*>(p);
        // The bytes are copied, so the caller's buffer may go away at once; Ulong and Bool rely on
        // this when they pass the address of a local variable.
        values.emplace_back(b, b + n);
        list.push_back({type, nullptr, static_cast<CK_ULONG>(n)});
        return *this;
    }
    Attrs& Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG v) { return Add(type, &v, sizeof v); }
    Attrs& Bool(CK_ATTRIBUTE_TYPE type, bool v)
    {
        const CK_BBOOL b = v ? CK_TRUE : CK_FALSE;
        return Add(type, &b, 1);
    }
    Attrs& Text(CK_ATTRIBUTE_TYPE type, const std::string& s) { return Add(type, s.data(), s.size()); }
    CK_ATTRIBUTE* Ptr()
    {
        // An empty value is passed as a null pointer with length 0. The pointers refer to storage
        // in this object, which therefore has to outlive the call that uses them.
        for (size_t i = 0; i < list.size(); ++i)
            list[i].pValue = values[i].empty() ? nullptr : values[i].data();
        return list.data();
    }
    CK_ULONG Count() const { return static_cast<CK_ULONG>(list.size()); }
};

Bytes ReadFile(const std::string& path)
{
    // A file that cannot be opened is not reported here; it reads as an empty vector.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string Hex(const Bytes& b)
{
    std::string s;
    // Room for two digits and the terminating zero.
    char x[3];
    for (unsigned char c : b) {
        std::snprintf(x, sizeof x, "%02x", c);
        s += x;
    }
    return s;
}

void Answer(CK_RV rv, const std::string& rest = "")
{
    // With no rest the line is the code alone, without a trailing space: an invalid object handle
    // is answered as "82".
    std::printf("%lx%s%s\n", static_cast<unsigned long>(rv), rest.empty() ? "" : " ", rest.c_str());
    // Output to a pipe is buffered in full, so without the flush the driver would wait for an
    // answer that never leaves this process.
    std::fflush(stdout);
}

CK_RV Create(Attrs& a, CK_OBJECT_HANDLE* h) { return f->C_CreateObject(session, a.Ptr(), a.Count(), h); }

CK_RV Attribute(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, Bytes* out)
{
    // The first call has a null pValue and only asks for the length; the second fetches the bytes
    // into a buffer of that size. If the first fails, out is left as it was.
    CK_ATTRIBUTE a{type, nullptr, 0};
    CK_RV rv = f->C_GetAttributeValue(session, h, &a, 1);
    if (rv != CKR_OK)
        return rv;
    out->assign(a.ulValueLen, 0);
    a.pValue = out->data();
    return f->C_GetAttributeValue(session, h, &a, 1);
}

// Every branch answers exactly once, since the driver reads one line for each it sends. Words are
// split at white space, so a label cannot contain a blank.
void Run(const std::string& line)
{
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    CK_OBJECT_HANDLE h = 0;
    if (cmd == "data" || cmd == "secret") {
        std::string label, priv;
        in >> label >> priv;
        Attrs a;
        if (cmd == "data") {
            a.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Text(CKA_LABEL, label).Text(CKA_VALUE, "data");
            // Any other word, or none, makes the object explicitly public.
            a.Bool(CKA_PRIVATE, priv == "private");
        } else {
            a.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET).Bool(CKA_TOKEN, true);
            // The value is fixed, as it is for data objects, so two secrets made with the same
            // label have the same contents.
            a.Text(CKA_LABEL, label).Text(CKA_VALUE, "0123456789abcdef");
        }
        const CK_RV rv = Create(a, &h);
        // The handle is printed even when the call failed; it means something only if the code is
        // 0.
        Answer(rv, std::to_string(h));
    } else if (cmd == "cert") {
        std::string label, file;
        in >> label >> file;
        const Bytes der = ReadFile(file);
        // d2i_X509 moves the pointer it is given, hence a copy instead of der's own.
        const unsigned char* p = der.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        unsigned char* subject = nullptr;
        // With subject null, i2d_X509_NAME allocates the buffer itself, and OPENSSL_free below
        // releases it. If the certificate did not parse, n is -1 and an empty subject is sent.
        const int n = x != nullptr ? i2d_X509_NAME(X509_get_subject_name(x), &subject) : -1;
        Attrs a;
        a.Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true);
        a.Text(CKA_LABEL, label).Add(CKA_VALUE, der.data(), der.size());
        a.Add(CKA_SUBJECT, subject, n > 0 ? static_cast<size_t>(n) : 0);
        const CK_RV rv = Create(a, &h);
        OPENSSL_free(subject);
        X509_free(x);
        Answer(rv, std::to_string(h));
    } else if (cmd == "pubkey") {
        std::string label, file;
        in >> label >> file;
        const Bytes der = ReadFile(file);
        const unsigned char* p = der.data();
        EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        // Each call allocates a new number because n and e start out null; both are freed below.
        EVP_PKEY_get_bn_param(key, "n", &n);
        EVP_PKEY_get_bn_param(key, "e", &e);
        // BN_num_bytes counts no leading zeros, so exponent 65537 becomes the three bytes 01 00 01
        // and a 1024-bit modulus 128 bytes.
        Bytes nb(BN_num_bytes(n)), eb(BN_num_bytes(e));
        BN_bn2bin(n, nb.data());
        BN_bn2bin(e, eb.data());
        Attrs a;
        a.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true);
        a.Text(CKA_LABEL, label).Add(CKA_MODULUS, nb.data(), nb.size()).Add(CKA_PUBLIC_EXPONENT, eb.data(), eb.size());
        const CK_RV rv = Create(a, &h);
        BN_free(n);
        BN_free(e);
        EVP_PKEY_free(key);
        Answer(rv, std::to_string(h));
    } else if (cmd == "genpair") {
        std::string label;
        in >> label;
        Attrs pub, pri;
        const unsigned char e[] = {1, 0, 1};
        pub.Text(CKA_LABEL, label).Ulong(CKA_MODULUS_BITS, 1024).Add(CKA_PUBLIC_EXPONENT, e, sizeof e);
        pub.Bool(CKA_TOKEN, true).Bool(CKA_VERIFY, true);
        pri.Text(CKA_LABEL, label).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_SIGN, true);
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE hPri = 0;
        const CK_RV rv = f->C_GenerateKeyPair(session, &m, pub.Ptr(), pub.Count(), pri.Ptr(), pri.Count(), &h, &hPri);
        Answer(rv, std::to_string(h) + " " + std::to_string(hPri));
    } else if (cmd == "find") {
        std::string label;
        in >> label;
        Attrs a;
        if (!label.empty())
            a.Text(CKA_LABEL, label);
        // Without a label the template is null with count 0, which matches every object the
        // session can see.
        CK_RV rv = f->C_FindObjectsInit(session, a.Count() != 0 ? a.Ptr() : nullptr, a.Count());
        std::string found;
        // The search ends at an empty batch, not at a short one: 100 objects arrive as 64, 36 and
        // then 0. A failed C_FindObjectsInit leaves the loop on its first pass.
        for (;;) {
            CK_OBJECT_HANDLE batch[64];
            CK_ULONG n = 0;
            if (rv == CKR_OK)
                rv = f->C_FindObjects(session, batch, 64, &n);
            if (rv != CKR_OK || n == 0)
                break;
            for (CK_ULONG i = 0; i < n; ++i) {
                if (!found.empty())
                    found.push_back(' ');
                found.append(std::to_string(batch[i]));
            }
        }
        // Called after a failed search too, so that no open search blocks the next find. Its own
        // code is reported only if the search succeeded.
        const CK_RV end = f->C_FindObjectsFinal(session);
        Answer(rv != CKR_OK ? rv : end, found);
    } else if (cmd == "label" || cmd == "value") {
        in >> h;
        Bytes v;
        CK_RV rv = Attribute(h, cmd == "label" ? CKA_LABEL : CKA_VALUE, &v);
        // RSA keys have no CKA_VALUE; their modulus stands in as the value that tells two keys
        // apart.
        if (cmd == "value" && rv == CKR_ATTRIBUTE_TYPE_INVALID)
            rv = Attribute(h, CKA_MODULUS, &v);
        Answer(rv, cmd == "label" ? std::string(v.begin(), v.end()) : Hex(v));
    } else if (cmd == "setlabel") {
        std::string label;
        in >> h >> label;
        Attrs a;
        a.Text(CKA_LABEL, label);
        Answer(f->C_SetAttributeValue(session, h, a.Ptr(), a.Count()));
    } else if (cmd == "destroy") {
        in >> h;
        Answer(f->C_DestroyObject(session, h));
    } else {
        // Unknown commands and empty lines are answered as well, or the driver would hang.
        Answer(CKR_ARGUMENTS_BAD);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    // RTLD_LOCAL keeps the module's symbols from being used to resolve those of libraries loaded
    // later.
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    auto get = lib != nullptr ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList")) : nullptr;
    // The order matters: get fills f, and only then can C_Initialize be called through it. Any
    // failure during startup exits without printing, which the driver sees as end of file.
    if (get == nullptr || get(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK)
        return 1;
    if (f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
        return 1;
    const char pin[] = "30571946";
    // The length leaves out the terminating zero.
    if (f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), 8) != CKR_OK)
        return 1;
    // The greeting has the form of any other answer and is sent only once the login is done.
    Answer(CKR_OK, "ready");
    // End of input stops the loop just as "quit" does.
    for (std::string line; std::getline(std::cin, line) && line != "quit";)
        Run(line);
    f->C_Finalize(nullptr);
    return 0;
}
