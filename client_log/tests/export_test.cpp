/*
 * Tests for file::export_to, which gathers the listed logs of a log folder, with their numbered
 * generations, into one zip at a destination and returns the names it included. The Export fixture
 * gives each test a temporary folder holding a "logs" folder and an "out" destination, and its
 * run() always names gui.jsonl as the own log and START as its start line. Results are checked by
 * reading the archive back with libzip (read_zip) or by parsing its raw bytes (dos_stamps), so
 * that entry order, content, compression and DOS dates are all seen. The cases cover line
 * handling, start-line placement, unreadable or linked generations, the destination's mode and
 * links, a full file system, and date clamping.
 */
#include "client_log/file.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zip.h>

#include "small_fs.hpp"
#include "test_support.hpp"

namespace client_log::file {
namespace {

using namespace test;
namespace fs = std::filesystem;
using namespace std::chrono;

// The start line handed to export_to; the own log's entry is expected to begin with it exactly
// once.
const std::string START = R"({"msg":"Started.","t":"now"})"
                          "\n";
// The four names in the order tests list them; included entries keep this order.
const std::vector<std::string> ALL = {"desktop.jsonl", "bridge.jsonl", "r52.jsonl", "gui.jsonl"};

// One archive entry as libzip reports it: name, uncompressed content and compression method.
struct Entry {
    std::string name;
    std::string content;
    std::int32_t method;
};

// The entries of an archive, read back with libzip in archive order.
std::vector<Entry> read_zip(const fs::path& path) {
    int error = 0;
    // ZIP_CHECKCONS makes libzip check the archive's consistency on open; a failed open records a
    // test failure and yields no entries.
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    EXPECT_NE(archive, nullptr) << "libzip error " << error;
    std::vector<Entry> entries;
    if (archive == nullptr) {
        return entries;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_index(archive, index, 0, &st);
        // Sized from the entry's stat, so the read below is expected to fill it exactly.
        std::string content(st.size, '\0');
        zip_file_t* entry = zip_fopen_index(archive, index, 0);
        EXPECT_EQ(zip_fread(entry, content.data(), st.size), static_cast<zip_int64_t>(st.size));
        zip_fclose(entry);
        entries.push_back({st.name, content, st.comp_method});
    }
    zip_close(archive);
    return entries;
}

// Reads `width` bytes at `at` as little-endian, starting from the last byte; bytes 0x34 0x12 with
// width 2 give 0x1234. at() throws instead of reading past the end.
std::uint32_t little_endian(const std::string& bytes, std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = value << 8 | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
    }
    return value;
}

// A DOS date in calendar fields; defaulted equality and the stream operator let gtest compare and
// print stamps.
struct DosStamp {
    int year, month, day, hour, minute, second;
    bool operator==(const DosStamp&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const DosStamp& s) {
        return out << s.year << "-" << s.month << "-" << s.day << " " << s.hour << ":" << s.minute
                   << ":" << s.second;
    }
};

// The DOS dates of the central directory's entries, read from the bytes so no time zone applies.
std::vector<DosStamp> dos_stamps(const fs::path& path) {
    const auto bytes = read_file(path);
    // The last end-record signature in the file is taken as the end record.
    const auto end = bytes.rfind(std::string("PK\x05\x06", 4));
    EXPECT_NE(end, std::string::npos);
    std::vector<DosStamp> stamps;
    // Offset 16 of the end record holds the central directory's start, offset 10 its total entry
    // count.
    auto at = static_cast<std::size_t>(little_endian(bytes, end + 16, 4));
    for (auto n = little_endian(bytes, end + 10, 2); n > 0; --n) {
        const auto time = little_endian(bytes, at + 12, 2);
        const auto date = little_endian(bytes, at + 14, 2);
        // Date bits 15-9 are years since 1980, 8-5 the month, 4-0 the day; time bits 15-11 the
        // hour, 10-5 the minute, 4-0 the seconds halved. A stored 29 reads as 58 seconds.
        stamps.push_back({static_cast<int>(1980 + (date >> 9)), static_cast<int>(date >> 5 & 15),
                          static_cast<int>(date & 31), static_cast<int>(time >> 11),
                          static_cast<int>(time >> 5 & 63), static_cast<int>((time & 31) * 2)});
        // A central directory entry is 46 fixed bytes plus its name, extra field and comment
        // lengths.
        at += 46 + little_endian(bytes, at + 28, 2) + little_endian(bytes, at + 30, 2) +
              little_endian(bytes, at + 32, 2);
    }
    return stamps;
}

class Export : public ::testing::Test {
  protected:
    // Only the logs folder is made; the destination starts absent.
    void SetUp() override { fs::create_directory(logs_); }

    void put(const std::string& name, const std::string& bytes) const {
        write_file(logs_ / name, bytes);
    }
    std::expected<std::vector<std::string>, std::error_code>
    run(const std::vector<std::string>& names,
        system_clock::time_point now = system_clock::now()) const {
        // `now` defaults to the current time; the date test passes fixed times.
        return export_to(logs_, names, "gui.jsonl", START, dest_, now);
    }

    TempDir dir_;
    fs::path logs_ = dir_ / "logs";
    fs::path dest_ = dir_ / "out";
};

// Generations of one log join oldest first (.2, .1, then the plain name). An absent log is left
// out, an empty one kept, and gui.jsonl is kept with no file of its own.
TEST_F(Export, ZipHoldsOneDeflatedEntryPerIncludedLogInListOrder) {
    put("desktop.2.jsonl", "d2\n");
    put("desktop.1.jsonl", "d1\n");
    put("desktop.jsonl", "d0\n");
    put("r52.jsonl", ""); // an empty log still counts; bridge has no file at all
    const auto result = run(ALL);
    ASSERT_TRUE(result) << result.error().message();
    const std::vector<std::string> included = {"desktop.jsonl", "r52.jsonl", "gui.jsonl"};
    EXPECT_EQ(*result, included);

    const auto entries = read_zip(dest_);
    ASSERT_EQ(entries.size(), 3u);
    // The own log's entry holds just the start line, since gui.jsonl was never written.
    const std::string contents[] = {"d2\nd1\nd0\n", "", START};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].name, included[i]);
        EXPECT_EQ(entries[i].content, contents[i]) << entries[i].name;
        EXPECT_EQ(entries[i].method, ZIP_CM_DEFLATE) << entries[i].name;
    }
    // unzip's test mode checks the archive with a second, separate reader.
    const auto command = "unzip -tq '" + dest_.string() + "' >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST_F(Export, KeepsEveryNonEmptyLineAsItIsWithOneNewline) {
    struct Case {
        std::string bytes;
        std::string content;
    };
    // Empty lines are dropped and a missing final newline added, while carriage returns,
    // blank-looking lines and text that is not JSON stay as they are.
    const Case cases[] = {
        {"a\n\nb", "a\nb\n"},
        {"\n\n", ""},
        {"x\r\ny\r\n", "x\r\ny\r\n"},
        {" \nnot json", " \nnot json\n"},
    };
    for (const auto& c : cases) {
        put("desktop.jsonl", c.bytes);
        const auto result = run({"desktop.jsonl"});
        ASSERT_TRUE(result);
        EXPECT_EQ(read_file(dest_), c.content) << c.bytes;
    }
}

TEST_F(Export, PutsTheStartLineOnceAtTheHeadOfTheOwnLog) {
    const std::string earlier_start = R"({"msg":"Started.","t":"before"})";
    // Copies of START in older generations are dropped, an earlier start line that differs stays,
    // and "c" without a newline still ends its own line.
    put("gui.2.jsonl", earlier_start + "\na\n" + START);
    put("gui.1.jsonl", "b\n" + START + "c");
    put("gui.jsonl", "d\n");
    const auto result = run({"gui.jsonl"});
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::vector<std::string>{"gui.jsonl"});
    EXPECT_EQ(read_file(dest_), START + earlier_start + "\na\nb\nc\nd\n");
}

TEST_F(Export, AddsNoStartLineWhenTheOwnLogIsNotListed) {
    put("desktop.jsonl", START);
    put("gui.jsonl", "own\n");
    // gui.jsonl is not listed, so no start line is added, while the START that desktop.jsonl holds
    // is kept as an ordinary line.
    const auto result = run({"desktop.jsonl", "bridge.jsonl"});
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::vector<std::string>{"desktop.jsonl"});
    const auto entries = read_zip(dest_);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].content, START);
}

TEST_F(Export, WritesAnEmptyArchiveWhenNoListedLogExists) {
    const auto result = run({"desktop.jsonl", "bridge.jsonl"});
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());
    // No entries still gives an archive that libzip opens as valid.
    EXPECT_TRUE(read_zip(dest_).empty());
}

TEST_F(Export, TruncatesAnExistingDestination) {
    write_file(dest_, "an older export that is longer");
    const auto result = run({"desktop.jsonl"});
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());
    EXPECT_EQ(read_file(dest_), "");
}

TEST_F(Export, CreatesTheDestinationReadableByAllLessTheMask) {
    // The file is created with 0666 less the umask; with 027 that is 0640.
    for (const mode_t mask : {0, 027}) {
        const ScopedUmask scoped(mask);
        fs::remove(dest_);
        ASSERT_TRUE(run(ALL));
        EXPECT_EQ(mode_of(dest_), 0666 & ~mask);
    }
}

TEST_F(Export, FailsBeforeTouchingTheDestinationWhenAGenerationCannotBeRead) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        std::string error; // the text the page shows
    };
    const std::string not_regular = "A log file is not a regular file.";
    // Each case plants one kind of entry at bridge.1.jsonl and names the error message the export
    // must then report.
    const Case cases[] = {
        {"directory", [](const fs::path& at) { fs::create_directory(at); }, "Is a directory"},
        // A link is never read through, wherever it points.
        {"link",
         [this](const fs::path& at) {
             write_file(dir_ / "secret", "secret\n");
             fs::create_symlink(dir_ / "secret", at);
         },
         "Too many levels of symbolic links"},
        // Nobody writes to it: reading it would wait for ever.
        {"fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, not_regular},
        // The system refuses to open it (ENXIO), a text that names no kind of file.
        {"socket",
         [](const fs::path& at) {
             // Binding the socket to the path creates a socket file, which remains after the
             // descriptor is closed.
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // Copying one byte short of the buffer keeps the terminating zero of the zeroed
             // address.
             std::strncpy(address.sun_path, at.c_str(), sizeof address.sun_path - 1);
             ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
             ::close(fd);
         },
         not_regular},
    };
    put("desktop.jsonl", "d0\n");
    for (const auto& c : cases) {
        // Each case starts without a destination and with a fresh planted entry.
        fs::remove(dest_);
        fs::remove(logs_ / "bridge.1.jsonl");
        c.plant(logs_ / "bridge.1.jsonl");
        FifoWatchdog watchdog(logs_ / "bridge.1.jsonl");
        const auto result = run(ALL);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message(), c.error) << c.name;
        EXPECT_FALSE(fs::exists(dest_)) << c.name;

        // A second run with a destination already there must fail too and leave that destination
        // unchanged.
        write_file(dest_, "kept");
        EXPECT_FALSE(run(ALL)) << c.name;
        EXPECT_EQ(read_file(dest_), "kept") << c.name;
        // A true result from stop() fails the case, with the message that the export waited for a
        // writer.
        EXPECT_FALSE(watchdog.stop()) << c.name << ": the export waited for a writer";
    }
}

// A link is never read, so the size of what it points at sizes nothing either.
TEST_F(Export, ALinkToAHugeFileIsRefusedWithoutSizingTheExportByIt) {
    put("bridge.1.jsonl", "b1\n");
    const auto huge = dir_ / "huge";
    write_file(huge, "");
    // 2^40 bytes, which the file system does not need to allocate.
    fs::resize_file(huge, std::uintmax_t{1} << 40); // sparse: a terabyte that takes no room
    fs::create_symlink(huge, logs_ / "bridge.jsonl");
    const auto result = run(ALL);
    ASSERT_FALSE(result);
    // Refusing the link gives ELOOP, which compares equal to this errc.
    EXPECT_EQ(result.error(), std::errc::too_many_symbolic_link_levels);
    EXPECT_FALSE(fs::exists(dest_));
}

TEST_F(Export, ReplacesALinkAtTheDestinationAndLeavesItsTargetAlone) {
    put("desktop.jsonl", "d\n");
    const auto target = dir_ / "target";
    // The link is replaced both when its target exists and when it dangles; the two entries
    // expected are desktop.jsonl and the own log.
    for (const bool target_exists : {true, false}) {
        fs::remove(dest_);
        fs::remove(target);
        if (target_exists) {
            write_file(target, "kept");
        }
        fs::create_symlink(target, dest_);
        ASSERT_TRUE(run(ALL));
        EXPECT_FALSE(fs::is_symlink(dest_));
        EXPECT_EQ(read_zip(dest_).size(), 2u);
        EXPECT_EQ(fs::exists(target), target_exists);
        if (target_exists) {
            EXPECT_EQ(read_file(target), "kept");
        }
    }
}

// The names in `folder` with their contents, one "name: content" per line, sorted.
std::string listing(const fs::path& folder) {
    // Entries are sorted so that the listing does not depend on directory order.
    std::vector<std::string> lines;
    for (const auto& entry : fs::directory_iterator(folder)) {
        lines.push_back(entry.path().filename().string() + ": " + shown(read_file(entry.path())));
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

TEST_F(Export, AFullFolderGetsNoPartOfTheExportAndKeepsAnEarlierOne) {
    // Random hex does not compress to fit the folder.
    std::mt19937 random(7);
    std::string bytes;
    while (bytes.size() < 400'000) {
        char line[32];
        std::snprintf(line, sizeof line, "%08x%08x\n", static_cast<unsigned>(random()),
                      static_cast<unsigned>(random()));
        bytes += line;
    }
    put("desktop.jsonl", bytes);
    const auto downloads = dir_ / "downloads";
    fs::create_directory(downloads);
    // The single-name list and ALL must both end with the folder unchanged.
    for (const auto& names : {std::vector<std::string>{"desktop.jsonl"}, ALL}) {
        const auto run = on_small_fs(downloads, 64 * 1024, [&](int) {
            write_file(downloads / "out", "earlier");
            const auto result = export_to(logs_, names, "gui.jsonl", START, downloads / "out");
            return (result ? std::string("exported") : result.error().message()) + "\n" +
                   listing(downloads);
        });
        ASSERT_TRUE(run);
        // The expected output is the text of the error the full file system gave, then a listing
        // with only the earlier "out", so nothing else is left in the folder.
        EXPECT_EQ(run->output, std::string(std::strerror(run->full_error)) + "\nout: earlier\n")
            << names.size() << " names";
    }
}

TEST_F(Export, FailsWhenTheDestinationCannotBeCreated) {
    // The destination's parent folder does not exist, so creating it fails with ENOENT.
    const auto result = export_to(logs_, ALL, "gui.jsonl", START, dir_ / "missing/out.zip");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
}

TEST_F(Export, DatesEntriesInUtcOrOnTheFirstDayOf1980) {
    // A zone off UTC shows any use of local time; its summer time skips 02:00-03:00 local on
    // the last Sunday of March, which must not move a UTC time that falls into that hour.
    const ScopedEnv tz("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    ::tzset();
    struct Case {
        sys_seconds now;
        DosStamp stamp;
    };
    // Odd seconds round down (59 to 58), and 02:30 on the last Sunday of March stays 02:30. Times
    // before 1980 or from 2108 on, past the DOS year range, all become 1980-01-01 00:00:00.
    const Case cases[] = {
        {sys_days{2030y / 6 / 15} + 13h + 45min + 59s, {2030, 6, 15, 13, 45, 58}},
        {sys_days{2030y / 12 / 31} + 23h + 59min + 58s, {2030, 12, 31, 23, 59, 58}},
        {sys_days{2030y / 3 / 31} + 2h + 30min, {2030, 3, 31, 2, 30, 0}},
        {sys_days{1975y / 3 / 1} + 12h, {1980, 1, 1, 0, 0, 0}},
        {sys_days{1960y / 3 / 1}, {1980, 1, 1, 0, 0, 0}},
        {sys_days{2108y / 1 / 1} + 1h, {1980, 1, 1, 0, 0, 0}},
    };
    put("desktop.jsonl", "d\n");
    for (const auto& c : cases) {
        ASSERT_TRUE(run(ALL, c.now));
        const auto stamps = dos_stamps(dest_);
        // One stamp each for desktop.jsonl and the own log.
        ASSERT_EQ(stamps.size(), 2u);
        for (const auto& stamp : stamps) {
            EXPECT_EQ(stamp, c.stamp);
        }
    }
}

} // namespace
} // namespace client_log::file
