#include "platform/shell.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

namespace platform::shell {
namespace {

// The action now set for `signal`.
struct sigaction action_of(int signal) {
    struct sigaction current {};
    ::sigaction(signal, nullptr, &current);
    return current;
}

bool is_default(int signal) {
    const struct sigaction current = action_of(signal);
    return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
}

// Outside a run a held signal is only noted: the process lives on, the first signal is kept,
// and the default action comes back with the end of the outermost hold.
TEST(SignalHold, NotesTheFirstSignalUntilTheOutermostHoldEnds) {
    ASSERT_TRUE(is_default(SIGINT) && is_default(SIGTERM) && is_default(SIGHUP));
    {
        const SignalHold outer;
        EXPECT_EQ(ending_signal(), 0);
        {
            const SignalHold inner;
            ASSERT_EQ(::raise(SIGINT), 0);
        }
        // The inner hold's end lets nothing go: the process still lives through these.
        ASSERT_EQ(::raise(SIGTERM), 0);
        ASSERT_EQ(::raise(SIGHUP), 0);
        EXPECT_EQ(ending_signal(), SIGINT);
        EXPECT_FALSE(is_default(SIGTERM));
    }
    EXPECT_EQ(ending_signal(), SIGINT);
    EXPECT_TRUE(is_default(SIGINT));
    EXPECT_TRUE(is_default(SIGTERM));
    EXPECT_TRUE(is_default(SIGHUP));
    // A new hold starts with nothing noted.
    const SignalHold again;
    EXPECT_EQ(ending_signal(), 0);
}

// As under nohup: an ignored signal stays ignored, and is not noted.
TEST(SignalHold, LeavesAnIgnoredSignalIgnored) {
    std::signal(SIGHUP, SIG_IGN);
    {
        const SignalHold hold;
        ASSERT_EQ(::raise(SIGHUP), 0);
        EXPECT_EQ(ending_signal(), 0);
    }
    EXPECT_EQ(action_of(SIGHUP).sa_handler, SIG_IGN);
    std::signal(SIGHUP, SIG_DFL);
}

// A child forked while the hold lives, before it runs a program of its own, dies of the signal
// as it would without the hold, and its parent notes nothing.
TEST(SignalHold, AForkedChildStillDiesOfTheSignal) {
    const SignalHold hold;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::raise(SIGTERM);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(ending_signal(), 0);
}

} // namespace
} // namespace platform::shell
