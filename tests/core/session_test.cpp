// Session handles, their allocation and the session-state rules, on the slot
// table alone (no device involved).
#include "newpkcs11/source/session/sess_slot.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace {

// Runs the session functions on the global slot table, which all tests here share. SetUp numbers
// the slots and TearDown empties every entry, so a test starts with no sessions; some tests call
// TearDown themselves to begin again halfway. The helpers put sessions in with chosen numbers,
// which lets a test build a gap or a full table before asking for the next number or looking up a
// handle.
class SlotFixture : public testing::Test {
protected:
    void SetUp() override
    {
        // Slot IDs start at 1 while indexes start at 0, so index 2 has ID 3, as the lookup test
        // expects.
        for (CK_U32 i = 0; i < kSlotCount; ++i)
            g_slotTable[i].slotId = i + 1;
    }
    void TearDown() override
    {
        for (SlotEntry& e : g_slotTable)
            P11_ClearSlotEntry(&e);
    }

    // Opens sessions with the given numbers on slot index 0, in that order.
    static void OpenNumbers(std::initializer_list<CK_U32> numbers, CK_U32 state = kStateRwPublic)
    {
        for (CK_U32 n : numbers)
            AddSession(0, n, state);
    }
    // The handle carries the slot index in its high half and the session number in its low half:
    // index 2 and number 1 give 0x00020001.
    static void AddSession(CK_U32 index, CK_U32 number, CK_U32 state)
    {
        SessionPtr s(new SessionRecord());
        s->handle = Session_MakeHandle(index, number);
        s->state = state;
        s->slot = &g_slotTable[index];
        // The slot takes over ownership of the record. A failed ASSERT here leaves this helper
        // only, and the calling test goes on.
        ASSERT_EQ(Slot_AddSession(&g_slotTable[index], std::move(s)), CKR_OK);
    }
    // No session is opened with the returned number; a test that wants it taken adds it itself.
    static CK_U32 Next()
    {
        CK_U32 n = 0;
        EXPECT_EQ(Slot_AllocateSessionHandle(&g_slotTable[0], &n), CKR_OK);
        return n;
    }
};

TEST_F(SlotFixture, NumbersGoUpAndFreedOnesReturnOnlyAtTheTop)
{
    EXPECT_EQ(Next(), 1u);
    OpenNumbers({1, 2, 3});
    // The highest open number stays 3 after this, so the next one is 4 although 2 is free.
    Slot_CloseSession(&g_slotTable[0], Session_MakeHandle(0, 2));
    EXPECT_EQ(Next(), 4u);  // not 2
}

TEST_F(SlotFixture, AtTheTopTheFirstGapThenAnyFreeNumber)
{
    // With the top number in use there is nothing higher to hand out, so the search starts at the
    // lowest open number: 3 and 4 are taken, 5 is free.
    OpenNumbers({3, 4, 6, kSessionNumberMax});
    EXPECT_EQ(Next(), 5u);  // first gap above the lowest open number
    // Emptying the table also sets the slot IDs to 0, which does no harm here because the helpers
    // go by index.
    TearDown();
    OpenNumbers({5, 6, kSessionNumberMax - 1, kSessionNumberMax});
    EXPECT_EQ(Next(), 7u);
    TearDown();
    // No gap above the lowest: numbers below it are free and are used.
    for (CK_U32 n = 10; n <= kSessionNumberMax; ++n)
        AddSession(0, n, kStateRwPublic);
    EXPECT_EQ(Next(), 1u);
}

TEST_F(SlotFixture, AllNumbersTakenGivesSessionCount)
{
    for (CK_U32 n = 1; n <= kSessionNumberMax; ++n)
        AddSession(0, n, kStateRwPublic);
    CK_U32 n = 0;
    EXPECT_EQ(Slot_AllocateSessionHandle(&g_slotTable[0], &n), CKR_SESSION_COUNT);
    // One closed session is enough to allocate again: 777 is now the one free number, so it must
    // be the answer.
    Slot_CloseSession(&g_slotTable[0], Session_MakeHandle(0, 777));
    EXPECT_EQ(Next(), 777u);
}

TEST_F(SlotFixture, HandleLookupRefusesMalformedAndUnknownHandles)
{
    AddSession(2, 1, kStateRoPublic);
    SlotEntry* entry = nullptr;
    CK_U32 slotId = 0;
    SessionRecord* session = nullptr;
    // All four outputs are checked on success: the entry and the ID belong to the slot, the record
    // to the session.
    EXPECT_EQ(Session_FromHandle(0x00020001u, &entry, &slotId, &session), CKR_OK);
    EXPECT_EQ(entry, &g_slotTable[2]);
    EXPECT_EQ(slotId, 3u);
    EXPECT_EQ(session->handle, 0x00020001u);

    const CK_U32 bad[] = {
        0,            // number 0
        0x00020000u,  // number 0 on a real slot
        0x00200001u,  // slot index 32
        0xFFFF0001u,  // slot index far out
        0x00020002u,  // well-formed, not open
        0x00010001u,  // another slot's number
    };
    for (CK_U32 h : bad) {
        SCOPED_TRACE(testing::Message() << std::hex << h);
        // Null outputs are allowed, so a caller can use the lookup just to test a handle.
        EXPECT_EQ(Session_FromHandle(h, nullptr, nullptr, nullptr), CKR_SESSION_HANDLE_INVALID);
    }
}

struct StateCase {
    const char* what;
    CK_U32 before;
    CK_U32 userType;
    bool login;
    CK_U32 after;
};

// The states are set without judging the request: an SO login turns even a read-only public
// session into a read/write SO one, and an SO logout leaves read/write public whatever was there
// before. A user login does not touch an SO session.
TEST_F(SlotFixture, StateMatrix)
{
    const StateCase cases[] = {
        {"user login, R/O public", kStateRoPublic, CKU_USER, true, kStateRoUser},
        {"user login, R/W public", kStateRwPublic, CKU_USER, true, kStateRwUser},
        {"user login keeps SO", kStateRwSo, CKU_USER, true, kStateRwSo},
        {"SO login, R/W public", kStateRwPublic, CKU_SO, true, kStateRwSo},
        {"SO login, R/O public", kStateRoPublic, CKU_SO, true, kStateRwSo},
        {"user logout, R/W user", kStateRwUser, CKU_USER, false, kStateRwPublic},
        {"user logout, R/O user", kStateRoUser, CKU_USER, false, kStateRoPublic},
        {"SO logout", kStateRwSo, CKU_SO, false, kStateRwPublic},
        {"SO logout, R/O public", kStateRoPublic, CKU_SO, false, kStateRwPublic},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous row's session has number 1 too, so it has to go before this row adds its
        // own.
        TearDown();
        AddSession(0, 1, c.before);
        Slot_SetSessionStates(&g_slotTable[0], c.userType, c.login);
        EXPECT_EQ(Session_GetState(0x00000001u), c.after);
    }
}

TEST_F(SlotFixture, LoginStateIsReadFromTheFirstDecidingSession)
{
    // Both flags start as true, so the call has to clear them itself when there are no sessions.
    bool so = true;
    bool user = true;
    Slot_GetLoginState(&g_slotTable[0], &so, &user);
    EXPECT_FALSE(so || user);

    // A public session decides nothing, so the answer comes from the second session, which is in a
    // user state.
    OpenNumbers({1}, kStateRoPublic);
    OpenNumbers({2}, kStateRwUser);
    Slot_GetLoginState(&g_slotTable[0], &so, &user);
    EXPECT_FALSE(so);
    EXPECT_TRUE(user);
    EXPECT_TRUE(Slot_HasSessionInState(&g_slotTable[0], 2));
    EXPECT_TRUE(Slot_HasSessionInState(&g_slotTable[0], 3));
    EXPECT_FALSE(Slot_HasSessionInState(&g_slotTable[0], 1));

    CK_U32 rw = 0;
    CK_U32 total = 0;
    Slot_CountSessions(&g_slotTable[0], &rw, &total);
    // The read-only session counts towards the total but not towards the read/write count.
    EXPECT_EQ(rw, 1u);
    EXPECT_EQ(total, 2u);
}

TEST_F(SlotFixture, ClearingAnEntryEndsItsSessionsAndPin)
{
    OpenNumbers({1, 2});
    // The PIN is a heap block because the entry owns it; the test does not free it after the
    // clear.
    g_slotTable[0].cachedPin = static_cast<uint8_t*>(std::malloc(kCachedPinBlock));
    g_slotTable[0].cachedPinLen = 8;
    g_slotTable[0].slotEvent.store(kSlotEventInserted);
    P11_ClearSlotEntry(&g_slotTable[0]);
    EXPECT_TRUE(g_slotTable[0].sessions.empty());
    EXPECT_EQ(g_slotTable[0].cachedPin, nullptr);
    EXPECT_EQ(g_slotTable[0].cachedPinLen, 0);
    EXPECT_EQ(g_slotTable[0].slotId, 0u);
    EXPECT_EQ(g_slotTable[0].slotEvent.load(), kSlotEventNone);
    // Handle 1 is slot index 0 with number 1, which was open until the clear.
    EXPECT_EQ(Session_FromHandle(1, nullptr, nullptr, nullptr), CKR_SESSION_HANDLE_INVALID);
}

}  // namespace
