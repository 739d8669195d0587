/*
 * Tests the process-wide panic hook: panic::raise calls the current hook on the raising thread and
 * then throws panic::Unwind. The cases check what the hook receives, how take_hook hands back the
 * current hook and puts the default in its place, and that a throwing hook leaves the unwind as it
 * was. They also check that a panic inside the hook ends the process, and what the default hook
 * prints for each kind of payload. The hook is shared by every case, so each fixture case ends by
 * taking it.
 */
#include "platform/panic.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <type_traits>
#include <vector>

namespace panic = platform::panic;

namespace {

// A catch of std::exception between raise and its catcher therefore cannot stop a panic; only a
// catch of Unwind itself or catch (...) can.
static_assert(!std::is_base_of_v<std::exception, panic::Unwind>,
              "ordinary handlers must let a panic pass");

// Restores the default hook, so that no case sees another's hook.
class PanicHook : public testing::Test {
  protected:
    void TearDown() override { (void)panic::take_hook(); }
};

// Owned copies of what the hook saw, so the test can check them after raise has thrown.
struct Seen {
    std::string message;
    std::string file;
    std::uint32_t line = 0;
    // Empty for a thread with no name; the test's own thread is named "main".
    std::optional<std::string> thread;
};

TEST_F(PanicHook, RaiseRunsTheHookOnTheCallingThreadThenUnwinds) {
    std::vector<Seen> seen;
    // The hook runs before the throw, so seen is filled by the time the catch block runs.
    panic::set_hook([&](const panic::Info& info) {
        seen.push_back({std::string(panic::message(info.payload)), info.location.file,
                        info.location.line, panic::thread_name()});
    });
    bool unwound = false;
    try {
        // An explicit location replaces the default one; the column 3 is passed but not checked.
        panic::raise(std::string("boom"), panic::Location("F", 7, 3));
    } catch (const panic::Unwind& unwind) {
        unwound = true;
        EXPECT_EQ(panic::payload_text(unwind.payload()), "boom");
    }
    EXPECT_TRUE(unwound);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, "boom");
    EXPECT_EQ(seen[0].file, "F");
    EXPECT_EQ(seen[0].line, 7u);
    // The hook ran on the calling thread, which is the test's main thread.
    EXPECT_EQ(seen[0].thread, "main");
}

TEST_F(PanicHook, RaiseRecordsItsCallerByDefault) {
    std::uint32_t line = 0;
    std::string file;
    panic::set_hook([&](const panic::Info& info) {
        line = info.location.line;
        file = info.location.file;
    });
    // raise's default location is the line of its call, which sits on the next line: if this line
    // is N, the hook must see N + 1.
    const std::uint32_t expected = __LINE__ + 1;
    EXPECT_THROW(panic::raise("here"), panic::Unwind);
    EXPECT_EQ(line, expected);
    // The default location gives the file path spelled exactly as __FILE__ is at the call.
    EXPECT_EQ(file, __FILE__);
}

TEST_F(PanicHook, TakenHookStaysCallableAndTheDefaultTakesItsPlace) {
    std::vector<std::string> calls;
    panic::set_hook([&](const panic::Info&) { calls.push_back("first"); });
    panic::Hook taken = panic::take_hook();
    // The new hook captures the taken one by value and calls it last, so both run in a chain.
    panic::set_hook([&, taken](const panic::Info& info) {
        calls.push_back("second");
        taken(info);
    });
    EXPECT_THROW(panic::raise(1), panic::Unwind);
    EXPECT_EQ(calls, (std::vector<std::string>{"second", "first"}));

    (void)panic::take_hook();
    // After the second take the default hook is current, and it writes the message to standard
    // error.
    testing::internal::CaptureStderr();
    EXPECT_THROW(panic::raise("after"), panic::Unwind);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("after"), std::string::npos);
    // Neither chained hook ran for "after", so the count stays at two.
    EXPECT_EQ(calls.size(), 2u);
}

TEST_F(PanicHook, AnExceptionFromTheHookDoesNotChangeTheUnwind) {
    // The hook's runtime_error does not take the place of the Unwind that raise throws.
    panic::set_hook([](const panic::Info&) { throw std::runtime_error("hook failed"); });
    EXPECT_THROW(panic::raise("boom"), panic::Unwind);
}

TEST(PanicHookDeathTest, APanicInsideTheHookEndsTheProcess) {
    // The "threadsafe" style re-runs the test binary for the death statement instead of only
    // forking.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A raise from inside the hook is a panic during a panic; the process must die with this text
    // on standard error.
    EXPECT_DEATH(
        {
            panic::set_hook([](const panic::Info&) { panic::raise("again"); });
            panic::raise("first");
        },
        "while processing a panic");
}

// One payload and the exact text the default hook must print for it; PrintTo shows the name
// instead of the std::any.
struct DefaultCase {
    const char* name;
    std::any payload;
    std::string expected;
    friend void PrintTo(const DefaultCase& c, std::ostream* os) { *os << c.name; }
};

class DefaultHook : public testing::TestWithParam<DefaultCase> {};

TEST_P(DefaultHook, PrintsThreadLocationAndMessage) {
    const panic::Location where("src/F.cpp", 7, 5);
    testing::internal::CaptureStderr();
    panic::default_hook(panic::Info{GetParam().payload, where});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, DefaultHook,
    testing::Values(DefaultCase{"ConstantText", std::any("boom"),
                                "thread 'main' panicked at src/F.cpp:7:5:\nboom\n"},
                    DefaultCase{"FormattedText", std::any(std::string("formatted 42")),
                                "thread 'main' panicked at src/F.cpp:7:5:\nformatted 42\n"},
                    DefaultCase{"Integer", std::any(42),
                                "thread 'main' panicked at src/F.cpp:7:5:\n" +
                                    std::string(panic::OPAQUE_MESSAGE) + "\n"}),
    [](const auto& p) { return std::string(p.param.name); });

// Only std::string, string literals and std::string_view give text; an int or an empty std::any
// gives none, and message falls back to OPAQUE_MESSAGE.
TEST(PayloadText, IsTheTextOfStringsOnly) {
    EXPECT_EQ(panic::payload_text(std::string("a")), "a");
    EXPECT_EQ(panic::payload_text(std::any("b")), "b");
    EXPECT_EQ(panic::payload_text(std::any(std::string_view("c"))), "c");
    EXPECT_EQ(panic::payload_text(std::any(7)), std::nullopt);
    EXPECT_EQ(panic::payload_text(std::any()), std::nullopt);
    EXPECT_EQ(panic::message(std::any(7.5)), panic::OPAQUE_MESSAGE);
}

} // namespace
