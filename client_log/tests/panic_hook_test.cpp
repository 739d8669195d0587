#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "child.hpp"
#include "http_server.hpp"
#include "platform/panic.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct Outcome {
    int status = 0;
    std::string output;      // standard output and error of the probe
    std::vector<json> lines; // its log file
};

// Runs the probe in a process of its own, since the logger starts once per process. Its crash
// reports go through the test's server as their https proxy, so nothing leaves the machine.
class PanicHook : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "panic-hook-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        server_.answer(test::HttpServer::Answer::error);
    }
    void TearDown() override {
        server_.stop();
        fs::remove_all(dir_);
    }

    Outcome run(const std::string& scenario, const std::string& version = "1.0.0") {
        test::Child probe({PANIC_PROBE, scenario, (dir_ / "logs").string(), version},
                          {"HOME=" + dir_.string(), "PATH=/usr/bin:/bin",
                           "https_proxy=" + server_.url(""), "HTTPS_PROXY=" + server_.url("")});
        Outcome outcome;
        outcome.output = probe.read_all();
        outcome.status = probe.wait();
        std::ifstream in(dir_ / "logs" / "gui.jsonl");
        for (std::string line; std::getline(in, line);) {
            outcome.lines.push_back(json::parse(line));
        }
        return outcome;
    }

    // Crash reports that reached the proxy.
    std::size_t reports() {
        std::size_t count = 0;
        for (const test::Request& request : server_.requests()) {
            count += request.method == "CONNECT" ? 1 : 0;
        }
        return count;
    }

    test::HttpServer server_;
    fs::path dir_;
};

TEST_F(PanicHook, RecordsBoomOnTheMainThreadThenRunsThePreviousHookAndExits101) {
    const Outcome outcome = run("boom");
    EXPECT_EQ(outcome.status, 101);
    EXPECT_NE(outcome.output.find("thread 'main' panicked at F:7:1:\nboom\n"), std::string::npos)
        << outcome.output;
    ASSERT_EQ(outcome.lines.size(), 2u);
    EXPECT_EQ(outcome.lines[0]["msg"], "Session started.");
    const json& panic = outcome.lines[1];
    EXPECT_EQ(panic["level"], 0);
    EXPECT_EQ(panic["scope"], "app");
    EXPECT_EQ(panic["msg"], "Panic.");
    EXPECT_EQ(panic["source"], "main F:7");
    EXPECT_EQ(panic["thread"], "main");
    EXPECT_EQ(panic["error"]["name"], "Panic");
    EXPECT_EQ(panic["error"]["message"], "boom");
    const std::string stack = panic["error"]["stack"];
    const std::string first = stack.substr(0, stack.find('\n'));
    EXPECT_NE(first.find("explode"), std::string::npos) << stack;
    for (std::string_view marker : platform::panic::FRAME_MARKERS) {
        EXPECT_EQ(stack.find(marker), std::string::npos) << stack;
    }
    EXPECT_EQ(reports(), 1u);
    EXPECT_TRUE(fs::is_empty(dir_ / "logs" / "reports"));
}

TEST_F(PanicHook, APayloadThatIsNotTextGetsTheFallbackMessage) {
    const Outcome outcome = run("integer");
    EXPECT_EQ(outcome.status, 101);
    ASSERT_EQ(outcome.lines.size(), 2u);
    EXPECT_EQ(outcome.lines[1]["error"]["message"], platform::panic::OPAQUE_MESSAGE);
}

TEST_F(PanicHook, APanicOnAnUnnamedThreadHasNoThreadKey) {
    const Outcome outcome = run("unnamed");
    EXPECT_EQ(outcome.status, 0);
    ASSERT_EQ(outcome.lines.size(), 2u);
    EXPECT_EQ(outcome.lines[1]["msg"], "Panic.");
    EXPECT_FALSE(outcome.lines[1].contains("thread"));
    EXPECT_EQ(reports(), 1u);
}

TEST_F(PanicHook, ARepeatedPanicIsWrittenAgainWithoutASecondReport) {
    const Outcome outcome = run("twice");
    EXPECT_EQ(outcome.status, 0);
    ASSERT_EQ(outcome.lines.size(), 3u);
    EXPECT_EQ(outcome.lines[1]["msg"], "Panic.");
    EXPECT_EQ(outcome.lines[2]["msg"], "Panic.");
    EXPECT_EQ(reports(), 1u);
}

TEST_F(PanicHook, ASecondInitInstallsNoSecondHook) {
    const Outcome outcome = run("reinit");
    EXPECT_EQ(outcome.status, 0);
    ASSERT_EQ(outcome.lines.size(), 2u);
    EXPECT_EQ(outcome.lines[0]["msg"], "Session started.");
    EXPECT_EQ(outcome.lines[1]["msg"], "Panic.");
    EXPECT_EQ(outcome.lines[1]["source"], "main F:7");
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
    EXPECT_EQ(reports(), 1u);
}

// How long the probe's hooks took for its last panic, from its "hook took <n> ms" line.
std::optional<std::chrono::milliseconds> hook_time(const std::string& output) {
    constexpr std::string_view prefix = "hook took ";
    const auto at = output.rfind(prefix);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(std::stoll(output.substr(at + prefix.size())));
}

struct QuietCase {
    const char* name;
    std::string scenario;
    std::string version;
    int level;
    std::size_t lines;   // in the log, the start record included
    std::size_t pending; // report files left by reports that never finished
    friend void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.name; }
};

class PanicHookQuiet : public PanicHook, public testing::WithParamInterface<QuietCase> {};

// Reports hang on this server: one the panic made would stay as a pending file, and a hook that
// waited for the reports in flight would take 3 s.
TEST_P(PanicHookQuiet, WritesThePanicWithoutReportOrWait) {
    server_.answer(test::HttpServer::Answer::hang);
    const Outcome outcome = run(GetParam().scenario, GetParam().version);
    EXPECT_EQ(outcome.status, 101) << outcome.output;
    EXPECT_NE(outcome.output.find("panicked at F:7:1:"), std::string::npos) << outcome.output;
    ASSERT_EQ(outcome.lines.size(), GetParam().lines);
    EXPECT_EQ(outcome.lines.back()["msg"], "Panic.");
    EXPECT_EQ(outcome.lines.back()["level"], GetParam().level);
    std::size_t pending = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir_ / "logs" / "reports", error)) {
        pending += entry.path().extension() == ".jsonl" ? 1 : 0;
    }
    EXPECT_EQ(pending, GetParam().pending);
    const auto took = hook_time(outcome.output);
    ASSERT_TRUE(took.has_value()) << outcome.output;
    EXPECT_LT(*took, 3s);
}

INSTANTIATE_TEST_SUITE_P(Cases, PanicHookQuiet,
                         testing::Values(QuietCase{"Contained", "contained", "1.0.0", 1, 3, 1},
                                         QuietCase{"NoReporter", "boom", "0.0.0+abc", 0, 2, 0}),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
