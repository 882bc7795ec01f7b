// The object entry points over a fresh simulated token: argument tests,
// where new objects go by session state, session-object handles, token
// objects, attribute values, changes, destruction and search.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "newpkcs11/source/object/obj_object.h"
#include "pklib/source/pklib_layout.h"
#include "pklib/source/pklib_new.h"
#include "pklib/source/pklib_objhandle.h"
#include "tests/attribute/test_attrs.h"
#include "tests/object/test_material.h"
#include "tests/token/token_fixture.h"

namespace {

// Runs the Cryptoki object calls against a simulated token and checks both the answer and what is
// left behind. Small builders make templates for data objects, certificates and RSA private keys,
// and the fixture's helpers create objects, read labels back and collect the results of a search.
// A test typically opens sessions, puts the slot in a login state, makes one change or one refused
// call, and then searches again to see which objects remain. Sessions of a slot share its login
// and see each other's session objects, so the order of opening, logging in and logging out
// decides what later calls may do.
constexpr CK_U32 kNone = CK_UNAVAILABLE_INFORMATION32;

// The value is built from the label, so a test knows its length without reading it: label "kept"
// gives "value of kept", 13 bytes.
Attrs DataObject(const std::string& label, bool token, bool isPrivate)
{
    return Attrs()
        .ULong(CKA_CLASS, CKO_DATA)
        .Bool(CKA_TOKEN, token)
        .Bool(CKA_PRIVATE, isPrivate)
        .Str(CKA_LABEL, label)
        .Str(CKA_VALUE, "value of " + label);
}

// No CKA_PRIVATE is given, and such a certificate counts as public: searches after a logout still
// find it. The subject has to be there, since a certificate template without one is refused with
// CKR_TEMPLATE_INCOMPLETE.
Attrs Certificate(const std::string& label, bool token)
{
    return Attrs()
        .ULong(CKA_CLASS, CKO_CERTIFICATE)
        .ULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .Bool(CKA_TOKEN, token)
        .Str(CKA_LABEL, label)
        .Bytes(CKA_SUBJECT, material::kCertificateSubject)
        .Bytes(CKA_ISSUER, material::kCertificateIssuer)
        .Bytes(CKA_SERIAL_NUMBER, material::kCertificateSerial)
        .Bytes(CKA_VALUE, material::kCertificateDer);
}

// No CKA_PRIVATE is given here either, but a private key is private without it: it disappears from
// searches at logout. CKA_SENSITIVE is what makes a read of the private exponent fail while the
// modulus stays readable.
Attrs RsaPrivate(const std::string& label, bool token)
{
    return Attrs()
        .ULong(CKA_CLASS, CKO_PRIVATE_KEY)
        .ULong(CKA_KEY_TYPE, CKK_RSA)
        .Bool(CKA_TOKEN, token)
        .Str(CKA_LABEL, label)
        .Bool(CKA_SENSITIVE, true)
        .Bytes(CKA_MODULUS, material::kModulus)
        .Bytes(CKA_PUBLIC_EXPONENT, material::kPublicExponent)
        .Bytes(CKA_PRIVATE_EXPONENT, material::kPrivateExponent)
        .Bytes(CKA_PRIME_1, material::kPrime1)
        .Bytes(CKA_PRIME_2, material::kPrime2)
        .Bytes(CKA_EXPONENT_1, material::kExponent1)
        .Bytes(CKA_EXPONENT_2, material::kExponent2)
        .Bytes(CKA_COEFFICIENT, material::kCoefficient);
}

class ObjectTest : public TokenTest {
protected:
    // Takes the template by value, so a temporary can be passed and its buffers live until the
    // entry point returns. The result is handed back unchecked, for tests that expect a refusal.
    CK_RV32 Create(CK_U32 session, Attrs attrs, CK_U32* handle)
    {
        return p11::C_CreateObject(session, attrs.Data(), attrs.Count(), handle);
    }
    // For objects a test needs as its starting point. A refusal is recorded but does not stop the
    // test, because a fatal assertion cannot be used in a function that returns a value; the
    // handle then stays 0 unless the call wrote one.
    CK_U32 MustCreate(CK_U32 session, Attrs attrs)
    {
        CK_U32 handle = 0;
        EXPECT_EQ(CKR_OK, Create(session, std::move(attrs), &handle));
        return handle;
    }
    // Every handle a search finds, collected in small steps.
    std::vector<CK_U32> Find(CK_U32 session, Attrs search = Attrs())
    {
        std::vector<CK_U32> all;
        EXPECT_EQ(CKR_OK, p11::C_FindObjectsInit(session, search.Data(), search.Count()));
        CK_U32 got = 0;
        // A batch smaller than the room ends the loop. With 8 objects the batches are 7 and 1;
        // with exactly 7 a second call returns 0 and ends it.
        do {
            CK_U32 room[7];
            EXPECT_EQ(CKR_OK, p11::C_FindObjects(session, room, 7, &got));
            all.insert(all.end(), room, room + got);
        } while (got == 7);
        // The search has to be closed here: while one is active on a session, another
        // C_FindObjectsInit and a login are both refused.
        EXPECT_EQ(CKR_OK, p11::C_FindObjectsFinal(session));
        return all;
    }
    // A failed read becomes text such as "rv 130" instead of a label, so a comparison with a label
    // fails and shows the code, and a test can also expect a certain error through the same
    // helper. The string is cut by the returned length, not by a terminating zero.
    std::string Label(CK_U32 session, CK_U32 object)
    {
        char buffer[128] = {};
        CK_ATTRIBUTE32 attr{CKA_LABEL, buffer, sizeof buffer};
        const CK_RV32 rv = p11::C_GetAttributeValue(session, object, &attr, 1);
        return rv == CKR_OK ? std::string(buffer, attr.ulValueLen) : "rv " + std::to_string(rv);
    }
    // A read-write session logged in as the user.
    CK_U32 UserSession()
    {
        const CK_U32 session = Open(true);
        EXPECT_EQ(CKR_OK, Login(session, CKU_USER, kUserPin));
        return session;
    }
};

TEST_F(ObjectTest, ArgumentTests)
{
    const CK_U32 s = Open(true);
    Attrs a = DataObject("x", false, false);
    CK_U32 h = 0;
    CK_U32 size = 0;
    CK_U32 got = 0;
    struct Case {
        const char* what;
        CK_RV32 rv;
    };
    // The calls run while the array is being initialised, in the order written; the loop only
    // compares the stored results. No object exists at 0x80000001 and no search is active, so
    // CKR_ARGUMENTS_BAD also shows that arguments are tested before the object handle or the
    // search state.
    const Case cases[] = {
        {"create, session 0", p11::C_CreateObject(0, a.Data(), a.Count(), &h)},
        {"create, NULL template with a count", p11::C_CreateObject(s, nullptr, 3, &h)},
        {"create, count 0", p11::C_CreateObject(s, a.Data(), 0, &h)},
        {"create, NULL handle", p11::C_CreateObject(s, a.Data(), a.Count(), nullptr)},
        {"copy, empty template", p11::C_CopyObject(s, 0x80000001, a.Data(), 0, &h)},
        {"copy, object 0", p11::C_CopyObject(s, 0, a.Data(), a.Count(), &h)},
        {"copy, NULL handle", p11::C_CopyObject(s, 0x80000001, a.Data(), a.Count(), nullptr)},
        {"destroy, object 0", p11::C_DestroyObject(s, 0)},
        {"size, NULL out", p11::C_GetObjectSize(s, 0x80000001, nullptr)},
        {"size, object 0", p11::C_GetObjectSize(s, 0, &size)},
        {"get, NULL template", p11::C_GetAttributeValue(s, 0x80000001, nullptr, 1)},
        {"get, count 0", p11::C_GetAttributeValue(s, 0x80000001, a.Data(), 0)},
        {"set, NULL template", p11::C_SetAttributeValue(s, 0x80000001, nullptr, 2)},
        {"find init, session 0", p11::C_FindObjectsInit(0, nullptr, 0)},
        {"find, NULL handles", p11::C_FindObjects(s, nullptr, 1, &got)},
        {"find, NULL count", p11::C_FindObjects(s, &h, 1, nullptr)},
        {"find final, session 0", p11::C_FindObjectsFinal(0)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CKR_ARGUMENTS_BAD, c.rv) << c.what;

    // Handles that name nothing.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, Create(0x0000FFFE, DataObject("x", false, false), &h));
    // The same handle as in the table, now with good arguments, gets as far as the lookup and
    // gives the handle error.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, p11::C_GetObjectSize(s, 0x80000001, &size));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, p11::C_DestroyObject(s, 0x8000FFFF));

    // Before initialisation: the early tests first, then 0x190.
    ASSERT_EQ(CKR_OK, p11::C_Finalize(nullptr));
    // Session 0 is refused even before the library's state is looked at.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_DestroyObject(0, 5));
    // A count of 0 is tested only after that state: the same kind of call gave CKR_ARGUMENTS_BAD
    // in the table, while the library was initialised.
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, p11::C_GetAttributeValue(s, 5, a.Data(), 0));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, p11::C_FindObjectsInit(s, nullptr, 0));
}

// Where a new object goes, by session state and the object's flags.
TEST_F(ObjectTest, CreationBySessionState)
{
    enum Who { kNobody, kUser, kSo };
    struct Case {
        const char* what;
        bool readWrite;
        Who login;
        bool isPrivate;
        bool token;
        CK_RV32 expected;
    };
    // The leading digit is the Cryptoki session state: 0 read-only public, 1 read-only user, 2
    // read-write public, 3 read-write user, 4 security officer. Where two refusals apply, the
    // missing login wins: a private token object in state 0 gives CKR_USER_NOT_LOGGED_IN, not
    // CKR_SESSION_READ_ONLY.
    const Case cases[] = {
        {"0: public session object", false, kNobody, false, false, CKR_OK},
        {"0: public token object", false, kNobody, false, true, CKR_SESSION_READ_ONLY},
        {"0: private session object", false, kNobody, true, false, CKR_USER_NOT_LOGGED_IN},
        {"0: private token object", false, kNobody, true, true, CKR_USER_NOT_LOGGED_IN},
        {"1: private session object", false, kUser, true, false, CKR_OK},
        {"1: public token object", false, kUser, false, true, CKR_SESSION_READ_ONLY},
        {"1: private token object", false, kUser, true, true, CKR_SESSION_READ_ONLY},
        {"2: public token object", true, kNobody, false, true, CKR_OK},
        {"2: private session object", true, kNobody, true, false, CKR_USER_NOT_LOGGED_IN},
        {"3: private token object", true, kUser, true, true, CKR_OK},
        {"3: private session object", true, kUser, true, false, CKR_OK},
        {"4: public token object", true, kSo, false, true, CKR_OK},
        {"4: private token object", true, kSo, true, true, CKR_USER_NOT_LOGGED_IN},
        {"4: private session object", true, kSo, true, false, CKR_USER_NOT_LOGGED_IN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Closing the slot's last session also ends the login, so each row starts logged out and
        // without session objects.
        ASSERT_EQ(CKR_OK, p11::C_CloseAllSessions(1));
        CK_U32 session = 0;
        if (c.login != kNobody) {
            const CK_U32 rw = Open(true);
            ASSERT_EQ(CKR_OK, Login(rw, c.login == kSo ? CKU_SO : CKU_USER, c.login == kSo ? kSoPin : kUserPin));
            // The login holds for the whole slot, so a read-only session opened after it is in
            // state 1 at once. No row asks for a read-only session with the security officer, a
            // combination Cryptoki does not allow.
            session = c.readWrite ? rw : Open(false);
        } else {
            session = Open(c.readWrite);
        }
        // Counting before and after keeps the check independent of what the token already holds.
        const size_t before = Find(session).size();
        CK_U32 handle = 0;
        EXPECT_EQ(c.expected, Create(session, DataObject(c.what, c.token, c.isPrivate), &handle));
        if (c.expected == CKR_OK) {
            EXPECT_EQ(!c.token, Handle_IsSessionObject(handle));
            EXPECT_EQ(c.what, Label(session, handle));
            EXPECT_EQ(before + 1, Find(session).size());
            // Closing the sessions would not remove a token object, so it is destroyed here and
            // does not carry over into the next row.
            EXPECT_EQ(CKR_OK, p11::C_DestroyObject(session, handle));
        } else {
            EXPECT_EQ(0u, handle);
            EXPECT_EQ(before, Find(session).size());  // nothing stored
        }
    }
}

TEST_F(ObjectTest, SessionObjectHandles)
{
    const CK_U32 s = Open(false);
    const CK_U32 first = MustCreate(s, DataObject("1", false, false));
    const CK_U32 second = MustCreate(s, DataObject("2", false, false));
    // Session object handles have the top bit set and count up from 1. These exact numbers hold
    // only if no session object was created earlier in the same count.
    EXPECT_EQ(0x80000001u, first);
    EXPECT_EQ(0x80000002u, second);
    // A session object may be destroyed in a read-only public session.
    EXPECT_EQ(CKR_OK, p11::C_DestroyObject(s, first));
    // The number of a destroyed object is not given out again: the third object gets 3, not the
    // free 1. That is why the old handle below still names nothing instead of reaching a newer
    // object.
    EXPECT_EQ(0x80000003u, MustCreate(s, DataObject("3", false, false)));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, p11::C_DestroyObject(s, first));
}

// Each session object has a handle of its own; any session of the slot may
// use it, and a destroy removes it from the session that holds it.
TEST_F(ObjectTest, SessionsNeverShareAHandle)
{
    const CK_U32 a = Open(true);
    const CK_U32 b = Open(true);
    const CK_U32 ofA = MustCreate(a, DataObject("A", false, false));
    const CK_U32 ofB = MustCreate(b, DataObject("B", false, false));
    EXPECT_NE(ofA, ofB);
    EXPECT_EQ("A", Label(b, ofA));
    EXPECT_EQ("B", Label(a, ofB));
    // Session by session in the order they were opened, so the object of the first session comes
    // first.
    EXPECT_EQ((std::vector<CK_U32>{ofA, ofB}), Find(b));

    // Destroyed through the session that did not create it; it must then be gone for its creator
    // as well.
    ASSERT_EQ(CKR_OK, p11::C_DestroyObject(b, ofA));
    EXPECT_EQ("rv " + std::to_string(CKR_OBJECT_HANDLE_INVALID), Label(a, ofA));
    EXPECT_EQ((std::vector<CK_U32>{ofB}), Find(a));

    // Closing a session destroys its objects and no other session's.
    const CK_U32 again = MustCreate(a, DataObject("A2", false, false));
    ASSERT_EQ(CKR_OK, p11::C_CloseSession(b));
    EXPECT_EQ((std::vector<CK_U32>{again}), Find(a));
}

class TwoSlotObjectTest : public ObjectTest {
protected:
    void SetUp() override
    {
        // The result is ignored: normally there is no such token, and one that was left behind
        // would make the create below fail.
        Sim("delete 2");
        ASSERT_EQ(0, Sim("create 2 --serial SN0002 --label Two"));
        ObjectTest::SetUp();
    }
    void TearDown() override
    {
        ObjectTest::TearDown();
        Sim("delete 2");
    }
};

// A handle of another slot names nothing here, whatever its kind.
TEST_F(TwoSlotObjectTest, HandleOfAnotherSlot)
{
    const CK_U32 one = UserSession();
    CK_U32 two = 0;
    ASSERT_EQ(CKR_OK, p11::C_OpenSession(2, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &two));
    ASSERT_EQ(CKR_OK, Login(two, CKU_USER, kUserPin));
    const CK_U32 sessionObject = MustCreate(two, DataObject("on two", false, false));
    const CK_U32 tokenObject = MustCreate(two, DataObject("on two's token", true, false));
    const CK_U32 mine = MustCreate(one, DataObject("on one", false, false));
    // Session objects of both slots are numbered from one count. If each slot counted for itself,
    // both handles could be equal, and a handle from slot 2 would reach this slot's own object.
    EXPECT_NE(mine, sessionObject);
    for (const CK_U32 handle : {sessionObject, tokenObject}) {
        SCOPED_TRACE(handle);
        CK_U32 size = 0;
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, p11::C_GetObjectSize(one, handle, &size));
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, p11::C_DestroyObject(one, handle));
        // Both labels begin with the six characters "on two", so one comparison serves both
        // handles; a missing object would read "rv 130" and fail.
        EXPECT_EQ("on two", Label(two, handle).substr(0, 6));  // still there
    }
    EXPECT_EQ((std::vector<CK_U32>{mine}), Find(one));
}

TEST_F(ObjectTest, TokenObjectLifecycle)
{
    const CK_U32 s = UserSession();
    const CK_U32 handle = MustCreate(s, DataObject("kept", true, false));
    ASSERT_FALSE(Handle_IsSessionObject(handle));
    EXPECT_EQ("kept", Label(s, handle));

    Attrs change = Attrs().Str(CKA_LABEL, "renamed");
    ASSERT_EQ(CKR_OK, p11::C_SetAttributeValue(s, handle, change.Data(), change.Count()));
    // The change is made in place: the handle from the creation still names the object.
    EXPECT_EQ("renamed", Label(s, handle));

    // The size counts each attribute's value and 16 bytes.
    CK_U32 size = 0;
    ASSERT_EQ(CKR_OK, p11::C_GetObjectSize(s, handle, &size));
    const std::string value = "value of kept";
    // Seven attributes give 112 bytes of overhead. The values are the class (4), two flags (1
    // each), the label "renamed" (7) and the value (13), then two attributes the template did not
    // name, one empty and one of a single byte. The sum is 139. The label counts at its new
    // length, so this has to follow the rename.
    const CK_U32 expected = 16 * 7 + 4 + 1 + 1 + 7 + static_cast<CK_U32>(value.size()) + 0 + 1;
    EXPECT_EQ(expected, size);

    // Another session sees it; after the destroy the handle names nothing.
    const CK_U32 other = Open(false);
    EXPECT_EQ("renamed", Label(other, handle));
    ASSERT_EQ(CKR_OK, p11::C_DestroyObject(s, handle));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, p11::C_GetObjectSize(s, handle, &size));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, p11::C_DestroyObject(s, handle));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, p11::C_SetAttributeValue(s, handle, change.Data(), change.Count()));
    EXPECT_TRUE(Find(s).empty());
}

TEST_F(ObjectTest, SensitiveValues)
{
    const CK_U32 s = UserSession();
    // Session keys and token keys are kept in different places, so the rule is checked for both.
    for (const bool token : {false, true}) {
        SCOPED_TRACE(token ? "token key" : "session key");
        const CK_U32 key = MustCreate(s, RsaPrivate(token ? "tokenRSAKey1" : "sessionRSAKey1", token));
        uint8_t modulus[256];
        // The first byte is a marker: if it still reads 0xEE after the call, nothing was written
        // to the buffer of the refused attribute.
        uint8_t exponent[256] = {0xEE};
        // The refused attribute comes first on purpose. The modulus after it must still be filled
        // in, which shows that the call goes through the whole template and reports the error at
        // the end.
        CK_ATTRIBUTE32 attrs[] = {
            {CKA_PRIVATE_EXPONENT, exponent, sizeof exponent},
            {CKA_MODULUS, modulus, sizeof modulus},
        };
        EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, p11::C_GetAttributeValue(s, key, attrs, 2));
        // A refused attribute reports this special length, so a caller can tell which entries of
        // the template failed.
        EXPECT_EQ(kNone, attrs[0].ulValueLen);
        EXPECT_EQ(0xEE, exponent[0]);
        EXPECT_EQ(material::kModulus.size(), attrs[1].ulValueLen);
        EXPECT_TRUE(std::equal(material::kModulus.begin(), material::kModulus.end(), modulus));
    }
}

// A copy may not turn a private key into a public object that any session
// could read.
TEST_F(ObjectTest, CopiedPrivateKeyStaysPrivate)
{
    const CK_U32 s = UserSession();
    const CK_U32 key = MustCreate(s, RsaPrivate("keyRSAKey1", false));
    Attrs makePublic = Attrs().Bool(CKA_PRIVATE, false);
    CK_U32 copy = 0;
    EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT,
              p11::C_CopyObject(s, key, makePublic.Data(), makePublic.Count(), &copy));
    EXPECT_EQ(0u, copy);
    EXPECT_EQ((std::vector<CK_U32>{key}), Find(s));

    // A copy template names only what differs; the rest comes from the source object, whose own
    // label stays as it was.
    Attrs relabel = Attrs().Str(CKA_LABEL, "copyRSAKey1");
    ASSERT_EQ(CKR_OK, p11::C_CopyObject(s, key, relabel.Data(), relabel.Count(), &copy));
    EXPECT_EQ("copyRSAKey1", Label(s, copy));
    EXPECT_EQ("keyRSAKey1", Label(s, key));

    // A public session sees neither, and cannot copy what it cannot see.
    ASSERT_EQ(CKR_OK, p11::C_Logout(s));
    EXPECT_TRUE(Find(s).empty());  // private session objects went with the logout
    const CK_U32 data = MustCreate(s, DataObject("public", false, false));
    // A copy may also move an object from the session to the token. After the logout the session
    // is read-write public, which is enough for a public token object.
    Attrs toToken = Attrs().Bool(CKA_TOKEN, true);
    ASSERT_EQ(CKR_OK, p11::C_CopyObject(s, data, toToken.Data(), toToken.Count(), &copy));
    EXPECT_FALSE(Handle_IsSessionObject(copy));
    EXPECT_EQ("public", Label(s, copy));
}

TEST_F(ObjectTest, ChangesAndDestroysBySessionState)
{
    const CK_U32 rw = UserSession();
    const CK_U32 publicToken = MustCreate(rw, DataObject("public token", true, false));
    const CK_U32 privateToken = MustCreate(rw, DataObject("private token", true, true));
    Attrs fixed = DataObject("fixed", false, false).Bool(CKA_MODIFIABLE, false);
    const CK_U32 unmodifiable = MustCreate(rw, fixed);
    // Opened after the login, so it shares it. Being read-only, it may change session objects but
    // no token objects.
    const CK_U32 ro = Open(false);  // state 1
    const CK_U32 sessionObject = MustCreate(ro, DataObject("session", false, false));

    Attrs change = Attrs().Str(CKA_LABEL, "changed");
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, p11::C_SetAttributeValue(rw, unmodifiable, change.Data(), change.Count()));
    EXPECT_EQ(CKR_SESSION_READ_ONLY, p11::C_SetAttributeValue(ro, publicToken, change.Data(), change.Count()));
    EXPECT_EQ(CKR_OK, p11::C_SetAttributeValue(ro, sessionObject, change.Data(), change.Count()));
    Attrs classChange = Attrs().ULong(CKA_CLASS, CKO_CERTIFICATE);
    // The class is fixed once an object exists, even for a session that may change the object's
    // label.
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY,
              p11::C_SetAttributeValue(rw, publicToken, classChange.Data(), classChange.Count()));
    EXPECT_EQ("public token", Label(rw, publicToken));

    EXPECT_EQ(CKR_SESSION_READ_ONLY, p11::C_DestroyObject(ro, publicToken));
    // For the private token object this read-only session gets the login error, not the read-only
    // error that the public one gives.
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, p11::C_DestroyObject(ro, privateToken));
    // Two token objects and one session object from each of the two sessions: none of the refused
    // calls removed anything.
    EXPECT_EQ(4u, Find(rw).size());

    // Without login the private token object is out of reach.
    ASSERT_EQ(CKR_OK, p11::C_Logout(rw));
    CK_U32 size = 0;
    // The handle is still known after the logout, so the answer is the missing login and not an
    // invalid handle.
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, p11::C_GetObjectSize(rw, privateToken, &size));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, p11::C_DestroyObject(rw, privateToken));
    EXPECT_EQ(CKR_OK, p11::C_DestroyObject(rw, publicToken));
}

// Without login a search finds public objects only; the session objects of
// every session of the slot come first, then the token's.
TEST_F(ObjectTest, SearchWithAndWithoutLogin)
{
    const CK_U32 s = UserSession();
    const CK_U32 other = Open(true);
    const CK_U32 publicToken = MustCreate(s, DataObject("pt", true, false));
    const CK_U32 privateToken = MustCreate(s, DataObject("vt", true, true));
    const CK_U32 publicSession = MustCreate(other, DataObject("ps", false, false));
    const CK_U32 privateSession = MustCreate(s, DataObject("vs", false, true));
    const CK_U32 cert = MustCreate(s, Certificate("meCert1", true));

    // Session objects are ordered by session, not by age: the one of the first session leads
    // although the other was created earlier. Among the token objects the certificate comes before
    // the data objects, although it was created last.
    EXPECT_EQ((std::vector<CK_U32>{privateSession, publicSession, cert, publicToken, privateToken}), Find(s));
    EXPECT_EQ((std::vector<CK_U32>{privateToken}), Find(other, Attrs().Str(CKA_LABEL, "vt")));
    EXPECT_EQ((std::vector<CK_U32>{cert}), Find(s, Attrs().ULong(CKA_CLASS, CKO_CERTIFICATE)));
    EXPECT_EQ((std::vector<CK_U32>{cert}),
              Find(s, Attrs().Bytes(CKA_SERIAL_NUMBER, material::kCertificateSerial)));
    EXPECT_TRUE(Find(s, Attrs().Str(CKA_LABEL, "nothing")).empty());
    // An entry that can match nothing: a value claimed without bytes.
    EXPECT_TRUE(Find(s, Attrs().NullWithLength(CKA_LABEL, 2)).empty());

    ASSERT_EQ(CKR_OK, p11::C_Logout(s));
    // The logout was made on one session, yet the other one no longer sees private objects either.
    EXPECT_EQ((std::vector<CK_U32>{publicSession, cert, publicToken}), Find(other));
    EXPECT_TRUE(Find(s, Attrs().Str(CKA_LABEL, "vt")).empty());
}

TEST_F(ObjectTest, SearchState)
{
    const CK_U32 s = Open(true);
    for (const char* label : {"a", "b", "c"})
        MustCreate(s, DataObject(label, false, false));
    ASSERT_EQ(CKR_OK, p11::C_FindObjectsInit(s, nullptr, 0));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, p11::C_FindObjectsInit(s, nullptr, 0));
    EXPECT_EQ(CKR_FUNCTION_FAILED, Login(s, CKU_USER, kUserPin));  // not while a search runs
    MustCreate(s, DataObject("late", false, false));  // not in this search
    CK_U32 found[4] = {};
    // Starts at a value no call here returns, so the 0 below must have been written by the call.
    CK_U32 got = 9;
    // Room for no handles is allowed and uses up none of the results.
    EXPECT_EQ(CKR_OK, p11::C_FindObjects(s, found, 0, &got));
    EXPECT_EQ(0u, got);
    // Three results in steps of two give 2, then 1. After that a finished search keeps answering
    // CKR_OK with 0 until it is closed. The total of 3 also shows that the results were fixed when
    // the search began, without "late".
    for (const CK_U32 expected : {2u, 1u, 0u, 0u}) {
        ASSERT_EQ(CKR_OK, p11::C_FindObjects(s, found, 2, &got));
        EXPECT_EQ(expected, got);
    }
    EXPECT_EQ(CKR_OK, p11::C_FindObjectsFinal(s));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, p11::C_FindObjects(s, found, 2, &got));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, p11::C_FindObjectsFinal(s));
    EXPECT_EQ(4u, Find(s).size());
}

// More objects than one of the token's tables holds: the search asks for
// as many handles as there are.
TEST_F(ObjectTest, SearchOverManyTokenObjects)
{
    const CK_U32 s = UserSession();
    constexpr int kData = 200;
    constexpr int kCerts = 60;
    // Even numbers are private, so 100 of the 200 data objects disappear at logout.
    for (int i = 0; i < kData; ++i)
        MustCreate(s, DataObject("data " + std::to_string(i), true, i % 2 == 0));
    for (int i = 0; i < kCerts; ++i) {
        const std::string label = std::string("c").append(std::to_string(i)).append("Cert1");
        MustCreate(s, Certificate(label, true));
    }
    // 260 objects are collected in 38 steps: 37 full ones of 7 and a last one with a single
    // handle.
    const std::vector<CK_U32> all = Find(s);
    EXPECT_EQ(static_cast<size_t>(kData + kCerts), all.size());
    std::vector<CK_U32> unique = all;
    std::sort(unique.begin(), unique.end());
    // After sorting, equal handles would be neighbours; std::unique returns the end only if there
    // are none.
    EXPECT_EQ(unique.end(), std::unique(unique.begin(), unique.end()));
    EXPECT_EQ(static_cast<size_t>(kCerts), Find(s, Attrs().ULong(CKA_CLASS, CKO_CERTIFICATE)).size());
    ASSERT_EQ(CKR_OK, p11::C_Logout(s));
    // 100 public data objects and 60 certificates remain, 160 in all.
    EXPECT_EQ(static_cast<size_t>(kData / 2 + kCerts), Find(s).size());
}

// Refused input changes nothing: no object appears and none is changed.
TEST_F(ObjectTest, BadInputChangesNothing)
{
    const CK_U32 s = UserSession();
    const CK_U32 token = MustCreate(s, DataObject("kept", true, false));
    const CK_U32 session = MustCreate(s, DataObject("kept too", false, false));
    struct Case {
        const char* what;
        Attrs attrs;
        CK_RV32 expected;
    };
    // Where a row names the token flag properly it asks for a token object, so an object stored
    // before the refusal would still be found by the search at the end.
    Case creates[] = {
        {"unknown type", DataObject("x", true, false).Bytes(0x133, {1}), CKR_ATTRIBUTE_TYPE_INVALID},
        {"boolean of four bytes", DataObject("x", true, false).Zeros(CKA_TOKEN, 4), CKR_ATTRIBUTE_VALUE_INVALID},
        {"class of two bytes", Attrs().Zeros(CKA_CLASS, 2).Bool(CKA_TOKEN, true), CKR_ATTRIBUTE_VALUE_INVALID},
        {"NULL value with a length", DataObject("x", true, false).NullWithLength(CKA_VALUE, 16),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"no class", Attrs().Bool(CKA_TOKEN, true), CKR_TEMPLATE_INCOMPLETE},
        {"certificate without subject",
         Attrs().ULong(CKA_CLASS, CKO_CERTIFICATE).ULong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true),
         CKR_TEMPLATE_INCOMPLETE},
        // Longer than a token object's stored list may be.
        {"too large for the token", DataObject("x", true, false).Fill(CKA_VALUE, kTokenObjectListMax, 1),
         CKR_DEVICE_MEMORY},
    };
    for (Case& c : creates) {
        SCOPED_TRACE(c.what);
        CK_U32 handle = 0;
        EXPECT_EQ(c.expected, Create(s, c.attrs, &handle));
        EXPECT_EQ(0u, handle);
    }
    // Each template starts with a valid new label and has the bad entry second. If entries were
    // applied one at a time, the label would already read "x" when the error is found; the label
    // checks below rule that out.
    Case sets[] = {
        {"unknown type", Attrs().Str(CKA_LABEL, "x").Bytes(0x133, {1}), CKR_ATTRIBUTE_TYPE_INVALID},
        {"NULL value with a length", Attrs().Str(CKA_LABEL, "x").NullWithLength(CKA_VALUE, 3),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"token flag", Attrs().Str(CKA_LABEL, "x").Bool(CKA_TOKEN, false), CKR_ATTRIBUTE_READ_ONLY},
        {"attribute data objects lack", Attrs().Str(CKA_LABEL, "x").Bytes(CKA_ID, {1}), CKR_TEMPLATE_INCONSISTENT},
    };
    for (Case& c : sets) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, p11::C_SetAttributeValue(s, token, c.attrs.Data(), c.attrs.Count()));
        // Token and session objects must give the same error for the same template.
        EXPECT_EQ(c.expected, p11::C_SetAttributeValue(s, session, c.attrs.Data(), c.attrs.Count()));
    }
    EXPECT_EQ((std::vector<CK_U32>{session, token}), Find(s));
    EXPECT_EQ("kept", Label(s, token));
    EXPECT_EQ("kept too", Label(s, session));

    // The same size as a session object is fine.
    CK_U32 big = 0;
    EXPECT_EQ(CKR_OK, Create(s, DataObject("big", false, false).Fill(CKA_VALUE, kTokenObjectListMax, 1), &big));
}

TEST_F(ObjectTest, ChangedTokenObjectStaysWithinTheLimit)
{
    const CK_U32 s = UserSession();
    const CK_U32 token = MustCreate(s, DataObject("small", true, false));
    // The value alone is within the limit, but the limit is for the whole stored list. With 8
    // bytes of type and length for each record, the value's own 8 and the class record's 12
    // already bring it to 4 bytes over.
    Attrs grow = Attrs().Fill(CKA_VALUE, kTokenObjectListMax - 16, 1);
    EXPECT_EQ(CKR_DEVICE_MEMORY, p11::C_SetAttributeValue(s, token, grow.Data(), grow.Count()));
    char value[64] = {};
    CK_ATTRIBUTE32 attr{CKA_VALUE, value, sizeof value};
    ASSERT_EQ(CKR_OK, p11::C_GetAttributeValue(s, token, &attr, 1));
    EXPECT_EQ("value of small", std::string(value, attr.ulValueLen));
}

// A list read from the token that is not well formed: the object cannot be
// used, and a search leaves it out; one never written is no object.
TEST_F(ObjectTest, MalformedListFromTheToken)
{
    const CK_U32 s = UserSession();
    const CK_U32 good = MustCreate(s, DataObject("good", true, false));
    // A public data object whose file is then overwritten behind the
    // library's back, as another program or a damaged token could leave it.
    const auto putRawList = [&](const std::vector<uint8_t>& list, uint32_t* handle) {
        *handle = MustCreate(s, DataObject("to be damaged", true, false));
        // Finds the object's file by its handle, then deletes it and writes the raw list under the
        // same name, so the handle now leads to the altered content. Failures come back as 1
        // because a fatal assertion cannot be used in a lambda that returns a value.
        char name[kPklibObjectNameMax + 1] = {};
        uint64_t app = 0;
        if (LookupFileObject(0, *handle, name, nullptr) != 0 || GetAppHandle(1, &app) != 0)
            return 1u;
        if (Dev_DeleteFile(app, name) != 0)
            return 1u;
        return CreateAppFile(app, name, list, FileAccess::kPublic);
    };
    struct Case {
        // A list is a row of records: type and length, four bytes each with the low byte first,
        // then the value. In the first case the second record claims 9 bytes and only one follows.
        // In the second, 8 + 0xFFFFFFFC wraps to 4 in 32 bits, so a bounds check done by such an
        // addition would let it pass.
        std::vector<uint8_t> list;
        CK_RV rv;  // what using it gives
    } cases[] = {
        // Damaged: the token holds something, but no list; it stays until
        // destroyed.
        {{0x00, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0x03, 0, 0, 0, 9, 0, 0, 0, 'a'}, CKR_DEVICE_ERROR},  // label runs past the end
        {{0x00, 0, 0, 0, 0xFC, 0xFF, 0xFF, 0xFF, 0}, CKR_DEVICE_ERROR},  // wrapping length
        {{0x00, 0, 0, 0, 0, 0, 0, 0, 0x03, 0, 0, 0, 1, 0, 0, 0, 'a'}, CKR_DEVICE_ERROR},  // an empty class
        // A file created and never written (all zero) holds nothing: it is
        // no object and goes at once.
        {{0x00, 0, 0}, CKR_OBJECT_HANDLE_INVALID},
        {std::vector<uint8_t>(24, 0), CKR_OBJECT_HANDLE_INVALID},
    };
    for (const Case& c : cases) {
        uint32_t bad = 0;
        ASSERT_EQ(0u, putRawList(c.list, &bad));
        CK_U32 size = 0;
        EXPECT_EQ(c.rv, p11::C_GetObjectSize(s, bad, &size));
        Attrs change = Attrs().Str(CKA_LABEL, "x");
        EXPECT_EQ(c.rv, p11::C_SetAttributeValue(s, bad, change.Data(), change.Count()));
        // One unreadable object must not make the whole search fail or hide the good object.
        EXPECT_EQ((std::vector<CK_U32>{good}), Find(s));
        // The destroy is also needed for the next row, which again expects to find only the good
        // object.
        if (c.rv == CKR_DEVICE_ERROR) {
            EXPECT_EQ(CKR_OK, p11::C_DestroyObject(s, bad)) << "a damaged object can still go";
        } else {
            EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, p11::C_DestroyObject(s, bad));
        }
    }
}

}  // namespace
