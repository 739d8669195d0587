#include "zip_archive.hpp"

#include <memory>
#include <string>

#include <zip.h>

#include "platform/posix/fd.hpp"

namespace client_log::detail {

namespace {

class ZipCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "libzip"; }
    std::string message(int code) const override {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return text;
    }
};

std::error_code to_error_code(const zip_error_t* error) {
    if (zip_error_system_type(error) == ZIP_ET_SYS) {
        return {zip_error_code_system(error), std::system_category()};
    }
    return {zip_error_code_zip(error), zip_category()};
}

struct SourceFree {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using Source = std::unique_ptr<zip_source_t, SourceFree>;

struct ArchiveDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveDiscard>;

// libzip writes no archive at all for no entries; an empty archive is its end record alone.
constexpr std::string_view EMPTY_ARCHIVE{"PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22};

std::error_code add_entry(zip_t* archive, const ZipEntry& entry, DosTime modified) {
    // The content outlives the archive, so libzip reads it in place.
    zip_source_t* data = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    if (data == nullptr) {
        return to_error_code(zip_get_error(archive));
    }
    const std::string name(entry.name);
    const auto index = zip_file_add(archive, name.c_str(), data, 0);
    if (index < 0) {
        zip_source_free(data);
        return to_error_code(zip_get_error(archive));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_dostime(archive, i, modified.time, modified.date, 0) != 0) {
        return to_error_code(zip_get_error(archive));
    }
    return {};
}

// The finished archive, read back out of its memory source.
std::error_code read_out(zip_source_t* source, std::string& bytes) {
    if (zip_source_open(source) != 0) {
        return to_error_code(zip_source_error(source));
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(source, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0) {
        bytes.reserve(static_cast<std::size_t>(st.size));
    }
    std::error_code result;
    std::string chunk(1 << 16, '\0');
    for (;;) {
        const auto n = zip_source_read(source, chunk.data(), chunk.size());
        if (n < 0) {
            result = to_error_code(zip_source_error(source));
            break;
        }
        if (n == 0) {
            break;
        }
        bytes.append(chunk, 0, static_cast<std::size_t>(n));
    }
    zip_source_close(source);
    return result;
}

// Workaround: libzip 1.7 turns a DOS time into local time and back when it writes the archive,
// which moves a UTC time that falls into a local daylight-saving gap by an hour. This writes
// `modified` into every local header and central directory entry again. Remove it once the
// libzip we build with keeps the DOS time as given. An archive it cannot follow is left alone.
void restamp(std::string& zip, DosTime modified) {
    constexpr std::size_t END_SIZE = 22;
    const auto u16 = [&zip](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(zip[at]) |
                                          static_cast<unsigned char>(zip[at + 1]) << 8);
    };
    const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    const auto put = [&zip](std::size_t at, std::uint16_t value) {
        zip[at] = static_cast<char>(value & 0xFF);
        zip[at + 1] = static_cast<char>(value >> 8);
    };
    const auto has = [&zip](std::size_t at, std::size_t size, std::string_view signature) {
        return at + size <= zip.size() && zip.compare(at, signature.size(), signature) == 0;
    };
    // libzip writes no archive comment, so the end record closes the archive.
    if (zip.size() < END_SIZE || !has(zip.size() - END_SIZE, END_SIZE, "PK\x05\x06")) {
        return;
    }
    const auto end = zip.size() - END_SIZE;
    std::size_t entry = u32(end + 16);
    for (auto count = u16(end + 10); count > 0; --count) {
        if (!has(entry, 46, "PK\x01\x02")) {
            return;
        }
        const std::size_t local = u32(entry + 42);
        if (!has(local, 30, "PK\x03\x04")) {
            return;
        }
        put(entry + 12, modified.time);
        put(entry + 14, modified.date);
        put(local + 10, modified.time);
        put(local + 12, modified.date);
        entry += 46 + u16(entry + 28) + u16(entry + 30) + u16(entry + 32);
    }
}

} // namespace

const std::error_category& zip_category() {
    static const ZipCategory category;
    return category;
}

std::error_code write_zip(int fd, const std::vector<ZipEntry>& entries, DosTime modified) {
    if (entries.empty()) {
        return platform::posix::write_all(fd, EMPTY_ARCHIVE);
    }
    zip_error_t error;
    zip_error_init(&error);
    Source source(zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!source) {
        const auto code = to_error_code(&error);
        zip_error_fini(&error);
        return code;
    }
    Archive archive(zip_open_from_source(source.get(), ZIP_TRUNCATE, &error));
    if (!archive) {
        const auto code = to_error_code(&error);
        zip_error_fini(&error);
        return code;
    }
    zip_error_fini(&error);
    // The archive now owns the source; keep it alive past zip_close to read the bytes back.
    zip_source_keep(source.get());

    for (const auto& entry : entries) {
        if (const auto code = add_entry(archive.get(), entry, modified)) {
            return code;
        }
    }
    if (zip_close(archive.get()) != 0) {
        return to_error_code(zip_get_error(archive.get()));
    }
    archive.release(); // zip_close freed it
    std::string bytes;
    if (const auto code = read_out(source.get(), bytes)) {
        return code;
    }
    restamp(bytes, modified);
    return platform::posix::write_all(fd, bytes);
}

} // namespace client_log::detail
