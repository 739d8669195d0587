/*
 * Tests the client_log front end: the start record's fields, key order, commit and locale, the
 * report endpoint rule, reading the system-facts program, the once-only init with the logging
 * calls, and export. Cases that call init run their body in in_child, a forked child whose HOME is
 * a TempDir, and return an exit code. The test process then reads the JSON lines the child left on
 * disk. Calls that fill no process-wide slot, such as start with no directory and the detail
 * helpers, run in the test process itself.
 */
#include "client_log/client_log.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "start_facts.hpp"
#include "test_support.hpp"

// `init` fills a once-only, process-wide slot, so every case that starts the logger runs in a
// child process of its own; this test process itself never starts it.

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Only the directory and the version vary between cases. The default version carries build
// metadata, which the second-init case reads back.
client_log::Options options_for(const std::optional<fs::path>& directory,
                                std::string version = "1.2.3+abc") {
    return client_log::Options{
        .directory = directory,
        .product = "lanternfield",
        .version = std::move(version),
        .process = "main",
        .own_file = "gui.jsonl",
        .export_files = {"desktop.jsonl", "gui.jsonl"},
        .start_fields = json::object(),
    };
}

// Runs `body` in a forked child with HOME set to `home`; the child's exit status is the result.
int in_child(const fs::path& home, const std::function<int()>& body) {
    // Failures recorded inside the child cannot reach the test process's gtest results, so child
    // bodies report through the exit code. A child that dies by a signal gives -1.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<json> lines_of(const fs::path& path) {
    std::vector<json> lines;
    std::ifstream in(path);
    // json::parse throws on a line that is not valid JSON, which fails the case.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(json::parse(line));
    }
    return lines;
}

// The keys of a record line in their written order.
std::vector<std::string> keys_of(const std::string& line) {
    std::vector<std::string> keys;
    // nlohmann::json stores object keys sorted, so the written order can only be seen from the
    // parser's events. Keys at depth 1 are those of the top-level object.
    json::parser_callback_t collect = [&](int depth, json::parse_event_t event, json& parsed) {
        if (depth == 1 && event == json::parse_event_t::key) {
            keys.push_back(parsed.get<std::string>());
        }
        return true;
    };
    const json parsed = json::parse(line, collect);
    EXPECT_TRUE(parsed.is_object());
    return keys;
}

json start_record_of(client_log::Options options) {
    const auto logger = client_log::start(std::move(options), std::nullopt);
    // The start record is one JSON object on one line, ending in a newline.
    EXPECT_TRUE(logger.start_record.line.ends_with('\n'));
    return json::parse(logger.start_record.line);
}

TEST(LogStart, WritesTheStartRecordWithTheFixedFactsInKeyOrder) {
    const auto logger = client_log::start(options_for(std::nullopt), std::nullopt);
    const auto record = json::parse(logger.start_record.line);
    EXPECT_EQ(record["level"], 3);
    EXPECT_EQ(record["scope"], "app");
    EXPECT_EQ(record["msg"], "Session started.");
    EXPECT_EQ(record["source"], "main");
    EXPECT_EQ(record["session"], logger.session);
    EXPECT_EQ(record["product"], "lanternfield");
#if defined(__linux__)
    EXPECT_EQ(record["platform"], "linux");
#elif defined(__APPLE__)
    EXPECT_EQ(record["platform"], "macos");
#endif
#if defined(__x86_64__)
    EXPECT_EQ(record["arch"], "x86_64");
#elif defined(__aarch64__)
    EXPECT_EQ(record["arch"], "aarch64");
#endif
    EXPECT_EQ(record["pid"], static_cast<int>(::getpid()));
    // With no directory the logger opens no file, starts no reporter and has no report key.
    EXPECT_FALSE(logger.start_record.report_key.has_value());
    EXPECT_FALSE(logger.log_file.has_value());
    EXPECT_FALSE(logger.reporter);

    auto keys = keys_of(logger.start_record.line);
    // The first seven keys keep a fixed order, and every key after them is in sorted order.
    const std::vector<std::string> fixed(keys.begin(), keys.begin() + 7);
    EXPECT_EQ(fixed, (std::vector<std::string>{"t", "level", "msg", "scope", "source", "version",
                                               "session"}));
    EXPECT_TRUE(std::is_sorted(keys.begin() + 7, keys.end()));
}

TEST(LogStart, TakesTheCommitFromTheBuildMetadata) {
    struct Case {
        const char* version;
        std::optional<std::string> commit;
    };
    // The commit is whatever follows the first '+': empty after a bare '+', "a+b" after
    // "1.2.3+a+b", and absent when there is no '+'.
    for (const Case& c : {Case{"1.2.3", std::nullopt}, Case{"1.2.3+", ""}, Case{"1.2.3+a+b", "a+b"},
                          Case{"0.4.8+0f3a9c21", "0f3a9c21"}}) {
        const auto record = start_record_of(options_for(std::nullopt, c.version));
        EXPECT_EQ(record["version"], c.version);
        if (c.commit) {
            EXPECT_EQ(record.value("commit", json()), *c.commit) << c.version;
        } else {
            EXPECT_FALSE(record.contains("commit")) << c.version;
        }
    }
}

TEST(LogStart, StartFieldsReplaceAndRemoveBuiltInFacts) {
    auto options = options_for(std::nullopt);
    // A null value removes a built-in fact; other values replace a fact or add a new field.
    options.start_fields = {{"platform", "elsewhere"}, {"pid", nullptr}, {"extra", 7}};
    const auto record = start_record_of(std::move(options));
    EXPECT_EQ(record["platform"], "elsewhere");
    EXPECT_FALSE(record.contains("pid"));
    EXPECT_EQ(record["extra"], 7);
}

TEST(LogStart, TakesTheLocaleFromTheEnvironment) {
    using client_log::test::ScopedEnv;
    // LC_MESSAGES and LANG are unset so that LC_ALL alone decides: "de_DE.UTF-8" comes out as
    // "de-DE", and "C" gives no locale field.
    const ScopedEnv messages("LC_MESSAGES", std::nullopt);
    const ScopedEnv lang("LANG", std::nullopt);
    {
        const ScopedEnv all("LC_ALL", "de_DE.UTF-8");
        EXPECT_EQ(start_record_of(options_for(std::nullopt))["locale"], "de-DE");
    }
    const ScopedEnv all("LC_ALL", "C");
    EXPECT_FALSE(start_record_of(options_for(std::nullopt)).contains("locale"));
}

TEST(LogStart, WithoutADirectoryCreatesNothingOnDisk) {
    client_log::test::TempDir home;
    EXPECT_EQ(in_child(home.path(),
                       [&] {
                           // Relative paths would land here too.
                           if (::chdir(home.path().c_str()) != 0) {
                               return 1;
                           }
                           const auto logger =
                               client_log::start(options_for(std::nullopt), std::nullopt);
                           client_log::init(options_for(std::nullopt));
                           client_log::error("app", "nowhere to go");
                           return logger.log_file.has_value() ? 2 : 0;
                       }),
              0);
    // The child worked only in home and was given no directory, so home must still be empty.
    EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST(LogCalls, APlainFileWhereTheDirectoryShouldBeTakesNothingAndRaisesNothing) {
    client_log::test::TempDir home;
    const auto blocker = home.path() / "Library";
    // A plain file named Library stands where the log directory's parent must be made.
    std::ofstream(blocker) << "not a folder";
    EXPECT_EQ(in_child(home.path(),
                       [&] {
                           client_log::init(options_for(blocker / "Logs/lanternfield"));
                           client_log::info("app", "lost");
                           return 0;
                       }),
              0);
    EXPECT_TRUE(fs::is_regular_file(blocker));
    // The blocking file is the only entry left in home.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 1);
}

TEST(LogCalls, ConcurrentFirstInitsStartOneLogger) {
    client_log::test::TempDir home;
    const auto dir = home.path() / "logs";
    EXPECT_EQ(in_child(home.path(),
                       [&] {
                           std::vector<std::thread> threads;
                           for (int i = 0; i < 8; ++i) {
                               threads.emplace_back([&, i] {
                                   // Eight threads race to init with different versions; only one
                                   // set of options may win.
                                   client_log::init(options_for(dir, "1.0." + std::to_string(i)));
                                   client_log::info("app", "after init");
                               });
                           }
                           for (auto& thread : threads) {
                               thread.join();
                           }
                           return 0;
                       }),
              0);
    // The starting thread appends the start record after the slot is filled, so other threads'
    // lines may come before it.
    const auto lines = lines_of(dir / "gui.jsonl");
    // One start record plus one line from each of the eight threads.
    ASSERT_EQ(lines.size(), 9u);
    const auto start = std::find_if(lines.begin(), lines.end(), [](const json& line) {
        return line["msg"] == "Session started.";
    });
    ASSERT_NE(start, lines.end());
    for (const json& line : lines) {
        // Comparing addresses skips the start record itself, whatever its position.
        if (&line != &*start) {
            EXPECT_EQ(line["msg"], "after init");
        }
        // Every call saw the options of the one init that started the logger.
        EXPECT_EQ(line["version"], (*start)["version"]);
    }
}

TEST(LogStart, ReportEndpointDependsOnlyOnTheVersionBeforeThePlus) {
    struct Case {
        const char* version;
        bool endpoint;
    };
    // Only 0.0.0, with or without build metadata, has no endpoint; a pre-release suffix or a
    // fourth number gives one.
    for (const Case& c : {Case{"0.0.0", false}, Case{"0.0.0+abc", false}, Case{"0.0.0-dev", true},
                          Case{"0.0.0.0", true}, Case{"0.4.8+0f3a9c21", true}}) {
        const auto endpoint = client_log::detail::report_endpoint(c.version);
        ASSERT_EQ(endpoint.has_value(), c.endpoint) << c.version;
        if (endpoint) {
            EXPECT_TRUE(endpoint->starts_with("https://")) << *endpoint;
            EXPECT_TRUE(endpoint->ends_with("/v1/reports")) << *endpoint;
        }
    }
}

TEST(SystemFacts, TakesTheFirstTwoTrimmedLines) {
    struct Case {
        std::string_view text;
        std::optional<std::string> os;
        std::optional<std::string> model;
    };
    for (const Case& c : {
             // The first line is the OS version and the second is the device model, each trimmed
             // of blanks and '\r'. Later lines are ignored, and an empty first line gives an empty
             // version rather than none.
             Case{"", std::nullopt, std::nullopt},
             Case{"15.2\n", "15.2", std::nullopt},
             Case{"  15.2 \r\nMac14,2\n", "15.2", "Mac14,2"},
             Case{"15.2\nMac14,2\nextra\n", "15.2", "Mac14,2"},
             Case{"15.2", "15.2", std::nullopt},
             Case{"\nMac14,2", "", "Mac14,2"},
         }) {
        const auto facts = client_log::detail::parse_system_facts(c.text);
        EXPECT_EQ(facts.os_version, c.os) << c.text;
        EXPECT_EQ(facts.device_model, c.model) << c.text;
    }
}

TEST(SystemFacts, RunsTheProgramAndIgnoresItsStatusAndErrors) {
    client_log::test::TempDir dir;
    const auto script = [&](const char* name, const char* body) {
        const auto path = dir.path() / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path.string();
    };
    // Neither the script's exit status 3 nor its output on stderr stops its stdout from being
    // read.
    const auto failing = script("two", "printf '15.2\\nMac14,2\\n'; echo oops >&2; exit 3");
    const auto facts = client_log::detail::system_facts(failing.c_str());
    EXPECT_EQ(facts.os_version, "15.2");
    EXPECT_EQ(facts.device_model, "Mac14,2");

    // printf's \377 writes a byte that is not valid UTF-8, and then no OS version comes back.
    const auto invalid = script("bad", "printf '15.2\\n\\377\\n'");
    EXPECT_FALSE(client_log::detail::system_facts(invalid.c_str()).os_version);

    const auto missing = (dir.path() / "missing").string();
    EXPECT_FALSE(client_log::detail::system_facts(missing.c_str()).os_version);

    // Ignored SIGCHLD: the child is reaped by the system and cannot be waited for.
    const auto previous = ::signal(SIGCHLD, SIG_IGN);
    const auto unwaited = client_log::detail::system_facts(failing.c_str());
    ::signal(SIGCHLD, previous);
    EXPECT_FALSE(unwaited.os_version);
    EXPECT_FALSE(unwaited.device_model);
}

TEST(LogCalls, BeforeInitLeaveNoTraceAndAfterItWriteOneLine) {
    client_log::test::TempDir home;
    const auto dir = home.path() / "Library/Logs/lanternfield";
    EXPECT_EQ(in_child(home.path(),
                       [&] {
                           client_log::info("app", "before");
                           // A call before init must not even create the log directory's parent.
                           if (fs::exists(home.path() / "Library")) {
                               return 1;
                           }
                           client_log::init(options_for(dir));
                           client_log::info("app", "after");
                           return 0;
                       }),
              0);
    const auto lines = lines_of(dir / "gui.jsonl");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["msg"], "Session started.");
    EXPECT_EQ(lines[1]["msg"], "after");
}

TEST(LogCalls, ASecondInitChangesNothing) {
    client_log::test::TempDir home;
    const auto first = home.path() / "first";
    const auto second = home.path() / "second";
    EXPECT_EQ(in_child(home.path(),
                       [&] {
                           client_log::init(options_for(first));
                           // The second init names another directory and version. The line after
                           // it still carries the first version, and the second directory never
                           // appears.
                           client_log::init(options_for(second, "9.9.9"));
                           client_log::info("app", "hello");
                           return 0;
                       }),
              0);
    const auto lines = lines_of(first / "gui.jsonl");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["version"], "1.2.3+abc");
    EXPECT_FALSE(fs::exists(second));
}

TEST(LogCalls, WriteLevelsSourcesAndOnlyObjectFields) {
    client_log::test::TempDir home;
    const auto dir = home.path() / "logs";
    // Outside any macro, so that the call sites keep their own lines.
    const int line = __LINE__ + 3;
    const auto body = [&] {
        client_log::init(options_for(dir));
        client_log::error("setup", "failed", {{"status", 2}});
        client_log::warn("update", "slow");
        client_log::info("app", "fine");
        for (const json& fields :
             {json::array({1}), json("text"), json(4), json(true), json(nullptr)}) {
            // Fields that are not a JSON object are dropped, leaving only the seven fixed keys
            // checked below.
            client_log::info("app", "odd fields", fields);
        }
        // With no location, the source is the process name alone.
        client_log::write(3, "app", "no location", std::nullopt, json::object());
        return 0;
    };
    EXPECT_EQ(in_child(home.path(), body), 0);
    const auto lines = lines_of(dir / "gui.jsonl");
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[1]["level"], 1);
    EXPECT_EQ(lines[1]["source"], std::string("main ") + __FILE__ + ":" + std::to_string(line));
    EXPECT_EQ(lines[1]["status"], 2);
    EXPECT_EQ(lines[2]["level"], 2);
    EXPECT_EQ(lines[3]["level"], 3);
    for (std::size_t i = 4; i < 9; ++i) {
        EXPECT_EQ(lines[i].size(), 7u) << lines[i].dump();
    }
    EXPECT_EQ(lines[9]["source"], "main");
}

TEST(LogExport, FailsBeforeInit) {
    client_log::test::TempDir home;
    const auto result = client_log::export_to(home.path() / "out.zip");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "The log is not open.");
    EXPECT_FALSE(fs::exists(home.path() / "out.zip"));
    // Before init, the export name falls back to the "app" prefix and the JSON lines form.
    EXPECT_TRUE(client_log::export_file_name().starts_with("app-logs-"));
    EXPECT_TRUE(client_log::export_file_name().ends_with("Z.jsonl"));
}

TEST(LogExport, FailsWithoutALogDirectory) {
    client_log::test::TempDir home;
    EXPECT_EQ(in_child(home.path(),
                       [&] {
                           client_log::init(options_for(std::nullopt));
                           const auto result = client_log::export_to(home.path() / "out.zip");
                           return !result &&
                                          result.error() == "This platform has no log directory." &&
                                          !fs::exists(home.path() / "out.zip")
                                      ? 0
                                      : 1;
                       }),
              0);
}

TEST(LogExport, NamesTheFileAndLogsTheCount) {
    client_log::test::TempDir home;
    const auto dir = home.path() / "logs";
    const auto dest = home.path() / "export.zip";
    EXPECT_EQ(
        in_child(home.path(),
                 [&] {
                     client_log::init(options_for(dir));
                     const auto name = client_log::export_file_name();
                     if (!name.starts_with("lanternfield-logs-") || !name.ends_with("Z.zip")) {
                         return 1;
                     }
                     const auto result = client_log::export_to(dest);
                     // Of the two listed files only gui.jsonl exists, so it is the one file
                     // exported. The export then writes a record of its own with the count.
                     return result && *result == std::vector<std::string>{"gui.jsonl"} ? 0 : 2;
                 }),
        0);
    EXPECT_TRUE(fs::exists(dest));
    const auto lines = lines_of(dir / "gui.jsonl");
    ASSERT_EQ(lines.size(), 2u);
    // The export's record follows the start record directly and has source "main", with no file
    // location.
    EXPECT_EQ(lines[1]["msg"], "Logs exported.");
    EXPECT_EQ(lines[1]["count"], 1);
    EXPECT_EQ(lines[1]["source"], "main");
}

TEST(LogExport, AnEmptyListExportsTheOwnLogAsJsonLines) {
    client_log::test::TempDir home;
    const auto dir = home.path() / "logs";
    const auto dest = home.path() / "export.jsonl";
    EXPECT_EQ(in_child(home.path(),
                       [&] {
                           auto options = options_for(dir);
                           // An empty export list sends the own log out as plain JSON lines rather
                           // than as an archive.
                           options.export_files.clear();
                           client_log::init(std::move(options));
                           client_log::info("app", "kept");
                           if (!client_log::export_file_name().ends_with("Z.jsonl")) {
                               return 1;
                           }
                           const auto result = client_log::export_to(dest);
                           return result && *result == std::vector<std::string>{"gui.jsonl"} ? 0
                                                                                             : 2;
                       }),
              0);
    const auto exported = lines_of(dest);
    ASSERT_EQ(exported.size(), 2u);
    EXPECT_EQ(exported[0]["msg"], "Session started.");
    EXPECT_EQ(exported[1]["msg"], "kept");
}

TEST(LogExport, AMissingSingleLogGivesAnEmptyFileAndACountOfZero) {
    client_log::test::TempDir home;
    const auto dir = home.path() / "logs";
    const auto dest = home.path() / "export.jsonl";
    EXPECT_EQ(in_child(home.path(),
                       [&] {
                           auto options = options_for(dir);
                           // A one-entry list naming a file that does not exist still creates the
                           // destination, empty, and the export logs a count of zero.
                           options.export_files = {"desktop.jsonl"};
                           client_log::init(std::move(options));
                           const auto result = client_log::export_to(dest);
                           return result && result->empty() ? 0 : 1;
                       }),
              0);
    EXPECT_TRUE(fs::exists(dest));
    EXPECT_EQ(fs::file_size(dest), 0u);
    const auto lines = lines_of(dir / "gui.jsonl");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["msg"], "Logs exported.");
    EXPECT_EQ(lines[1]["count"], 0);
}

} // namespace
