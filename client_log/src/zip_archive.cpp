#include "zip_archive.hpp"

#include <memory>
#include <string>

#include <zip.h>

#include "fd.hpp"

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

// Copies the finished archive out of its memory source into `fd`.
std::error_code copy_out(zip_source_t* source, int fd) {
    if (zip_source_open(source) != 0) {
        return to_error_code(zip_source_error(source));
    }
    std::string chunk(1 << 16, '\0');
    std::error_code result;
    for (;;) {
        const auto n = zip_source_read(source, chunk.data(), chunk.size());
        if (n < 0) {
            result = to_error_code(zip_source_error(source));
            break;
        }
        if (n == 0) {
            break;
        }
        result = write_all(fd, std::string_view(chunk).substr(0, static_cast<std::size_t>(n)));
        if (result) {
            break;
        }
    }
    zip_source_close(source);
    return result;
}

} // namespace

const std::error_category& zip_category() {
    static const ZipCategory category;
    return category;
}

std::error_code write_zip(int fd, const std::vector<ZipEntry>& entries, DosTime modified) {
    if (entries.empty()) {
        return write_all(fd, EMPTY_ARCHIVE);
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
    return copy_out(source.get(), fd);
}

} // namespace client_log::detail
