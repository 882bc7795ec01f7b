// The secret buffer: growing, shrinking and aliasing, and every change to or
// from an empty buffer, which may hold no block at all (the sanitizer build
// catches a NULL block handed to the memory functions even with a length
// of 0).
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "newpkcs11/source/crypto/backend/backend_buffer.h"
#include "tests/crypto/crypto_test_util.h"

namespace {

using namespace cryptotest;
using backend::SecureBuffer;

Bytes Contents(const SecureBuffer& b) { return Bytes(b.Data(), b.Data() + b.Size()); }

TEST(SecureBuffer, GrowsShrinksAndAliases) {
    SecureBuffer b;
    ASSERT_TRUE(b.Assign(Text("abc")));
    ASSERT_TRUE(b.Append(b.Data(), b.Size()));  // from itself, across a reallocation
    EXPECT_EQ(Bytes(b.Data(), b.Data() + b.Size()), Text("abcabc"));
    ASSERT_TRUE(b.Assign(b.Data() + 3, 3));  // from inside itself
    EXPECT_EQ(Bytes(b.Data(), b.Data() + b.Size()), Text("abc"));
    ASSERT_TRUE(b.Resize(5));
    EXPECT_EQ(Bytes(b.Data(), b.Data() + b.Size()), Concat({Text("abc"), Bytes(2, 0)}));
    ASSERT_TRUE(b.Resize(1));
    EXPECT_EQ(b.Data()[1], 0);  // the bytes cut off are wiped at once
    SecureBuffer moved(std::move(b));
    EXPECT_TRUE(b.Empty());
    EXPECT_EQ(moved.Size(), 1u);
    EXPECT_FALSE(moved.Assign(nullptr, 1));
    EXPECT_TRUE(backend::ConstantTimeEqual("abc", "abc", 3));
    EXPECT_FALSE(backend::ConstantTimeEqual("abc", "abd", 3));
    EXPECT_TRUE(backend::ConstantTimeEqual(nullptr, nullptr, 0));
}

// Each case runs its steps on a buffer that starts in one of three states:
// never used (no block), emptied by Clear (no block again) and emptied by
// a resize to 0 (a block of size 0). Every step must succeed.
TEST(SecureBuffer, ChangesToAndFromEmpty) {
    using Step = std::function<bool(SecureBuffer&)>;
    const Step resize0 = [](SecureBuffer& b) { return b.Resize(0); };
    const Step resize3 = [](SecureBuffer& b) { return b.Resize(3); };
    const Step assignNothing = [](SecureBuffer& b) { return b.Assign(nullptr, 0); };
    const Step assignEmptySpan = [](SecureBuffer& b) { return b.Assign(Bytes{}); };
    const Step appendNothing = [](SecureBuffer& b) { return b.Append(nullptr, 0); };
    const Step appendAbc = [](SecureBuffer& b) { return b.Append(Text("abc").data(), 3); };
    const Step copyEmpty = [](SecureBuffer& b) { return b.CopyFrom(SecureBuffer()); };
    const Step clear = [](SecureBuffer& b) { b.Clear(); return true; };
    const Step moveEmptyIn = [](SecureBuffer& b) { b = SecureBuffer(); return true; };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        Bytes expected;
    };
    const Case cases[] = {
        {"resize to 0", {resize0}, {}},
        {"resize to 0 twice", {resize0, resize0}, {}},
        {"grow from 0", {resize0, resize3}, Bytes(3, 0)},
        {"grow and shrink to 0", {resize3, resize0}, {}},
        {"shrink to 0 and grow again", {appendAbc, resize0, resize3}, Bytes(3, 0)},
        {"assign nothing", {assignNothing, assignEmptySpan}, {}},
        {"assign nothing over contents", {appendAbc, assignNothing}, {}},
        {"append nothing", {appendNothing, resize0}, {}},
        {"append after emptying", {appendAbc, resize0, appendAbc}, Text("abc")},
        {"copy an empty buffer", {copyEmpty, resize0}, {}},
        {"copy an empty buffer over contents", {appendAbc, copyEmpty, appendNothing}, {}},
        {"clear, then resize", {clear, resize0, clear, resize3}, Bytes(3, 0)},
        {"an empty buffer moved in", {appendAbc, moveEmptyIn, resize0, appendAbc}, Text("abc")},
    };
    const std::pair<const char*, Step> starts[] = {
        {"never used", [](SecureBuffer&) { return true; }},
        {"cleared", [](SecureBuffer& b) { return b.Resize(4) && (b.Clear(), true); }},
        {"resized to 0", [](SecureBuffer& b) { return b.Resize(4) && b.Resize(0); }},
    };
    for (const auto& [startName, start] : starts) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(startName) + ": " + c.name);
            SecureBuffer b;
            ASSERT_TRUE(start(b));
            for (const Step& step : c.steps) {
                EXPECT_TRUE(step(b));
            }
            EXPECT_EQ(c.expected, Contents(b));
            EXPECT_EQ(c.expected.empty(), b.Empty());
        }
    }
}

}  // namespace
