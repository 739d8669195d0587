/*
 * Tests start_in_new_session by running a script that reports its pid, session id, standard input
 * and three environment variables into a file. The script writes atomically so the test never
 * reads half a line. A second test checks that system error texts come back for programs that
 * cannot start.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "fixture.hpp"
#include "platform/system.hpp"

namespace platform::system {
namespace {

using platform::runtime::testing::ScopedEnv;
using platform::runtime::testing::TempDir;
using platform::runtime::testing::write_script;

// The file's text once the program that writes it renamed it into place.
std::string wait_for(const std::filesystem::path& path) {
    // If the file never appears within 30 seconds, the empty read that follows makes the later
    // checks fail instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(StartInNewSession, RunsTheProgramAloneWithNoInputAndThisEnvironmentWithTheGivenVariables) {
    TempDir dir;
    const auto out = dir.path() / "out";
    // Kept as it is, to show that the parent's environment is passed on.
    ScopedEnv marker("START_TEST_MARKER", "kept");
    // Replaced only for the child by the map given below.
    ScopedEnv replaced("START_TEST_REPLACED", "old");
    // pid, session id, standard input and three variables of the environment, written atomically.
    const auto program = write_script(
        dir.path(), "app",
        "printf '%s %s %s %s %s %s' $$ $(ps -o sid= -p $$) "
        "$(readlink /proc/$$/fd/0) \"$START_TEST_MARKER\" \"$START_TEST_REPLACED\" "
        "\"$START_TEST_ADDED\" > '" +
            out.string() + ".tmp' && mv '" + out.string() + ".tmp' '" + out.string() + "'");
    ASSERT_TRUE(start_in_new_session(
        program, {{"START_TEST_REPLACED", "new"}, {"START_TEST_ADDED", "added"}}));
    std::istringstream seen(wait_for(out));
    std::string pid, sid, input, variable, replacement, addition;
    seen >> pid >> sid >> input >> variable >> replacement >> addition;
    // A session id equal to the pid means the program leads its own session.
    EXPECT_EQ(sid, pid) << "the program leads a session of its own";
    // The new session differs from the test's own, which getsid(0) returns.
    EXPECT_NE(sid, std::to_string(::getsid(0)));
    EXPECT_EQ(input, "/dev/null");
    EXPECT_EQ(variable, "kept");
    EXPECT_EQ(replacement, "new");
    EXPECT_EQ(addition, "added");
    // The variable map changes only the child's environment, never the caller's.
    EXPECT_STREQ(std::getenv("START_TEST_REPLACED"), "old") << "only the program's environment";
}

TEST(StartInNewSession, AProgramThatCannotStartIsTheSystemsError) {
    TempDir dir;
    // ENOENT from the spawn comes back as its strerror text.
    EXPECT_EQ(start_in_new_session(dir.path() / "missing"),
              std::unexpected(std::string("No such file or directory")));
    std::filesystem::create_directory(dir.path() / "folder");
    // A folder cannot be executed, so the spawn fails with EACCES, "Permission denied".
    EXPECT_EQ(start_in_new_session(dir.path() / "folder"),
              std::unexpected(std::string("Permission denied")));
}

} // namespace
} // namespace platform::system
