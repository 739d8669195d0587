// The real app against clients that leave things behind or get in its way: a writer that outlives
// the client on one of its pipes, and FIFOs planted where its logs belong.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <lanternfield/build_config.hpp>

#include "program_fixture.hpp"

namespace lanternfield_gui::program_test {
namespace {

using platform::runtime::testing::read_file;
using platform::runtime::testing::write_script;

// A status whose page shows Connect where press_connect_until presses.
constexpr const char* NOT_SIGNED_IN = R"({"connected": false, "name": "test", "signed_in": false})";

// Shell text of a writer that keeps its standard output full for as long as anything reads it,
// once `wait` (perl) is done. A `yes` sleeps on the full pipe, and its reader's wakeup queues it
// behind the reader on one CPU, so a fast reader soon finds the pipe empty: this one never sleeps,
// and it grows the pipe to 1 MiB (F_SETPIPE_SZ), which outlasts a moment off the CPU.
std::string writer(const std::string& wait = "", const std::string& arguments = "") {
    return R"(perl -e 'use Fcntl; fcntl(STDOUT, 1031, 1 << 20); )"
           R"(fcntl(STDOUT, F_SETFL, O_NONBLOCK); my $b = "y\n" x 32768; )" +
           wait + R"(while (1) { syswrite(STDOUT, $b) }')" + arguments;
}

// The same, but writing only from the exit of the shell that started it on, so that all its
// client printed until then is its own; it makes the file `ready` (shell text) when it waits.
std::string writer_from_exit(const std::string& ready) {
    return writer("my ($shell, $ready) = @ARGV; open(my $f, \">\", $ready); close($f); "
                  "1 while getppid() == $shell; ",
                  " $$ " + ready);
}

struct Writer {
    const char* name;
    const char* redirect; // of the writer: onto up's standard output or error
};

void PrintTo(const Writer& c, std::ostream* out) {
    *out << c.name;
}

class LeftWriter : public Program, public ::testing::WithParamInterface<Writer> {};

// A writer that `up` leaves on one of its pipes keeps that pipe full for ever: once up has
// exited the app stops reading it, idles, polls on and closes.
TEST_P(LeftWriter, AfterUpsExitTheAppIdlesKeepsPollingAndCloses) {
    const fs::path started = dir_.path() / "started";
    const fs::path ended = dir_.path() / "ended";
    install("0.4.8", "case \"$1\" in\nstatus) echo >> '" + polls_.string() + "'; echo '" +
                         NOT_SIGNED_IN + "' ;;\nupdate) echo '{\"update\": false}' ;;\nup) " +
                         writer() + " " + GetParam().redirect + " &\n    echo $! >> '" +
                         leftovers_.string() + "'\n    " + write_atomically("$$", started) +
                         "\n    sleep 0.5\n    " + write_atomically("$$", ended) +
                         "\n    exit 0 ;;\nesac");
    write_script(tools_, "curl", catalog_script());
    start();
    const auto window = display_.wait_for_window(pid_, 60s);
    ASSERT_TRUE(window) << "no window";
    ASSERT_TRUE(press_connect_until(started)) << "connect never ran up";
    ASSERT_TRUE(wait_for_file(ended)) << "up never ended";
    const auto exited = std::chrono::steady_clock::now();
    const std::size_t polls = lines_in(polls_);

    // Once the app has read what up's exit left in the pipe it lets go of it, and the writer
    // dies at its next write. A slow build takes a while over that megabyte of lines.
    EXPECT_TRUE(platform::runtime::testing::wait_for_end(pid_in(leftovers_), 30s))
        << "the app still reads the pipe that up left";
    const double cores = cores_used(pid_, 4s);
    EXPECT_GE(cores, 0.0) << "the app is gone";
    EXPECT_LT(cores, 0.5) << "the app used " << cores << " of a core after up's exit";
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(
        exited + 11s - std::chrono::steady_clock::now());
    EXPECT_TRUE(asked(polls_, polls + 2, std::max(left, 1s)))
        << "the page polled " << lines_in(polls_) - polls << " times in 11 s after up's exit";
    EXPECT_EQ(close_and_wait(*window, 5s), 0);
}

INSTANTIATE_TEST_SUITE_P(Pipes, LeftWriter,
                         ::testing::Values(Writer{"OnStandardOutput", ""},
                                           Writer{"OnStandardError", ">&2"}),
                         [](const auto& c) { return std::string(c.param.name); });

// The status client's answer is what it printed before its exit, however much a writer it left
// on standard error goes on printing. Its document makes the page offer Open screens, which runs
// the opener; an error answer would leave Connect there, which runs up.
TEST_F(Program, AStatusClientLeavingAWriterOnStandardErrorIsAnsweredWithItsDocument) {
    const std::string cloud(lanternfield::build_config::cloud_origin);
    const fs::path up_ran = dir_.path() / "up-ran";
    const std::string document =
        R"({"cloud": ")" + cloud + R"(", "connected": true, "name": "test", "signed_in": true})";
    // The client exits once its writer waits for that exit.
    const std::string ready = "'" + (dir_.path() / "ready-").string() + "'$$";
    install("0.4.8", "case \"$1\" in\nstatus) echo >> '" + polls_.string() + "'\n    echo '" +
                         document + "'\n    " + writer_from_exit(ready) +
                         " >&2 &\n    echo $! >> '" + leftovers_.string() + "'\n    until [ -e " +
                         ready +
                         " ]; do sleep 0.01; done\n    exit 0 ;;\n"
                         "update) echo '{\"update\": false}' ;;\nup) " +
                         write_atomically("$$", up_ran) + " ;;\nesac");
    write_script(tools_, "curl", catalog_script());
    recording_opener();
    start();
    const auto window = display_.wait_for_window(pid_, 60s);
    ASSERT_TRUE(window) << "no window";
    // The page asks again only once an answer has come; the writer's race with the end of the
    // app's reading differs from one answer to the next, so the page is looked at after several.
    int errors = 0;
    for (std::size_t poll = 2; poll <= 5; ++poll) {
        ASSERT_TRUE(asked(polls_, poll)) << "poll " << poll - 1 << " was not answered";
        errors += error_pixels(*window) > 0 ? 1 : 0;
    }
    EXPECT_EQ(errors, 0) << "the page showed an error at " << errors << " of 4 looks";
    ASSERT_TRUE(press_until(
        210, 281, [&] { return fs::exists(opened_) || fs::exists(up_ran); }, 10))
        << "the primary button ran neither the opener nor up";
    EXPECT_EQ(read_file(opened_), cloud + "\n") << "Open screens did not run the opener";
    EXPECT_FALSE(fs::exists(up_ran)) << "the page offered Connect, as after an error answer";
    EXPECT_EQ(close_and_wait(*window), 0);
}

class PlantedFifo : public Program {
  protected:
    // The fixture reads the log at its end, which a FIFO there would hold for ever.
    ~PlantedFifo() override {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(logs_, ignored)) {
            if (entry.is_fifo(ignored)) {
                fs::remove(entry.path(), ignored);
            }
        }
    }

    // A FIFO with no writer where the log file `name` belongs: opening it to read or write
    // waits for the other end.
    void plant(const std::string& name) {
        fs::create_directories(logs_);
        ASSERT_EQ(::mkfifo((logs_ / name).c_str(), 0600), 0) << std::strerror(errno);
    }
};

TEST_F(PlantedFifo, AtTheLogTheWindowShowsTheFirstStatusAndCloses) {
    ASSERT_NO_FATAL_FAILURE(plant("gui.jsonl"));
    install_client(NOT_SIGNED_IN);
    start();
    const auto window = display_.wait_for_window(pid_, 60s);
    ASSERT_TRUE(window) << "no window; the app waits in " << wait_channel(pid_);
    EXPECT_TRUE(asked(polls_, 1)) << "the page asked for no status";
    EXPECT_EQ(close_and_wait(*window), 0);
}

// Export logs answers with the read error, and the window goes on working.
TEST_F(PlantedFifo, AtARotatedLogExportLogsAnswersAndThePageKeepsPolling) {
    ASSERT_NO_FATAL_FAILURE(plant("gui.1.jsonl"));
    install_client(NOT_SIGNED_IN);
    recording_opener();
    start();
    const auto window = display_.wait_for_window(pid_, 60s);
    ASSERT_TRUE(window) << "no window";
    ASSERT_TRUE(asked(polls_, 2)) << "the page's first poll was not answered";
    ASSERT_EQ(error_pixels(*window), 0u) << "the page shows an error before the export";

    EXPECT_TRUE(press_export_logs_until([&] {
        return fs::exists(opened_) || error_pixels(*window) > 0;
    })) << "Export logs neither showed the folder nor an error";
    EXPECT_FALSE(fs::exists(opened_)) << "an export without its rotated log was shown";
    EXPECT_GT(error_pixels(*window), 0u) << "the page shows no error";
    const std::size_t polls = lines_in(polls_);
    EXPECT_TRUE(asked(polls_, polls + 2, 15s))
        << "the page stopped polling after the export; the app waits in " << wait_channel(pid_);
    EXPECT_EQ(close_and_wait(*window, 5s), 0);
}

} // namespace
} // namespace lanternfield_gui::program_test
