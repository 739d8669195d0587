#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <lanternfield/build_config.hpp>

#include "app_fixture.hpp"
#include "connect_fixture.hpp"
#include "status.hpp"

namespace lanternfield_gui {
namespace {

using Success = std::expected<void, std::string>;

using testing::AppTest;
using testing::json;
namespace fs = std::filesystem;

using StatusTest = AppTest;

// What printf makes of a case's text: "\n" becomes a line feed.
std::string printed(std::string text) {
    for (std::size_t at = text.find("\\n"); at != std::string::npos; at = text.find("\\n", at)) {
        text.replace(at, 2, "\n");
    }
    return text;
}

// The reader's own description of why `text` cannot be read, out-of-range numbers included.
std::string reader_error(const std::string& text) {
    try {
        const json parsed = json::parse(text);
        ADD_FAILURE() << "parses: " << parsed.dump();
        return {};
    } catch (const json::exception& error) {
        return error.what();
    }
}

TEST_F(StatusTest, WithNoClientAnswersTheLocalObjectInKeyOrder) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const auto answer = run(status);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(),
              json({{"connected", false}, {"name", host}, {"running", false}, {"signed_in", false}})
                  .dump());
    EXPECT_EQ(answer->begin().key(), "connected");
    EXPECT_TRUE(records().empty());
}

TEST(LocalStatus, AHostNameThatIsNotUtf8IsReadLossily) {
    // A host name of its own needs a UTS namespace, so the check runs in a child.
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_ends[0]);
        if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname("desk\xff-7", 7) != 0) {
            ::_exit(77);
        }
        const std::string name = local_status()["name"].get<std::string>();
        (void)!::write(pipe_ends[1], name.data(), name.size());
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::string name(64, '\0');
    const ssize_t got = ::read(pipe_ends[0], name.data(), name.size());
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no UTS namespace here";
    }
    name.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    EXPECT_EQ(name, "desk\xef\xbf\xbd-7");
}

struct DocumentCase {
    const char* name;
    const char* out;    // what the client prints
    const char* ending; // how it ends
    bool value;         // the answer is the printed document
    bool reader_error;  // the answer is the reader's description
    json record_status; // the "Status failed." record's status; null: no record
    bool record = false;
};

class StatusDocuments : public StatusTest, public ::testing::WithParamInterface<DocumentCase> {};

TEST_P(StatusDocuments, AnswersTheDocumentOrTheFailure) {
    const DocumentCase& c = GetParam();
    install_script_client("0.5.0", std::string("[ \"$*\" = 'status --json' ] || exit 9\nprintf '") +
                                       c.out + "'\n" + c.ending);
    const auto answer = run(status);
    if (c.value) {
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, json::parse(printed(c.out)));
    } else if (c.reader_error) {
        EXPECT_EQ(answer, std::unexpected(reader_error(printed(c.out))));
    } else {
        EXPECT_EQ(answer, std::unexpected(std::string(STATUS_FAILED)));
        EXPECT_EQ(STATUS_FAILED.size(), 96u);
    }
    const auto written = records();
    if (!c.record) {
        EXPECT_TRUE(written.empty());
        return;
    }
    testing::expect_failure_record(written,
                                   {1, "setup", "Status failed.", c.record_status, {}, ""});
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, StatusDocuments,
    ::testing::Values(
        DocumentCase{"Object", R"({"signed_in": true, "name": "desk"}\n)", "", true, false,
                     nullptr},
        DocumentCase{"ObjectInWhiteSpace", R"( \n {"b": 1, "a": 2} \n\n)", "", true, false,
                     nullptr},
        DocumentCase{"Array", "[1, 2]", "", true, false, nullptr},
        DocumentCase{"Text", R"("ready")", "", true, false, nullptr},
        DocumentCase{"Number", "42", "", true, false, nullptr},
        DocumentCase{"Null", "null", "", true, false, nullptr},
        DocumentCase{"Nothing", "", "", false, true, nullptr},
        DocumentCase{"TwoObjects", R"({"a": 1}\n{"b": 2}\n)", "", false, true, nullptr},
        DocumentCase{"TrailingText", R"({"a": 1} ok)", "", false, true, nullptr},
        DocumentCase{"Exit3WithADocument", R"({"a": 1})", "exit 3", false, false, 3, true},
        DocumentCase{"KilledBySignal", R"({"a": 1})", "kill -KILL $$", false, false, nullptr,
                     true}),
    [](const auto& c) { return std::string(c.param.name); });

// Shell lines that print `levels` nested arrays.
std::string nested(int levels) {
    const std::string n = std::to_string(levels);
    return "head -c " + n + " /dev/zero | tr '\\0' '['\nhead -c " + n +
           " /dev/zero | tr '\\0' ']'\n";
}

struct HostileCase {
    const char* name;
    std::string body; // after the client's check of its arguments
    std::string answer;
};

class HostileStatus : public StatusTest, public ::testing::WithParamInterface<HostileCase> {};

// Each answers an error the page can show, unlogged, and leaves no process of the client behind.
TEST_P(HostileStatus, AnswersAnErrorAndLeavesNothingRunning) {
    const fs::path pid_file = dir_.path() / "client-pid";
    install_script_client("0.5.0", "[ \"$*\" = 'status --json' ] || exit 9\necho $$ > '" +
                                       pid_file.string() + "'\n" + GetParam().body);
    const auto answer = run([] { return status_within(std::chrono::seconds(2)); });
    EXPECT_EQ(answer, std::unexpected(GetParam().answer));
    EXPECT_TRUE(records().empty());
    pid_t client = 0;
    std::ifstream(pid_file) >> client;
    ASSERT_GT(client, 0);
    EXPECT_TRUE(platform::runtime::testing::wait_for_end(client));
    // The client's group: a printer it started (`yes`) goes with it.
    EXPECT_TRUE(testing::group_ends(client));
}

INSTANTIATE_TEST_SUITE_P(
    Clients, HostileStatus,
    ::testing::Values(
        HostileCase{"NumberOutOfRange", "printf '{\"n\": 1e400}'", reader_error(R"({"n": 1e400})")},
        HostileCase{"NegativeNumberOutOfRange", "printf '[-1e999]'", reader_error("[-1e999]")},
        HostileCase{"ANulByteBeforeMoreText", "printf '{\"a\":1}\\000{\"b\":2}'",
                    "The document holds a NUL byte at byte 8."},
        HostileCase{"Nested100000Deep", nested(100000),
                    "The document is nested deeper than 128 levels."},
        HostileCase{"Nested1000000Deep", nested(1000000),
                    "The document is nested deeper than 128 levels."},
        HostileCase{"PrintsWithoutEnd", "yes '{\"signed_in\": true}'",
                    std::string(OUTPUT_TOO_LARGE)},
        HostileCase{"ErrorOutputWithoutEnd", "yes warning >&2", std::string(OUTPUT_TOO_LARGE)},
        HostileCase{"NeverAnswers", "sleep 600",
                    "The installed client did not answer within 2 seconds, so it was stopped."}),
    [](const auto& c) { return std::string(c.param.name); });

struct LeftProcess {
    const char* script;
    bool outlives; // a writer may end at its first write once the app lets go of the pipe
};

class StatusLeftProcess : public StatusTest, public ::testing::WithParamInterface<LeftProcess> {};

// A process that a client leaves after a normal exit is its own business, whether it only holds
// the client's outputs or writes on to one of them: the answer is the client's document.
TEST_P(StatusLeftProcess, IsLeftAndTheClientsDocumentIsTheAnswer) {
    const fs::path pid_file = dir_.path() / "left-pid";
    install_script_client("0.5.0", std::string(GetParam().script) + " &\necho $! > '" +
                                       pid_file.string() +
                                       "'\nprintf '{\"signed_in\": true}'\nexit 0");
    // Waiting for the end of the output would run into the time limit instead.
    const auto answer = run([] { return status_within(std::chrono::seconds(20)); });
    pid_t left = 0;
    std::ifstream(pid_file) >> left;
    ASSERT_GT(left, 0);
    if (GetParam().outlives) {
        EXPECT_FALSE(platform::runtime::testing::process_ended(left));
    }
    ::kill(left, SIGKILL);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json({{"signed_in", true}}));
}

INSTANTIATE_TEST_SUITE_P(Processes, StatusLeftProcess,
                         ::testing::Values(LeftProcess{"sleep 600", true},
                                           LeftProcess{"yes warning >&2", false}));

TEST_F(StatusTest, AClientThatCannotStartAnswersTheSystemsTextUnlogged) {
    const fs::path client = install_script_client("0.5.0", "exit 0");
    fs::permissions(client, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(run(status), std::unexpected(std::string("Permission denied")));
    EXPECT_TRUE(records().empty());
}

TEST_F(StatusTest, TheStandInClientsDocumentPassesUnchanged) {
    install_stand_in("0.5.0");
    const auto answer = run(status);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_object());
    EXPECT_EQ(answer->value("signed_in", true), false);
}

TEST_F(StatusTest, OpenScreensOpensTheCloudAndTellsTheOpenersFailure) {
    EXPECT_EQ(run(open_screens), Success());
    set_opener("exit 4");
    EXPECT_EQ(run(open_screens),
              std::unexpected(std::string("The system opener xdg-open exited with status 4.")));
    const std::string cloud(lanternfield::build_config::cloud_origin);
    EXPECT_EQ(opened(), (std::vector<std::string>{cloud, cloud}));
}

} // namespace
} // namespace lanternfield_gui
