// The single-TLV encoders and decoders: length forms, what is refused, and
// that nothing is read past the bytes a decoder is given.
#include "tests/misc/asn1_test_util.h"

#include <gtest/gtest.h>

namespace {

using EncodeFn = CK_RV32 (*)(uint8_t, uint8_t**, CK_U32*, const uint8_t*, CK_U32);
using DecodeFn = CK_RV32 (*)(const uint8_t*, CK_U32, const uint8_t**, CK_U32*, CK_U32*);

// Ties a tag to its encode and decode functions, so one test body can run over all three types.
// The tag must be the byte the encoder writes first, because the tests build the expected header
// from it.
struct Coder {
    const char* name;
    uint8_t tag;
    EncodeFn encode;
    DecodeFn decode;
};

const Coder kCoders[] = {
    {"INTEGER", kAsn1TagInteger, Asn1_EncodeInteger, Asn1_DecodeInteger},
    {"OCTET STRING", kAsn1TagOctetString, Asn1_EncodeOctetString, Asn1_DecodeOctetString},
    {"SEQUENCE", kAsn1TagSequence, Asn1_EncodeSequence, Asn1_DecodeSequence},
};

// Looks the decoder up by tag and gives nullptr for a tag that has no row in kCoders. Callers call
// the result at once, so a test case with a new tag needs a row there first.
DecodeFn DecoderFor(uint8_t tag)
{
    for (const Coder& c : kCoders)
        if (c.tag == tag) return c.decode;
    return nullptr;
}

// The bytes run 1, 8, 15 and so on, modulo 256. As 7 is odd, a value comes back only after 256
// bytes, so contents written a few bytes off do not compare equal.
Bytes Pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
}

TEST(Asn1Coder, LengthFormsBothWays)
{
    struct Case {
        CK_U32 length;
        const char* lengthBytes;
    };
    // The lengths sit on both sides of each change of form: 0x7F is the last that fits in one
    // byte, 0x80 needs 81 in front, 0x100 needs 82 and 0x10000 needs 83. 0xFFFFFF is the largest
    // that three length bytes can hold.
    const Case cases[] = {
        {0, "00"},         {1, "01"},          {0x7F, "7F"},          {0x80, "81 80"},
        {0xFF, "81 FF"},   {0x100, "82 01 00"}, {0xFFFF, "82 FF FF"}, {0x10000, "83 01 00 00"},
        {0xFFFFFF, "83 FF FF FF"},
    };
    for (const Case& c : cases) {
        const Bytes contents = Pattern(c.length);
        const Bytes lengthBytes = Hex(c.lengthBytes);
        for (const Coder& coder : kCoders) {
            SCOPED_TRACE(std::string(coder.name) + " of " + std::to_string(c.length) + " bytes");
            const Bytes header = Cat({{coder.tag}, lengthBytes});
            // For 0x80 bytes of contents the header is tag, 81, 80, so the total is 3 + 128 = 131.
            const CK_U32 total = static_cast<CK_U32>(header.size()) + c.length;

            // The variable's own address serves as a non-null marker, so a length-only call that
            // stored either null or a new buffer would show up.
            uint8_t* sentinel = reinterpret_cast<uint8_t*>(&sentinel);
            uint8_t* tlv = sentinel;
            CK_U32 size = 0;
            ASSERT_EQ(coder.encode(kAsn1LengthOnly, &tlv, &size, contents.data(), c.length), CKR_OK);
            EXPECT_EQ(size, total);
            EXPECT_EQ(tlv, sentinel) << "length-only allocates nothing";

            ASSERT_EQ(coder.encode(0, &tlv, &size, contents.data(), c.length), CKR_OK);
            const Bytes encoded = Take(tlv, size);
            // This has to stop the test on a mismatch, since the comparisons below walk through
            // encoded by the expected sizes and would run past a shorter result.
            ASSERT_EQ(encoded.size(), total);
            EXPECT_TRUE(std::equal(header.begin(), header.end(), encoded.begin()));
            EXPECT_TRUE(std::equal(contents.begin(), contents.end(), encoded.begin() + header.size()));

            // Read back from an exact-size copy; one byte less is refused.
            const HeapCopy copy(encoded);
            const uint8_t* inner = nullptr;
            CK_U32 innerLen = 0;
            CK_U32 tlvSize = 0;
            ASSERT_EQ(coder.decode(copy.data(), copy.size(), &inner, &innerLen, &tlvSize), CKR_OK);
            // The decoder hands back a pointer into its input, not a copy, so the contents are
            // valid only as long as that buffer.
            EXPECT_EQ(inner, copy.data() + header.size());
            EXPECT_EQ(innerLen, c.length);
            EXPECT_EQ(tlvSize, total);
            // With empty contents the byte dropped is the length byte itself, which leaves only
            // the tag.
            const HeapCopy shortCopy(encoded, encoded.size() - 1);
            EXPECT_EQ(coder.decode(shortCopy.data(), shortCopy.size(), &inner, &innerLen, &tlvSize),
                      CKR_FUNCTION_FAILED);
        }
    }
}

TEST(Asn1Coder, ContentsTooLongForTheFormsRefused)
{
    const uint8_t byte = 0;
    for (const Coder& coder : kCoders) {
        // 0x1000000 is the first length that needs four length bytes. 0xFFFFFFFF would also wrap a
        // 32-bit total to 0 as soon as one header byte was added.
        for (CK_U32 length : {0x1000000u, 0xFFFFFFFFu}) {
            for (uint8_t mode : {kAsn1LengthOnly, uint8_t{0}}) {
                SCOPED_TRACE(std::string(coder.name) + " mode " + std::to_string(mode));
                uint8_t* tlv = nullptr;
                // An arbitrary mark: finding it again shows that a refused call leaves the size
                // alone.
                CK_U32 size = 77;
                // The contents are never read: the length alone refuses them.
                EXPECT_EQ(coder.encode(mode, &tlv, &size, &byte, length), CKR_FUNCTION_FAILED);
                EXPECT_EQ(tlv, nullptr);
                EXPECT_EQ(size, 77u);
            }
        }
    }
}

TEST(Asn1Coder, IntegerContentsWrittenUnchanged)
{
    struct Case {
        const char* contents;
        const char* tlv;
    };
    const Case cases[] = {
        {"80", "02 01 80"},           // no sign byte before a set top bit
        {"00 01", "02 02 00 01"},     // no leading zero removed
        {"", "02 00"},                // empty contents
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tlv);
        const Bytes contents = Hex(c.contents);
        uint8_t* tlv = nullptr;
        CK_U32 size = 0;
        // Empty contents go in as a null pointer with length 0, which must be accepted. Null with
        // a length of 1 is refused in MissingArgumentsRefused.
        ASSERT_EQ(Asn1_EncodeInteger(0, &tlv, &size, contents.empty() ? nullptr : contents.data(),
                                     static_cast<CK_U32>(contents.size())),
                  CKR_OK);
        EXPECT_EQ(Take(tlv, size), Hex(c.tlv));
    }
}

TEST(Asn1Coder, NonShortestLongFormsRead)
{
    struct Case {
        const char* tlv;
        CK_U32 contentsLength;
    };
    // Each length here would fit in a single byte, which is the form the encoders write. The
    // decoders are more lenient and take leading zero length bytes too.
    const Case cases[] = {
        {"02 81 05 01 02 03 04 05", 5},
        {"02 82 00 05 01 02 03 04 05", 5},
        {"02 83 00 00 05 01 02 03 04 05", 5},
        {"04 81 00", 0},
        {"30 83 00 00 00", 0},
        {"04 82 00 03 41 42 43", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tlv);
        const Bytes bytes = Hex(c.tlv);
        const HeapCopy copy(bytes);
        const uint8_t* inner = nullptr;
        CK_U32 innerLen = 0;
        CK_U32 tlvSize = 0;
        ASSERT_EQ(DecoderFor(bytes[0])(copy.data(), copy.size(), &inner, &innerLen, &tlvSize), CKR_OK);
        EXPECT_EQ(innerLen, c.contentsLength);
        EXPECT_EQ(tlvSize, copy.size());
        // The contents end where the TLV ends, so their start is counted from the back: 02 82 00
        // 05 with five bytes after it has size 9, giving offset 4. With no contents, inner is one
        // past the last byte, not null.
        EXPECT_EQ(inner, copy.data() + copy.size() - c.contentsLength);
    }
}

TEST(Asn1Coder, MalformedTlvsRefused)
{
    struct Case {
        const char* tlv;
        // Picks the decoder to call, which in some cases differs on purpose from the first byte of
        // tlv.
        uint8_t decoderTag;
        const char* why;
    };
    std::vector<Case> cases = {
        {"02 80 00 00", kAsn1TagInteger, "indefinite length"},
        {"02 84 00 00 00 01 41", kAsn1TagInteger, "four length bytes"},
        {"04 03 41 42 43", kAsn1TagInteger, "OCTET STRING given to the INTEGER decoder"},
        {"02 01 00", kAsn1TagSequence, "INTEGER given to the SEQUENCE decoder"},
        {"30 00", kAsn1TagOctetString, "SEQUENCE given to the OCTET STRING decoder"},
        {"", kAsn1TagInteger, "no byte at all"},
        {"02", kAsn1TagInteger, "tag without length"},
        {"02 81", kAsn1TagInteger, "long form without its length byte"},
        {"02 82 01", kAsn1TagInteger, "long form with one of two length bytes"},
        {"02 83 01 00", kAsn1TagInteger, "long form with two of three length bytes"},
        {"02 05 01 02 03 04", kAsn1TagInteger, "contents one byte short"},
        {"04 81 80 00", kAsn1TagOctetString, "contents far short"},
        {"30 83 FF FF FF 00", kAsn1TagSequence, "largest length, nearly nothing behind it"},
    };
    // Every first length byte from 84 to FF, with bytes enough behind it.
    std::vector<std::string> longForms;
    for (int b = 0x84; b <= 0xFF; ++b) {
        char text[64];
        std::snprintf(text, sizeof text, "02 %02X 00 00 00 00 00 00 00 00", b);
        longForms.emplace_back(text);
    }
    // The cases keep bare pointers into these strings, so they are taken only once longForms has
    // stopped growing, as a reallocation could leave them dangling. For the same reason longForms
    // must outlive the loop below.
    for (const std::string& t : longForms) cases.push_back({t.c_str(), kAsn1TagInteger, "length byte 84..FF"});

    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.why) + ": " + c.tlv);
        const HeapCopy copy(Hex(c.tlv));
        // The outputs start with known values, so the checks after the call can tell that a
        // refusal wrote to none of them.
        const uint8_t* inner = nullptr;
        CK_U32 innerLen = 99;
        CK_U32 tlvSize = 99;
        EXPECT_EQ(DecoderFor(c.decoderTag)(copy.data(), copy.size(), &inner, &innerLen, &tlvSize),
                  CKR_FUNCTION_FAILED);
        EXPECT_EQ(inner, nullptr);
        EXPECT_EQ(innerLen, 99u);
        EXPECT_EQ(tlvSize, 99u);

        // A failed read leaves the reader where it was.
        ByteReader reader(copy.data(), copy.size());
        std::span<const uint8_t> contents;
        // Runs the same bytes through the reader-based function, where the position must not move
        // even if the tag matched and the fault came later, in the length or the contents.
        EXPECT_FALSE(Asn1_ReadTlv(&reader, c.decoderTag, &contents));
        EXPECT_EQ(reader.Remaining(), copy.size());
    }
}

TEST(Asn1Coder, MissingArgumentsRefused)
{
    // A well-formed INTEGER, so the null argument is the only reason left for each decode below to
    // fail. One argument is missing at a time.
    const Bytes tlv = Hex("02 01 05");
    const uint8_t* inner = nullptr;
    CK_U32 len = 0;
    CK_U32 size = 0;
    EXPECT_EQ(Asn1_DecodeInteger(nullptr, 3, &inner, &len, &size), CKR_FUNCTION_FAILED);
    EXPECT_EQ(Asn1_DecodeInteger(tlv.data(), 3, nullptr, &len, &size), CKR_FUNCTION_FAILED);
    EXPECT_EQ(Asn1_DecodeInteger(tlv.data(), 3, &inner, nullptr, &size), CKR_FUNCTION_FAILED);
    EXPECT_EQ(Asn1_DecodeInteger(tlv.data(), 3, &inner, &len, nullptr), CKR_FUNCTION_FAILED);

    uint8_t* out = nullptr;
    EXPECT_EQ(Asn1_EncodeInteger(0, nullptr, &size, tlv.data(), 1), CKR_FUNCTION_FAILED);
    EXPECT_EQ(Asn1_EncodeInteger(0, &out, nullptr, tlv.data(), 1), CKR_FUNCTION_FAILED);
    EXPECT_EQ(Asn1_EncodeInteger(0, &out, &size, nullptr, 1), CKR_FUNCTION_FAILED);
    // Covers both calls above that were given a valid out: neither may leave a buffer behind when
    // it fails.
    EXPECT_EQ(out, nullptr);
}

}  // namespace
