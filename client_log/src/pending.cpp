#include "pending.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "client_log/report.hpp"
#include "regular_file.hpp"

namespace client_log::report::pending {

namespace {

namespace fs = std::filesystem;

int retry_flock(int fd, int operation) {
    int result;
    do {
        result = ::flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Creates `dir` and its missing parents with 0700; a folder that exists already is fine.
bool make_private_dirs(const fs::path& dir) {
    fs::path current;
    for (const fs::path& part : dir) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) != 0) {
            struct stat info {};
            if (errno != EEXIST || ::stat(current.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
                return false;
            }
        }
    }
    return true;
}

// The whole file, or none when a read fails.
std::optional<std::string> read_all(int fd) {
    std::string contents;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (got == 0) {
            return contents;
        }
        contents.append(buffer, static_cast<std::size_t>(got));
    }
}

// "a.b.jsonl" => "jsonl"   ".tmp" => "tmp"   "jsonl" => none
std::optional<std::string> extension_of(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) {
        return std::nullopt;
    }
    return name.substr(dot + 1);
}

// The folder `dir` itself; none when it cannot be opened or is a link.
platform::posix::Fd open_folder(const fs::path& dir) {
    return platform::posix::Fd(
        ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

struct DirClose {
    void operator()(DIR* listing) const { ::closedir(listing); }
};

} // namespace

std::optional<File> write(const fs::path& dir, std::string_view session, std::size_t n,
                          std::string_view body) {
    if (!make_private_dirs(dir)) {
        return std::nullopt;
    }
    platform::posix::Fd folder = open_folder(dir);
    if (!folder) {
        return std::nullopt;
    }
    const std::string stem = std::string(session) + "-" + std::to_string(n);
    const std::string tmp = stem + ".tmp";
    const std::string final_name = stem + ".jsonl";
    platform::posix::Fd fd(
        ::openat(folder.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
        return std::nullopt; // an existing file is someone else's: leave it
    }
    const int at = folder.get();
    File file(std::move(folder), tmp, std::move(fd));
    // A report that cannot be written whole leaves no file.
    if (retry_flock(file.fd(), LOCK_EX) != 0 || platform::posix::write_all(file.fd(), body) ||
        ::renameat(at, tmp.c_str(), at, final_name.c_str()) != 0) {
        file.remove();
        return std::nullopt;
    }
    file.renamed(final_name);
    return file;
}

std::vector<fs::path> list(const fs::path& dir) {
    std::vector<fs::path> paths;
    platform::posix::Fd folder = open_folder(dir);
    if (!folder) {
        return paths;
    }
    const std::unique_ptr<DIR, DirClose> listing(::fdopendir(folder.get()));
    if (!listing) {
        return paths;
    }
    folder.release(); // the listing owns it now
    while (const dirent* entry = ::readdir(listing.get())) {
        const fs::path path = dir / entry->d_name;
        const auto extension = extension_of(path);
        if (extension == "jsonl" || extension == "tmp") {
            paths.push_back(path);
        }
    }
    return paths;
}

void sweep(const std::vector<fs::path>& paths, const std::string& url) {
    for (const fs::path& path : paths) {
        // The folder is opened again: it may have been replaced by a link since it was listed.
        const platform::posix::Fd folder = open_folder(path.parent_path());
        if (!folder) {
            continue;
        }
        const std::string name = path.filename().string();
        struct stat opened {};
        const platform::posix::Fd fd =
            client_log::detail::open_regular(folder.get(), name.c_str(), O_RDONLY, 0, opened);
        if (!fd) {
            continue; // gone, or a link or special file that is not ours to remove
        }
        if (retry_flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            continue; // a running sender or sweep owns it
        }
        const std::optional<std::string> contents = read_all(fd.get());
        struct stat info {};
        if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            continue; // another process took it after we opened it
        }
        if (::unlinkat(folder.get(), name.c_str(), 0) != 0) {
            continue;
        }
        if (extension_of(path) == "jsonl" && contents && !contents->empty()) {
            post(url, *contents);
        }
    }
}

} // namespace client_log::report::pending
