// What the token hands the token access library: name lists, exported
// public-key blobs, stored attribute lists and certificates. Each is read
// only within its bytes; what is built from them must be well formed.
#include "newpkcs11/source/attribute/attr_serial.h"
#include "pklib/source/pklib_deflist.h"
#include "pklib/source/pklib_namelist.h"
#include "pklib/source/pklib_rsablob.h"
#include "pklib/source/pklib_tmpl.h"

#include <p11-kit/pkcs11.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The trap ends the process at once, so the fuzzer keeps the input that led here. Unlike assert,
// it stays active when NDEBUG is defined.
void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// Used in two ways: on lists the library has just built, which must pass, and in StoredList on the
// raw input, to foretell which calls have to succeed.
bool WellFormed(std::span<const uint8_t> list)
{
    return SerializedTemplate_Validate(list, nullptr) == CKR_OK;
}

void NameList(std::span<const uint8_t> data)
{
    std::vector<std::string> names;
    ParseDeviceNameList(data, &names);
    size_t bytes = 0;
    for (const std::string& n : names) {
        Check(!n.empty() && n.size() <= 64 && n.find('\0') == std::string::npos);
        // Each name is charged one byte for its terminator. Three input bytes "AB\0" pay for one
        // name, 2 + 1 = 3, but "AB" returned from two unterminated bytes would cost 3 of 2 and
        // trap.
        bytes += n.size() + 1;
    }
    Check(bytes <= data.size());
}

void Blob(std::span<const uint8_t> data)
{
    ByteList e, n;
    const bool split = PubBlob_Split(data, &e, &n);
    // The two readers must agree on every input about whether it is a usable blob.
    Check(split == (PubBlob_Bits(data) != 0));
    if (split)
        Check(e.size() == 4 && (n.size() == 128 || n.size() == 256) &&
              n.data() + n.size() <= data.data() + data.size());
    std::vector<uint8_t> out(600);
    uint32_t appended = 0;
    if (AppendRsaPubAttrs(data, out.data(), static_cast<uint32_t>(out.size()), &appended) == 0) {
        Check(split && appended <= RsaPubAttrsMaxLength(data));
        Check(WellFormed(ByteList(out.data(), appended)));
    }
    for (uint32_t spec : {1u, 2u}) {
        uint32_t length = 0;
        if (BuildDefaultPriKeyTemplate(spec, "C", data, nullptr, &length) != 0) {
            // Refusal is acceptable only for a blob that does not split; a good one must give a
            // template for either key spec.
            Check(!split);
            continue;
        }
        // The first call only reported the size. The second fills a buffer of exactly that size,
        // so an understated length shows as a write past the end.
        std::vector<uint8_t> list(length);
        Check(BuildDefaultPriKeyTemplate(spec, "C", data, list.data(), &length) == 0);
        Check(WellFormed(list));
        length = 0;
        Check(BuildDefaultPubKeyTemplate(spec, "C", data, nullptr, &length) == 0);
    }
}

void StoredList(std::span<const uint8_t> data)
{
    const bool ok = WellFormed(data);
    for (uint32_t type : {0u, 1u, 2u, 3u, 4u}) {
        std::vector<uint8_t> out;
        const uint32_t rv = Tmpl_StripForFile(&out, data, type);
        // Stripping must succeed exactly when the input validates, whatever the type value, and
        // may shrink the list but not grow it.
        Check((rv == 0) == ok);
        Check(out.size() <= data.size() && (rv != 0 || WellFormed(out)));
    }
    // Four bytes are too few for most labels, which drives the path where the value does not fit.
    uint8_t small[4];
    uint32_t n = 0;
    if (Tmpl_FindAttr(data, CKA_LABEL, small, sizeof small, &n) == 0)
        Check(n <= sizeof small);
    std::string container;
    // 9 lies outside the accepted range, so a success that forgot to set the key spec fails the
    // check below.
    uint32_t keySpec = 9;
    if (Tmpl_ParseLabel(data, &container, &keySpec) == 0) {
        Check(keySpec <= 2 && container.size() <= 64);
        (void)CheckContainerName(container, keySpec);
    }
    (void)Tmpl_IsPrivate(data);
    (void)Tmpl_LabelIsStandaloneCert(data);
    uint8_t pub[kRsaPubBlobMax];
    uint32_t length = 0;
    if (Tmpl_ToRsaPubBlob(data, pub, &length) == 0)
        Check(PubBlob_Bits(ByteList(pub, length)) != 0);
    uint8_t pri[kRsaPriBlobMax];
    if (Tmpl_ToRsaPriBlob(data, pri, &length) == 0)
        Check(length == 588 || length == 1164);
    uint32_t bits = 0;
    (void)Tmpl_GetModulusBits(data, &bits);
}

void Certificate(std::span<const uint8_t> data)
{
    uint32_t length = 0;
    // Any bytes, even none, must give a template: the certificate content is not a reason to
    // refuse.
    Check(BuildDefaultCertTemplate(1, "C", data, nullptr, &length) == 0);
    std::vector<uint8_t> list(length);
    Check(BuildDefaultCertTemplate(1, "C", data, list.data(), &length) == 0);
    Check(WellFormed(list));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the target and the rest is its input; a first byte of 6 gives 6 % 4 =
    // 2, StoredList.
    const uint8_t mode = data[0];
    // An exact-size copy, so a read past the end is caught.
    std::vector<uint8_t> copy(data + 1, data + size);
    copy.shrink_to_fit();
    const std::span<const uint8_t> input(copy.data(), copy.size());
    switch (mode % 4) {
    case 0:
        NameList(input);
        break;
    case 1:
        Blob(input);
        break;
    case 2:
        StoredList(input);
        break;
    default:
        Certificate(input);
        break;
    }
    return 0;
}
