// Result-code conversion: one table over every class of code.
#include "newpkcs11/source/misc/misc_result.h"
#include "newpkcs11/source/session/sess_session.h"

#include <gtest/gtest.h>

namespace {

// Two table tests pin down which result codes callers get to see. The first looks at the return
// value of ConvertCryptLibErr alone; the second also watches deviceError in the session, which
// P11_ConvertPinError writes for some codes. Rows sit on the edges of ranges, so a changed bound
// shows up as one failing row, named in hex by the trace.
struct ConvertCase {
    CK_U32 code;
    CK_RV32 expected;
};

TEST(ConvertCryptLibErr, MapsEveryClassOfCode)
{
    // The PIN status words come through raw because P11_ConvertPinError, tested below, takes these
    // same values.
    const ConvertCase cases[] = {
        {0, CKR_OK},
        {CKR_BUFFER_TOO_SMALL, CKR_BUFFER_TOO_SMALL},  // a CK_RV passes
        {0x7FFFFFFFu, 0x7FFFFFFFu},                    // bit 31 clear passes
        {0x80C16983u, 0x80C16983u},                    // PIN blocked passes
        {0x80C163C0u, 0x80C163C0u},                    // wrong PIN, tries left, pass
        {0x80C163C3u, 0x80C163C3u},
        {0x80C163CFu, 0x80C163CFu},
        {0x80C163D0u, CKR_FUNCTION_FAILED},            // just past the PIN range
        {0xC0450001u, CKR_CRYPTOKI_NOT_INITIALIZED},
        {0xC0450003u, CKR_TOKEN_NOT_RECOGNIZED},
        {0xC0450004u, CKR_SESSION_HANDLE_INVALID},
        {0xC0450008u, CKR_MECHANISM_PARAM_INVALID},
        {0xC0450009u, CKR_SLOT_ID_INVALID},
        {0xC0450010u, 0x80601C00u},
        {0xC0450012u, CKR_BUFFER_TOO_SMALL},
        {0xC0450033u, CKR_DEVICE_MEMORY},
        {0x80C16982u, CKR_KEY_NEEDED},
        {0x80C16A84u, CKR_DEVICE_MEMORY},
        {0xC0450005u, CKR_FUNCTION_FAILED},            // unmapped device code
        {0x80600D02u, CKR_FUNCTION_FAILED},            // the library's own codes
        {0x80600D21u, CKR_FUNCTION_FAILED},
        {0x80090005u, CKR_FUNCTION_FAILED},            // cipher codes
        {0xFFFFFFFFu, CKR_FUNCTION_FAILED},            // -1
    };
    for (const ConvertCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        EXPECT_EQ(ConvertCryptLibErr(c.code), c.expected);
    }
}

// The value 0x11 in the last column means that the call must leave deviceError as it was.
struct PinCase {
    CK_U32 code;
    CK_RV32 expected;
    CK_U32 deviceErrorAfter;  // starting from 0x11
};

TEST(ConvertPinError, MapsStatusWordsAndRecordsTriesLeft)
{
    const PinCase cases[] = {
        {0x80C16983u, CKR_PIN_LOCKED, 0x11},     // blocked
        {0x80C163C0u, CKR_PIN_LOCKED, 0x11},     // no tries left
        {0x80C163C1u, CKR_PIN_INCORRECT, 0x80C163C1u},
        {0x80C163C3u, CKR_PIN_INCORRECT, 0x80C163C3u},
        {0x80C163CFu, CKR_PIN_INCORRECT, 0x80C163CFu},
        {CKR_OK, CKR_OK, 0x11},
        {CKR_FUNCTION_FAILED, CKR_FUNCTION_FAILED, 0x11},
        {0xC0450009u, 0xC0450009u, 0x11},        // anything else unchanged
    };
    for (const PinCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        // A new record for each row keeps a code recorded by one row from hiding a missing write
        // in the next.
        SessionRecord session;
        session.deviceError = 0x11;
        EXPECT_EQ(P11_ConvertPinError(&session, c.code), c.expected);
        EXPECT_EQ(session.deviceError, c.deviceErrorAfter);
        // The session is optional: without one the returned code is the same, even in the rows
        // that would record something.
        EXPECT_EQ(P11_ConvertPinError(nullptr, c.code), c.expected);
    }
}

}  // namespace
