/*
 * Encodes and decodes length-prefixed ASN.1 elements and the blob that carries an RSA or DSA
 * private key. Encoding works from the size up: Asn1_TlvSize gives the exact total, a buffer of
 * that size is filled through a ByteWriter, and the written count must match before the buffer is
 * handed out. Decoding peels nested elements with Asn1_ReadTlv into spans that point into the
 * caller's blob, and MakeRecords then turns the INTEGERs into attribute records. RSA encoding has
 * two layers, the key SEQUENCE in a work buffer and then Asn1_BuildPrivateKeyInfo around it. The
 * functions share no mutable state.
 */
#include "newpkcs11/source/misc/misc_asn1.h"

#include "platform/platform.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint8_t kVersionZero[] = {0x00};
constexpr uint8_t kTrailer[] = {0x05, 0x00};
// Tag, length and one value byte (02 01 00), so it must change together with kVersionZero.
constexpr CK_U32 kVersionTlvSize = 3;

// Header bytes (tag and length) for a contents length the forms carry.
CK_U32 HeaderSize(uint64_t contentsLength)
{
    // The size calculation and the header writer both rely on these thresholds, so a buffer sized
    // here fits the header written later. Contents of 0x7F bytes take 2 header bytes, 0x80 take 3
    // and 0x100 take 4.
    if (contentsLength < 0x80) {
        return 2;
    }
    if (contentsLength <= 0xFF) {
        return 3;
    }
    if (contentsLength <= 0xFFFF) {
        return 4;
    }
    // Nothing is refused here: callers must already have rejected lengths above
    // kAsn1MaxContentsLength, or 5 would be too small.
    return 5;
}

// Only the exact value kAsn1LengthOnly (1) asks for the size; 0 and 2 both build.
bool BuildMode(uint8_t lengthOnly)
{
    return lengthOnly != kAsn1LengthOnly;
}

// Allocation with a non-zero size, so that a zero-byte request cannot be
// mistaken for a failure.
uint8_t* Allocate(CK_U32 size)
{
    return static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
}

// The size must be the one the buffer was allocated with, and the wipe has to come before the
// free, since the memory may not be touched afterwards.
void WipeAndFree(uint8_t* buf, size_t size)
{
    if (buf != nullptr) {
        plat::SecureZero(buf, size);
        std::free(buf);
    }
}

// Decoded key values: a record's value bytes are private parts as well.
void WipeAndFreeRecord(AttributeRecord* rec)
{
    // The value can only be wiped while the record still exists, so this comes before Attr_Free. A
    // record without a value skips the wipe.
    if (rec != nullptr && rec->pValue != nullptr) {
        plat::SecureZero(rec->pValue, rec->ulValueLen);
    }
    Attr_Free(rec);
}

// Common body of the three single-element encoders, which differ only in the tag they pass.
CK_RV32 EncodeTlv(uint8_t tag, uint8_t lengthOnly, uint8_t** tlv, CK_U32* tlvSize, const uint8_t* contents,
                  CK_U32 contentsLength)
{
    if (tlvSize == nullptr) {
        return CKR_FUNCTION_FAILED;
    }
    CK_U32 total = 0;
    // The size is worked out before the mode is looked at, so a length-only call and a later build
    // call report the same number and refuse the same lengths.
    if (!Asn1_TlvSize(contentsLength, &total)) {
        return CKR_FUNCTION_FAILED;
    }
    if (!BuildMode(lengthOnly)) {
        *tlvSize = total;
        return CKR_OK;
    }
    // Checked only when building, because a length-only caller may pass null for both. Null
    // contents with length 0 are accepted and give a two-byte element such as 04 00.
    if (tlv == nullptr || (contents == nullptr && contentsLength != 0)) {
        return CKR_FUNCTION_FAILED;
    }
    uint8_t* buf = Allocate(total);
    if (buf == nullptr) {
        return CKR_HOST_MEMORY;
    }
    ByteWriter writer(std::span<uint8_t>(buf, total));
    // A count that differs from the total would mean that sizing and writing disagree; the buffer
    // is then dropped and the caller's outputs stay as they were.
    if (!Asn1_WriteTlv(&writer, tag, std::span<const uint8_t>(contents, contentsLength)) ||
        writer.Written() != total) {
        WipeAndFree(buf, total);
        return CKR_FUNCTION_FAILED;
    }
    *tlv = buf;
    *tlvSize = total;
    return CKR_OK;
}

// Common body of the three single-element decoders. The size reported is what the reader consumed:
// with 10 bytes available and 02 01 05 at the start, 7 remain, so the element size is 3 and the
// contents length 1. The contents pointer leads into the caller's buffer and must not be freed.
CK_RV32 DecodeTlv(uint8_t tag, const uint8_t* tlv, CK_U32 available, const uint8_t** contents,
                  CK_U32* contentsLength, CK_U32* tlvSize)
{
    if (tlv == nullptr || contents == nullptr || contentsLength == nullptr || tlvSize == nullptr) {
        return CKR_FUNCTION_FAILED;
    }
    ByteReader reader(tlv, available);
    std::span<const uint8_t> inner;
    if (!Asn1_ReadTlv(&reader, tag, &inner)) {
        return CKR_FUNCTION_FAILED;
    }
    *contents = inner.data();
    *contentsLength = static_cast<CK_U32>(inner.size());
    *tlvSize = static_cast<CK_U32>(available - reader.Remaining());
    return CKR_OK;
}

// One record per value, all or none: on failure the records made so far are
// wiped and freed and `out` is left as it was.
CK_RV32 MakeRecords(const CK_U32* types, const std::span<const uint8_t>* values, size_t count,
                    AttributeRecord** out)
{
    // Room for eight records, the most a caller here asks for (RSA 8, DSA 4). A larger count would
    // write past the array, so enlarge it if a key type needs more.
    AttributeRecord* made[8] = {};
    for (size_t i = 0; i < count; ++i) {
        const CK_RV32 rv = Attr_New(types[i], values[i].data(), static_cast<CK_U32>(values[i].size()), &made[i]);
        if (rv != CKR_OK) {
            // Only the records before index i are released; if the third creation fails, records 0
            // and 1 go.
            for (size_t j = 0; j < i; ++j) {
                WipeAndFreeRecord(made[j]);
            }
            return rv;
        }
    }
    // The outputs are filled in a separate pass, reached only once the whole set exists, so a
    // caller never sees a partial key.
    for (size_t i = 0; i < count; ++i) {
        out[i] = made[i];
    }
    return CKR_OK;
}

// Reads `count` consecutive INTEGERs from the start of `contents`; each must
// lie inside what is left of it. What follows them is not read.
bool ReadIntegers(std::span<const uint8_t> contents, std::span<const uint8_t>* values, size_t count)
{
    ByteReader reader(contents);
    for (size_t i = 0; i < count; ++i) {
        // Each read continues where the last one ended. On failure the earlier entries of the
        // values array are already set, so callers must not use them.
        if (!Asn1_ReadTlv(&reader, kAsn1TagInteger, &values[i])) {
            return false;
        }
    }
    return true;
}

// The algorithm contents and the OCTET STRING contents of a blob.
CK_RV32 ParseBlob(const uint8_t* blob, CK_U32 blobSize, std::span<const uint8_t>* algorithm,
                  std::span<const uint8_t>* key)
{
    // Adapts the pointer and length outputs to spans. They point into the blob, which must
    // therefore stay alive and unchanged while they are used.
    const uint8_t* algPtr = nullptr;
    const uint8_t* keyPtr = nullptr;
    CK_U32 algLen = 0;
    CK_U32 keyLen = 0;
    const CK_RV32 rv = Asn1_ParsePrivateKeyInfo(blob, blobSize, &algPtr, &algLen, &keyPtr, &keyLen);
    if (rv != CKR_OK) {
        return rv;
    }
    *algorithm = std::span<const uint8_t>(algPtr, algLen);
    *key = std::span<const uint8_t>(keyPtr, keyLen);
    return CKR_OK;
}

}  // namespace

bool Asn1_HasPrefix(std::span<const uint8_t> bytes, std::span<const uint8_t> prefix)
{
    // The length test comes first so that memcmp cannot read past the shorter input. An empty
    // prefix matches without calling memcmp, whose pointers must be valid even for zero bytes.
    return bytes.size() >= prefix.size() &&
           (prefix.empty() || std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0);
}

bool Asn1_TlvSize(uint64_t contentsLength, CK_U32* tlvSize)
{
    // The test is made on the 64-bit value before it is narrowed: 0x100000000 would otherwise
    // become 0 and look tiny. The largest accepted length plus 5 header bytes is 0x1000004, so the
    // 32-bit sum cannot wrap.
    if (contentsLength > kAsn1MaxContentsLength) {
        return false;
    }
    *tlvSize = static_cast<CK_U32>(contentsLength) + HeaderSize(contentsLength);
    return true;
}

bool Asn1_WriteHeader(ByteWriter* writer, uint8_t tag, uint64_t contentsLength)
{
    if (contentsLength > kAsn1MaxContentsLength) {
        // Marks the writer as failed, so that callers composing several elements can ignore single
        // results and test the writer once at the end.
        writer->Fail();
        return false;
    }
    uint8_t header[5] = {tag};
    const CK_U32 size = HeaderSize(contentsLength);
    if (size == 2) {
        header[1] = static_cast<uint8_t>(contentsLength);
    } else {
        // Long form: the header without its tag and first length byte. For 0x1234 the size is 4,
        // so two length bytes follow: the first length byte is 0x82, then shifts by 8 and 0 give
        // 12 and 34.
        const CK_U32 lengthBytes = size - 2;
        header[1] = static_cast<uint8_t>(0x80 | lengthBytes);
        for (CK_U32 i = 0; i < lengthBytes; ++i) {
            header[2 + i] = static_cast<uint8_t>(contentsLength >> (8 * (lengthBytes - 1 - i)));
        }
    }
    return writer->WriteBytes(header, size);
}

bool Asn1_WriteTlv(ByteWriter* writer, uint8_t tag, std::span<const uint8_t> contents)
{
    // The contents are written only if the header was, so an oversized length never leads to a
    // copy.
    return Asn1_WriteHeader(writer, tag, contents.size()) && writer->WriteBytes(contents.data(), contents.size());
}

bool Asn1_ReadTlv(ByteReader* reader, uint8_t tag, std::span<const uint8_t>* contents)
{
    // All reading is done on a copy, which replaces the caller's reader only at the end. A wrong
    // tag or a truncated element therefore leaves the caller's position where it was.
    ByteReader probe = *reader;
    uint8_t first = 0;
    uint8_t lengthByte = 0;
    if (!probe.ReadU8(&first) || first != tag || !probe.ReadU8(&lengthByte)) {
        return false;
    }
    size_t length = lengthByte;
    if (lengthByte >= 0x80) {
        // 81..83: one to three length bytes, shortest or not; 80 (indefinite)
        // and 84..FF are not read.
        const size_t count = lengthByte & 0x7F;
        std::span<const uint8_t> bytes;
        if (count < 1 || count > 3 || !probe.ReadBytes(count, &bytes)) {
            return false;
        }
        // Big-endian accumulation: 82 01 00 gives 1, then 256. With at most three bytes the result
        // stays within 0xFFFFFF, so the shift cannot overflow.
        length = 0;
        for (uint8_t b : bytes) {
            length = (length << 8) | b;
        }
    }
    std::span<const uint8_t> inner;
    // Here the claimed length meets the bytes really left; an element that says 5 with only 4
    // remaining is refused.
    if (!probe.ReadBytes(length, &inner)) {
        return false;
    }
    *reader = probe;
    *contents = inner;
    return true;
}

CK_RV32 Asn1_EncodeInteger(uint8_t lengthOnly, uint8_t** tlv, CK_U32* tlvSize, const uint8_t* contents,
                           CK_U32 contentsLength)
{
    return EncodeTlv(kAsn1TagInteger, lengthOnly, tlv, tlvSize, contents, contentsLength);
}

CK_RV32 Asn1_EncodeOctetString(uint8_t lengthOnly, uint8_t** tlv, CK_U32* tlvSize, const uint8_t* contents,
                               CK_U32 contentsLength)
{
    return EncodeTlv(kAsn1TagOctetString, lengthOnly, tlv, tlvSize, contents, contentsLength);
}

CK_RV32 Asn1_EncodeSequence(uint8_t lengthOnly, uint8_t** tlv, CK_U32* tlvSize, const uint8_t* contents,
                            CK_U32 contentsLength)
{
    return EncodeTlv(kAsn1TagSequence, lengthOnly, tlv, tlvSize, contents, contentsLength);
}

CK_RV32 Asn1_DecodeInteger(const uint8_t* tlv, CK_U32 available, const uint8_t** contents, CK_U32* contentsLength,
                           CK_U32* tlvSize)
{
    return DecodeTlv(kAsn1TagInteger, tlv, available, contents, contentsLength, tlvSize);
}

CK_RV32 Asn1_DecodeOctetString(const uint8_t* tlv, CK_U32 available, const uint8_t** contents,
                               CK_U32* contentsLength, CK_U32* tlvSize)
{
    return DecodeTlv(kAsn1TagOctetString, tlv, available, contents, contentsLength, tlvSize);
}

CK_RV32 Asn1_DecodeSequence(const uint8_t* tlv, CK_U32 available, const uint8_t** contents, CK_U32* contentsLength,
                            CK_U32* tlvSize)
{
    return DecodeTlv(kAsn1TagSequence, tlv, available, contents, contentsLength, tlvSize);
}

// Sizes are built from the inside out. A key encoding of 128 bytes makes an OCTET STRING of 131;
// with version 3, algorithm identifier 15 and trailer 2 the contents are 151 and the blob 154
// bytes.
CK_RV32 Asn1_BuildPrivateKeyInfo(uint8_t lengthOnly, uint8_t** blob, CK_U32* blobSize, const uint8_t* algorithmId,
                                 CK_U32 algorithmIdSize, const uint8_t* keyEncoding, CK_U32 keyEncodingSize)
{
    if (blobSize == nullptr) {
        return CKR_FUNCTION_FAILED;
    }
    CK_U32 octetSize = 0;
    if (!Asn1_TlvSize(keyEncodingSize, &octetSize)) {
        return CKR_FUNCTION_FAILED;
    }
    // Summed in 64 bits because the algorithm identifier's size has not been limited yet; a 32-bit
    // sum could wrap and pass the check below with a small value.
    const uint64_t contentsSize =
        uint64_t{kVersionTlvSize} + algorithmIdSize + octetSize + sizeof kTrailer;
    CK_U32 total = 0;
    if (!Asn1_TlvSize(contentsSize, &total)) {
        return CKR_FUNCTION_FAILED;
    }
    if (!BuildMode(lengthOnly)) {
        *blobSize = total;
        return CKR_OK;
    }
    // This must stay after the length-only return: Asn1_EncodeRsaPrivateKey asks for the size with
    // a null key pointer and a non-zero key size.
    if (blob == nullptr || (algorithmId == nullptr && algorithmIdSize != 0) ||
        (keyEncoding == nullptr && keyEncodingSize != 0)) {
        return CKR_FUNCTION_FAILED;
    }
    uint8_t* buf = Allocate(total);
    if (buf == nullptr) {
        return CKR_HOST_MEMORY;
    }
    ByteWriter writer(std::span<uint8_t>(buf, total));
    // The results of these writes are not looked at one by one; the writer keeps its error and is
    // tested once after the trailer. The order of the calls is the byte order of the blob.
    Asn1_WriteHeader(&writer, kAsn1TagSequence, contentsSize);
    Asn1_WriteTlv(&writer, kAsn1TagInteger, kVersionZero);
    // Copied without a header of its own, so the caller must supply a complete element, tag and
    // length included.
    writer.WriteBytes(algorithmId, algorithmIdSize);
    Asn1_WriteTlv(&writer, kAsn1TagOctetString, std::span<const uint8_t>(keyEncoding, keyEncodingSize));
    writer.WriteBytes(kTrailer, sizeof kTrailer);
    if (!writer.Ok() || writer.Written() != total) {
        // The buffer may already hold part of the key, hence the wipe and not a plain free.
        WipeAndFree(buf, total);
        return CKR_FUNCTION_FAILED;
    }
    *blob = buf;
    *blobSize = total;
    return CKR_OK;
}

CK_RV32 Asn1_ParsePrivateKeyInfo(const uint8_t* blob, CK_U32 blobSize, const uint8_t** algorithmContents,
                                 CK_U32* algorithmContentsLength, const uint8_t** keyContents,
                                 CK_U32* keyContentsLength)
{
    if (blob == nullptr || blobSize == 0 || algorithmContents == nullptr || algorithmContentsLength == nullptr ||
        keyContents == nullptr || keyContentsLength == nullptr) {
        return CKR_FUNCTION_FAILED;
    }
    ByteReader reader(blob, blobSize);
    std::span<const uint8_t> outer;
    if (!Asn1_ReadTlv(&reader, kAsn1TagSequence, &outer)) {
        return CKR_FUNCTION_FAILED;
    }
    // Each element is read from what is left of the outer contents, so none
    // can reach past them. The version's value is not examined, and nothing
    // after the OCTET STRING is read: with or without the trailer alike.
    ByteReader inner(outer);
    std::span<const uint8_t> version;
    std::span<const uint8_t> algorithm;
    std::span<const uint8_t> key;
    // The order of the operands is the order required in the blob, since each read starts where
    // the one before it stopped. The outputs are set only after all three have succeeded.
    if (!Asn1_ReadTlv(&inner, kAsn1TagInteger, &version) || !Asn1_ReadTlv(&inner, kAsn1TagSequence, &algorithm) ||
        !Asn1_ReadTlv(&inner, kAsn1TagOctetString, &key)) {
        return CKR_FUNCTION_FAILED;
    }
    *algorithmContents = algorithm.data();
    *algorithmContentsLength = static_cast<CK_U32>(algorithm.size());
    *keyContents = key.data();
    *keyContentsLength = static_cast<CK_U32>(key.size());
    return CKR_OK;
}

CK_RV32 Asn1_EncodeRsaPrivateKey(uint8_t lengthOnly, uint8_t** blob, CK_U32* blobSize,
                                 const AttributeRecord* modulus, const AttributeRecord* publicExponent,
                                 const AttributeRecord* privateExponent, const AttributeRecord* prime1,
                                 const AttributeRecord* prime2, const AttributeRecord* exponent1,
                                 const AttributeRecord* exponent2, const AttributeRecord* coefficient)
{
    // This order becomes the order of the INTEGERs in the encoding and has to match the list in
    // Asn1_DecodeRsaPrivateKey.
    const AttributeRecord* const parts[] = {modulus, publicExponent, privateExponent, prime1,
                                            prime2,  exponent1,      exponent2,       coefficient};
    if (blobSize == nullptr) {
        return CKR_FUNCTION_FAILED;
    }
    // Starts with the version, then adds one element per record. With a 256-byte modulus and
    // private exponent, a 3-byte public exponent and five 128-byte values it reaches 3 + 260 + 5 +
    // 260 + 655 = 1183; the key SEQUENCE is then 1187 bytes and the finished blob 1215.
    uint64_t contentsSize = kVersionTlvSize;
    for (const AttributeRecord* part : parts) {
        CK_U32 size = 0;
        // The records are checked in length-only mode too, because their lengths make up the size.
        // An empty value is allowed and is written as 02 00.
        if (part == nullptr || (part->pValue == nullptr && part->ulValueLen != 0) ||
            !Asn1_TlvSize(part->ulValueLen, &size)) {
            return CKR_FUNCTION_FAILED;
        }
        contentsSize += size;
    }
    CK_U32 keySize = 0;
    if (!Asn1_TlvSize(contentsSize, &keySize)) {
        return CKR_FUNCTION_FAILED;
    }
    if (!BuildMode(lengthOnly)) {
        // Only the key size matters for this call, so no key encoding is made and null is passed
        // in its place.
        return Asn1_BuildPrivateKeyInfo(kAsn1LengthOnly, nullptr, blobSize, kAsn1RsaAlgorithmId.data(),
                                        static_cast<CK_U32>(kAsn1RsaAlgorithmId.size()), nullptr, keySize);
    }
    if (blob == nullptr) {
        return CKR_FUNCTION_FAILED;
    }
    // The RSAPrivateKey encoding holds the private parts: wiped on every path.
    uint8_t* work = Allocate(keySize);
    if (work == nullptr) {
        return CKR_HOST_MEMORY;
    }
    ByteWriter writer(std::span<uint8_t>(work, keySize));
    Asn1_WriteHeader(&writer, kAsn1TagSequence, contentsSize);
    Asn1_WriteTlv(&writer, kAsn1TagInteger, kVersionZero);
    for (const AttributeRecord* part : parts) {
        Asn1_WriteTlv(&writer, kAsn1TagInteger, std::span<const uint8_t>(part->pValue, part->ulValueLen));
    }
    // Stands as the result if the work buffer was not filled exactly; otherwise the builder's own
    // result replaces it. Both cases go through the wipe below.
    CK_RV32 rv = CKR_FUNCTION_FAILED;
    if (writer.Ok() && writer.Written() == keySize) {
        rv = Asn1_BuildPrivateKeyInfo(0, blob, blobSize, kAsn1RsaAlgorithmId.data(),
                                      static_cast<CK_U32>(kAsn1RsaAlgorithmId.size()), work, keySize);
    }
    WipeAndFree(work, keySize);
    return rv;
}

CK_RV32 Asn1_DecodeRsaPrivateKey(const uint8_t* blob, CK_U32 blobSize, AttributeRecord** modulus,
                                 AttributeRecord** publicExponent, AttributeRecord** privateExponent,
                                 AttributeRecord** prime1, AttributeRecord** prime2, AttributeRecord** exponent1,
                                 AttributeRecord** exponent2, AttributeRecord** coefficient)
{
    AttributeRecord** const outs[] = {modulus, publicExponent, privateExponent, prime1,
                                      prime2,  exponent1,      exponent2,       coefficient};
    // The output pointers are checked before anything is parsed, so no record can be created that
    // has nowhere to go.
    for (AttributeRecord** out : outs) {
        if (out == nullptr) {
            return CKR_FUNCTION_FAILED;
        }
    }
    std::span<const uint8_t> algorithm;
    std::span<const uint8_t> key;
    CK_RV32 rv = ParseBlob(blob, blobSize, &algorithm, &key);
    if (rv != CKR_OK) {
        return rv;
    }
    // Only the identifier is compared, as a prefix; the parameters after it are not examined, so a
    // blob with or without the NULL is accepted.
    if (!Asn1_HasPrefix(algorithm, kAsn1RsaEncryptionOid)) {
        return CKR_FUNCTION_FAILED;
    }
    ByteReader keyReader(key);
    std::span<const uint8_t> sequence;
    std::span<const uint8_t> integers[9];
    // Nine INTEGERs are required, the version and eight key parts. Fewer is a failure; anything
    // after the ninth is ignored.
    if (!Asn1_ReadTlv(&keyReader, kAsn1TagSequence, &sequence) || !ReadIntegers(sequence, integers, 9)) {
        return CKR_FUNCTION_FAILED;
    }
    // integers[0] is the version; its value is not examined.
    static constexpr CK_U32 kTypes[8] = {CKA_MODULUS,  CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                         CKA_PRIME_1,  CKA_PRIME_2,         CKA_EXPONENT_1,
                                         CKA_EXPONENT_2, CKA_COEFFICIENT};
    AttributeRecord* records[8] = {};
    // Skipping the version pairs type i with INTEGER i + 1, so the type list must keep the order
    // of the encoding: CKA_MODULUS takes integers[1], CKA_COEFFICIENT integers[8].
    rv = MakeRecords(kTypes, integers + 1, 8, records);
    if (rv != CKR_OK) {
        return rv;
    }
    for (size_t i = 0; i < 8; ++i) {
        *outs[i] = records[i];
    }
    return CKR_OK;
}

CK_RV32 Asn1_DecodeDsaPrivateKey(const uint8_t* blob, CK_U32 blobSize, AttributeRecord** prime,
                                 AttributeRecord** subprime, AttributeRecord** base, AttributeRecord** value)
{
    if (prime == nullptr || subprime == nullptr || base == nullptr || value == nullptr) {
        return CKR_FUNCTION_FAILED;
    }
    std::span<const uint8_t> algorithm;
    std::span<const uint8_t> key;
    CK_RV32 rv = ParseBlob(blob, blobSize, &algorithm, &key);
    if (rv != CKR_OK) {
        return rv;
    }
    // Besides choosing the key type, this match proves that the algorithm contents hold at least
    // the 9 identifier bytes, which the subspan below needs to be valid.
    if (!Asn1_HasPrefix(algorithm, kAsn1DsaOid)) {
        return CKR_FUNCTION_FAILED;
    }
    // The parameters follow the identifier directly, inside the algorithm
    // identifier; x is the one INTEGER of the OCTET STRING.
    ByteReader paramsReader(algorithm.subspan(kAsn1DsaOid.size()));
    std::span<const uint8_t> params;
    // Entries 0 to 2 come from the algorithm parameters (p, q, g) and entry 3 from the OCTET
    // STRING (x), in line with the type list below.
    std::span<const uint8_t> values[4];
    ByteReader keyReader(key);
    // Unlike the RSA case, the private value is not wrapped in a SEQUENCE and has no version
    // before it, so the key contents are read directly as an INTEGER.
    if (!Asn1_ReadTlv(&paramsReader, kAsn1TagSequence, &params) || !ReadIntegers(params, values, 3) ||
        !Asn1_ReadTlv(&keyReader, kAsn1TagInteger, &values[3])) {
        return CKR_FUNCTION_FAILED;
    }
    static constexpr CK_U32 kTypes[4] = {CKA_PRIME, CKA_SUBPRIME, CKA_BASE, CKA_VALUE};
    AttributeRecord* records[4] = {};
    rv = MakeRecords(kTypes, values, 4, records);
    if (rv != CKR_OK) {
        return rv;
    }
    *prime = records[0];
    *subprime = records[1];
    *base = records[2];
    *value = records[3];
    return CKR_OK;
}
