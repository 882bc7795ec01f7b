// The mechanism and template traces, read back from this process's private
// ring: texts, levels, and no value of an attribute that can hold key material.
#include "logger/source/TraceReader.h"
#include "logger/source/WinLogger.h"
#include "newpkcs11/global_func.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Lines = std::vector<std::pair<uint32_t, std::string>>;

// Reads back what the trace functions wrote to the ring of this process. SetUp opens the existing
// ring and throws away what is in it, the test then calls a trace function, and Read returns the
// new records as pairs of level and text. Whole lists are compared, so an extra line, such as a
// leaked value, fails the test as surely as a missing one.
class TraceFixture : public testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so no test reads a ring that did
        // not open.
        if (m_reader.Open(CTraceReader::OpenMode::Existing) != 0)
            GTEST_SKIP() << "no private trace ring";
        std::vector<LogRecord> old;
        m_reader.Drain(old);
    }
    // Draining consumes the records: a second call would return just what was logged in between.
    Lines Read()
    {
        std::vector<LogRecord> records;
        m_reader.Drain(records);
        Lines lines;
        for (const LogRecord& r : records)
            lines.emplace_back(r.level, r.text);
        return lines;
    }
    CTraceReader m_reader{GlobalLoggerRingNames()};
};

TEST_F(TraceFixture, TemplateDumpLeavesOutKeyMaterial)
{
    uint8_t label[] = {'a', 'b', 'c'};
    uint8_t secret[] = {0xDE, 0xAD, 0xBE, 0xEF};
    uint8_t exponent[] = {0xCA, 0xFE};
    uint8_t modulus[] = {0x01, 0x02};
    // Values are left out by attribute type. Every type from 0x80000000 up shows its length alone,
    // while 0x7FFFFFFF, one below, is dumped. The skipped entry keeps its place in the numbering,
    // so the output goes from 4 to 6 and the count stays 9.
    CK_ATTRIBUTE32 tmpl[] = {
        {CKA_LABEL, label, 3},
        {CKA_VALUE, secret, 4},
        {CKA_PRIVATE_EXPONENT, exponent, 2},
        {CKA_COEFFICIENT, exponent, 2},
        {CKA_MODULUS, modulus, 2},
        {CKA_ID, nullptr, CK_UNAVAILABLE_INFORMATION32},  // skipped
        {CKA_VENDOR_DEFINED, secret, 4},                   // contents unknown: length only
        {0xFFFFFFFFu - 1, secret, 4},
        {CKA_VENDOR_DEFINED - 1, modulus, 2},             // not vendor-defined
    };
    P11_TraceTemplate(tmpl, 9);
    // A null template writes nothing whatever its count, but a real one with count 0 still writes
    // the begin and end lines.
    P11_TraceTemplate(nullptr, 3);  // nothing
    P11_TraceTemplate(tmpl, 0);
    const Lines expected = {
        {2, "------pTemplate begin, Count: 9-------"},
        {2, "Number: 0, attr type: 0x00000003, attr Len: 3"},
        {2, "616263"},
        {2, "Number: 1, attr type: 0x00000011, attr Len: 4"},
        {2, "Number: 2, attr type: 0x00000123, attr Len: 2"},
        {2, "Number: 3, attr type: 0x00000128, attr Len: 2"},
        {2, "Number: 4, attr type: 0x00000120, attr Len: 2"},
        {2, "0102"},
        {2, "Number: 6, attr type: 0x80000000, attr Len: 4"},
        {2, "Number: 7, attr type: 0xFFFFFFFE, attr Len: 4"},
        {2, "Number: 8, attr type: 0x7FFFFFFF, attr Len: 2"},
        {2, "0102"},
        {2, "----------pTemplate end----------"},
        {2, "------pTemplate begin, Count: 0-------"},
        {2, "----------pTemplate end----------"},
    };
    EXPECT_EQ(Read(), expected);
}

TEST_F(TraceFixture, MechanismTrace)
{
    uint8_t param[] = {0x0A, 0x1B};
    CK_MECHANISM32 withParam{CKM_SHA1_RSA_PKCS, param, 2};
    CK_MECHANISM32 without{CKM_RSA_PKCS, nullptr, 0};
    P11_TraceMechanism("C_SignInit()", &withParam);
    // A missing function name is printed as NULL, and an empty parameter gives no hex line.
    P11_TraceMechanism(nullptr, &without);
    P11_TraceMechanism("C_SignInit()", nullptr);  // nothing
    const Lines expected = {
        {1, "C_SignInit(), mechanism: 6, pMechanism->ulParameterLen: 2"},
        {1, "0A1B"},
        {1, "NULL, mechanism: 1, pMechanism->ulParameterLen: 0"},
    };
    EXPECT_EQ(Read(), expected);
}

}  // namespace
