/*
 * Checks the on-disk log file: where its directory goes, how rotated names are formed, how
 * LogFile::open makes private directories and a lock file beside the log, when an append rotates
 * past LIMIT, and that each line is written whole or not at all. The Rotation fixture keeps one
 * open LogFile while its cases rewrite the files behind it. The last two tests append numbered
 * lines from eight threads and from four forked processes. expect_whole_ordered_log then checks
 * that every line is whole, that each writer's lines stay in order across the log and its two
 * rotations, and that each rotated file is full.
 */
#include "client_log/file.hpp"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "small_fs.hpp"
#include "test_support.hpp"

namespace client_log::file {
namespace {

using namespace test;
namespace fs = std::filesystem;

// The rotation limit in bytes (1 MiB): a line that would leave the log larger than this rotates it
// first, while a line that lands exactly on it does not.
constexpr std::size_t LIMIT = 1'048'576;

// HOME unset or empty gives no directory; any other HOME gives <HOME>/Library/Logs/<product>.
TEST(Directory, IsNoneWithoutHomeAndUnderLibraryLogsWithIt) {
    struct Case {
        std::optional<std::string> home;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"/home/u", fs::path("/home/u/Library/Logs/lanternfield")},
    };
    for (const auto& c : cases) {
        const ScopedEnv home("HOME", c.home);
        EXPECT_EQ(directory("lanternfield"), c.expected) << c.home.value_or("(unset)");
    }
}

TEST(Rotated, NamesTheRotationBeforeTheLastExtensionInTheSameDirectory) {
    struct Case {
        const char* path;
        unsigned n;
        const char* expected;
    };
    // The rotation number goes before the last extension, so "a.b.jsonl" keeps "a.b" as its stem.
    // A name with no extension, or with only a leading dot, gets the number appended. A byte that
    // is not valid UTF-8 comes back as the UTF-8 replacement character.
    const Case cases[] = {
        {"/logs/gui.jsonl", 2, "/logs/gui.2.jsonl"},
        {"/logs/gui", 1, "/logs/gui.1"},
        {"/logs/a.b.jsonl", 1, "/logs/a.b.1.jsonl"},
        {"/logs/.hidden", 1, "/logs/.hidden.1"},
        {"/logs/g\xFFui.jsonl", 1, "/logs/g\xEF\xBF\xBDui.1.jsonl"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rotated(c.path, c.n), fs::path(c.expected)) << c.path;
    }
}

TEST(LogFile, OpensTheLockFileBesideTheLog) {
    struct Case {
        const char* log;
        const char* lock;
    };
    const Case cases[] = {
        {"gui.jsonl", "gui.lock"}, {"gui", "gui.lock"}, {"a.b.jsonl", "a.b.lock"}};
    for (const auto& c : cases) {
        const TempDir dir;
        const auto file = LogFile::open(dir / c.log);
        ASSERT_TRUE(file) << c.log;
        EXPECT_EQ(file->path(), dir / c.log);
        EXPECT_TRUE(fs::is_regular_file(dir / c.lock)) << c.log;
        EXPECT_FALSE(fs::exists(dir / c.log)) << "the log file waits for the first line";
    }
}

TEST(LogFile, CreatesDirectoriesAndFilesPrivately) {
    // With the umask at 0 nothing is masked off, so the 0700 and 0600 seen below are the modes the
    // code asked for and not ones a umask narrowed.
    const ScopedUmask mask(0);
    const TempDir dir;
    const auto log = dir / "a/b/gui.jsonl";
    auto file = LogFile::open(log);
    ASSERT_TRUE(file);
    file->append("{}\n");
    EXPECT_EQ(mode_of(dir / "a"), 0700);
    EXPECT_EQ(mode_of(dir / "a/b"), 0700);
    EXPECT_EQ(mode_of(dir / "a/b/gui.lock"), 0600);
    EXPECT_EQ(mode_of(log), 0600);
}

TEST(LogFile, KeepsTheBitsOfAnExistingDirectoryAndTheLockFileContent) {
    // An existing directory keeps its 0755 and an existing lock file keeps its bytes: open neither
    // tightens the one nor truncates the other.
    const ScopedUmask mask(0);
    const TempDir dir;
    fs::create_directory(dir / "logs");
    fs::permissions(dir / "logs", static_cast<fs::perms>(0755));
    write_file(dir / "logs/gui.lock", "kept");
    ASSERT_TRUE(LogFile::open(dir / "logs/gui.jsonl"));
    EXPECT_EQ(mode_of(dir / "logs"), 0755);
    EXPECT_EQ(read_file(dir / "logs/gui.lock"), "kept");
}

TEST(LogFile, IsNoneWhenThereIsNoDirectoryToMake) {
    const TempDir dir;
    write_file(dir / "Logs", "a plain file");
    // A plain file named Logs stands where a directory is needed, both further up the path and as
    // the direct parent; both opens fail and the file is left as it was.
    EXPECT_FALSE(LogFile::open(dir / "Logs/lanternfield/gui.jsonl"));
    EXPECT_FALSE(LogFile::open(dir / "Logs/gui.jsonl"));
    EXPECT_EQ(read_file(dir / "Logs"), "a plain file");
    EXPECT_FALSE(LogFile::open("gui.jsonl"));
    EXPECT_FALSE(LogFile::open("/"));
}

class Rotation : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = LogFile::open(log_);
        ASSERT_TRUE(opened);
        file_.emplace(std::move(*opened));
    }
    fs::path rotation(unsigned n) const { return rotated(log_, n); }

    TempDir dir_;
    fs::path log_ = dir_ / "gui.jsonl";
    std::optional<LogFile> file_;
};

TEST_F(Rotation, RotatesOnlyWhenTheLineWouldPassTheLimit) {
    struct Case {
        std::size_t line;
        bool rotates;
    };
    for (const auto c : {Case{576, false}, Case{577, true}}) {
        fs::remove(log_);
        fs::remove(rotation(1));
        // 1'048'000 old bytes plus a 576-byte line make exactly LIMIT (1'048'576), which fits. A
        // 577-byte line passes it by one, so the old content moves to rotation 1 first.
        const std::string old(1'048'000, 'o');
        write_file(log_, old);
        file_->append(std::string(c.line - 1, 'n') + "\n");
        if (c.rotates) {
            EXPECT_EQ(read_file(rotation(1)), old);
            EXPECT_EQ(fs::file_size(log_), c.line);
        } else {
            EXPECT_FALSE(fs::exists(rotation(1)));
            EXPECT_EQ(fs::file_size(log_), LIMIT);
        }
    }
}

TEST_F(Rotation, NeverRotatesAMissingOrEmptyFile) {
    // A 2,000,000-byte line is larger than LIMIT on its own, yet it goes whole into a missing or
    // empty log and no rotation is made.
    const std::string line(2'000'000 - 1, 'x');
    for (const bool empty_file : {false, true}) {
        fs::remove(log_);
        if (empty_file) {
            write_file(log_, "");
        }
        file_->append(line + "\n");
        EXPECT_EQ(read_file(log_), line + "\n");
        EXPECT_FALSE(fs::exists(rotation(1)));
    }
}

TEST_F(Rotation, FirstRotationMakesNoRotationTwo) {
    // The log is exactly full, so the two bytes of "b\n" cross the limit and the full file becomes
    // rotation 1. With no earlier rotation 1 there is nothing to shift to 2.
    write_file(log_, std::string(LIMIT - 1, 'a') + "\n");
    file_->append("b\n");
    EXPECT_EQ(fs::file_size(rotation(1)), LIMIT);
    EXPECT_FALSE(fs::exists(rotation(2)));
    EXPECT_EQ(read_file(log_), "b\n");
}

TEST_F(Rotation, ShiftsEveryFileAndDropsTheOldestRotation) {
    // A umask of 022 would turn a 0666 request into 0644, so the 0600 checked below cannot come
    // from the umask.
    const ScopedUmask mask(022);
    write_file(rotation(2), "oldest\n");
    write_file(rotation(1), "older\n");
    const std::string current = std::string(LIMIT - 1, 'c') + "\n";
    write_file(log_, current);
    file_->append("new\n");
    EXPECT_EQ(read_file(rotation(2)), "older\n");
    EXPECT_EQ(read_file(rotation(1)), current);
    EXPECT_EQ(read_file(log_), "new\n");
    EXPECT_EQ(mode_of(log_), 0600);
}

TEST(LogFile, DropsLinesOnceItsDirectoryIsGone) {
    const TempDir dir;
    auto file = LogFile::open(dir / "logs/gui.jsonl");
    ASSERT_TRUE(file);
    // Removing the directory behind the open handle makes the append drop the line rather than
    // create the directories again.
    fs::remove_all(dir / "logs");
    file->append("{}\n");
    EXPECT_FALSE(fs::exists(dir / "logs"));
}

TEST(LogFile, ALineThatDoesNotFitLeavesNoPartOfItBehind) {
    const TempDir dir;
    const auto run = on_small_fs(dir.path(), 64 * 1024, [&dir](int) {
        auto file = LogFile::open(dir / "gui.jsonl");
        if (!file) {
            return std::string("no log file");
        }
        file->append("{\"n\":1}\n");
        // This 200,000-byte line cannot fit on the 64 KiB filesystem; the expected output shows
        // that it leaves none of its bytes behind and that the third line follows the first
        // directly.
        file->append("{\"n\":2,\"pad\":\"" + std::string(200'000, 'x') + "\"}\n");
        file->append("{\"n\":3}\n");
        return shown(read_file(dir / "gui.jsonl"));
    });
    ASSERT_TRUE(run);
    EXPECT_EQ(run->output, "{\"n\":1}\n{\"n\":3}\n");
}

TEST(LogFile, FollowsNoLinkAndWaitsOnNoFifoPlantedAtTheLogOrTheLockFile) {
    enum class Plant { Link, DanglingLink, Fifo };
    struct Case {
        const char* at;
        Plant plant;
        bool opens; // a lock file that is not a plain file counts as one that cannot be opened
    };
    const Case cases[] = {
        {"gui.jsonl", Plant::Link, true},         {"gui.jsonl", Plant::DanglingLink, true},
        {"gui.jsonl", Plant::Fifo, true},         {"gui.lock", Plant::Link, false},
        {"gui.lock", Plant::DanglingLink, false}, {"gui.lock", Plant::Fifo, false},
    };
    // A target at the limit would also rotate the log if its size were read through the link.
    const std::string kept(LIMIT, 'k');
    for (const auto& c : cases) {
        const TempDir dir;
        const auto log = dir / "logs/gui.jsonl";
        const auto target = dir / "target";
        const auto planted = dir / "logs" / c.at;
        const char* const kinds[] = {"link", "dangling link", "fifo"};
        const auto name = kinds[static_cast<int>(c.plant)] + std::string(" at ") + c.at;
        fs::create_directory(dir / "logs");
        if (c.plant == Plant::Fifo) {
            ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
        } else {
            if (c.plant == Plant::Link) {
                write_file(target, kept);
            }
            fs::create_symlink(target, planted);
        }
        auto file = LogFile::open(log);
        // A planted entry at the log's name does not stop open, but one at the lock file's name
        // makes it fail.
        EXPECT_EQ(file.has_value(), c.opens) << name;
        if (file) {
            FifoWatchdog watchdog(planted);
            file->append("{}\n");
            EXPECT_FALSE(watchdog.stop()) << name << ": the append waited for a reader";
        }
        // Only the Link case creates the target. A write that followed a dangling link would
        // create it, and one that followed a live link would change its LIMIT bytes.
        EXPECT_EQ(fs::exists(target), c.plant == Plant::Link) << name;
        if (c.plant == Plant::Link) {
            EXPECT_TRUE(read_file(target) == kept) << name << ": the target was written";
        }
        const auto left = fs::symlink_status(planted);
        EXPECT_TRUE(c.plant == Plant::Fifo ? fs::is_fifo(left) : fs::is_symlink(left)) << name;
        EXPECT_FALSE(fs::exists(rotated(log, 1))) << name;
    }
}

// "w<writer> s<seq>" padded with 'x' to `length` bytes, newline included.
std::string numbered_line(int writer, int seq, std::size_t length) {
    // For example, numbered_line(3, 12, 10) pads "w3 s12 " (7 bytes) to 9 bytes with 'x' and adds
    // the newline: "w3 s12 xx\n".
    std::string line = "w" + std::to_string(writer) + " s" + std::to_string(seq) + " ";
    line.resize(length - 1, 'x');
    return line + "\n";
}

struct Parsed {
    int writer;
    int seq;
};

// Parses a line of `numbered_line` without its newline; none when it is not one whole line.
std::optional<Parsed> parse_line(const std::string& line, std::size_t length) {
    Parsed p{};
    int consumed = 0;
    // The length test rejects lines that were cut short or run together. %n stores how far the two
    // numbers and the following blanks reach without counting toward the 2 returned, and every
    // byte after that must be 'x'.
    if (line.size() != length - 1 ||
        std::sscanf(line.c_str(), "w%d s%d %n", &p.writer, &p.seq, &consumed) != 2 ||
        line.find_first_not_of('x', static_cast<std::size_t>(consumed)) != std::string::npos) {
        return std::nullopt;
    }
    return p;
}

std::vector<std::string> lines_of(const fs::path& path) {
    const auto bytes = read_file(path);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Splits at each newline; bytes after the last newline form a cut line, which the check below
    // reports and which is not returned.
    for (auto end = bytes.find('\n'); end != std::string::npos; end = bytes.find('\n', start)) {
        lines.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(start, bytes.size()) << path << " ends inside a line";
    return lines;
}

// Checks the three files of a log after `writers` wrote `per_writer` numbered lines each, every
// writer in order: every line whole, each writer's kept lines a gap-free run ending with its last
// line (older ones left with rotation 2), and both rotations exactly full, as one rotation per
// crossing leaves them.
void expect_whole_ordered_log(const fs::path& log, int writers, int per_writer,
                              std::size_t length) {
    // The most whole lines one file holds without passing LIMIT: 1'048'576 / 300 is 3495 and
    // 1'048'576 / 200 is 5242, since a rotation happens just when the next line would not fit.
    const std::size_t per_file = LIMIT / length;
    const std::size_t total = static_cast<std::size_t>(writers) * per_writer;
    ASSERT_GT(total, 2 * per_file) << "the load must fill both rotations";

    // -1 marks a writer not seen yet. Its first kept line may carry any number, because its
    // earlier lines may have left with the dropped rotation.
    std::vector<int> next(static_cast<std::size_t>(writers), -1);
    std::size_t kept = 0;
    for (const auto& path : {rotated(log, 2), rotated(log, 1), log}) {
        const auto lines = lines_of(path);
        if (path != log) {
            EXPECT_EQ(lines.size(), per_file) << path;
        }
        for (const auto& line : lines) {
            const auto parsed = parse_line(line, length);
            ASSERT_TRUE(parsed) << path << ": broken line " << line.substr(0, 40);
            ASSERT_GE(parsed->writer, 0);
            ASSERT_LT(parsed->writer, writers);
            auto& expected = next[static_cast<std::size_t>(parsed->writer)];
            if (expected >= 0) {
                ASSERT_EQ(parsed->seq, expected) << "writer " << parsed->writer << " lost a line";
            }
            expected = parsed->seq + 1;
        }
        kept += lines.size();
    }
    for (int w = 0; w < writers; ++w) {
        // A writer that finished early may have all its lines in the dropped rotation.
        const int after_last = next[static_cast<std::size_t>(w)];
        EXPECT_TRUE(after_last == per_writer || after_last == -1) << "writer " << w;
    }
    // The current log keeps the remainder, from 1 to per_file lines. With 8000 lines of 300 bytes
    // that is 7999 % 3495 + 1 = 1010, so all 8000 lines stay; with 16000 lines of 200 bytes it is
    // 274, and the first 5242 lines are dropped.
    EXPECT_EQ(kept, 2 * per_file + (total - 1) % per_file + 1);
}

TEST(LogFile, ThreadsAppendWholeLinesAndRotateOncePerCrossing) {
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 1000;
    constexpr std::size_t LENGTH = 300;
    const TempDir dir;
    auto file = LogFile::open(dir / "gui.jsonl");
    ASSERT_TRUE(file);
    {
        // The jthreads join when this block ends, so every append is done before the log is
        // checked.
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&file, t] {
                for (int i = 0; i < PER_THREAD; ++i) {
                    file->append(numbered_line(t, i, LENGTH));
                }
            });
        }
    }
    expect_whole_ordered_log(dir / "gui.jsonl", THREADS, PER_THREAD, LENGTH);
}

// Waits for every child started; kills the ones still running when the test ends early.
class Children {
  public:
    void add(pid_t pid) { pids_.push_back(pid); }
    // True when every child exited with status 0.
    bool wait_all() {
        bool ok = true;
        for (const auto pid : pids_) {
            int status = 0;
            // ok is tested last so that waitpid runs for every child, even after one child has
            // failed.
            ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                 WEXITSTATUS(status) == 0 && ok;
        }
        pids_.clear();
        return ok;
    }
    // wait_all empties pids_, so this kills only the children left when an ASSERT returned from
    // the test before waiting.
    ~Children() {
        for (const auto pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

  private:
    std::vector<pid_t> pids_;
};

TEST(LogFile, ProcessesAppendWholeLinesAndRotateOncePerCrossing) {
    constexpr int PROCESSES = 4;
    constexpr int PER_PROCESS = 4000;
    constexpr std::size_t LENGTH = 200;
    const TempDir dir;
    const auto log = dir / "gui.jsonl";

    int gate[2];
    // The gate holds every child until the parent closes its write end, so the processes start
    // appending together.
    ASSERT_EQ(::pipe(gate), 0);
    Children children;
    for (int p = 0; p < PROCESSES; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each process opens its own lock handle, as separate programs do.
            ::close(gate[1]);
            auto file = LogFile::open(log);
            char byte = 0;
            // read returns 0 only at end of file, which comes once every copy of the write end is
            // closed; a byte or an error counts as not started.
            const bool started = ::read(gate[0], &byte, 1) == 0; // released by the parent's close
            if (!file || !started) {
                ::_exit(1);
            }
            for (int i = 0; i < PER_PROCESS; ++i) {
                file->append(numbered_line(p, i, LENGTH));
            }
            ::_exit(0);
        }
        children.add(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    ASSERT_TRUE(children.wait_all());
    expect_whole_ordered_log(log, PROCESSES, PER_PROCESS, LENGTH);
    EXPECT_TRUE(fs::exists(dir / "gui.lock"));
}

} // namespace
} // namespace client_log::file
