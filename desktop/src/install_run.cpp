#include "install_run.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>

#include <asio/this_coro.hpp>

#include "child.hpp"
#include "install_script.hpp"
#include "platform/runtime/utf8.hpp"

namespace lanternfield_gui {

namespace {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class RunFolder {
  public:
    RunFolder() {
        std::error_code ec;
        const fs::path base = fs::temp_directory_path(ec);
        if (ec) {
            return;
        }
        std::string pattern = (base / "lanternfield-install-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = std::move(pattern);
        }
    }
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;
    // Best effort. A killed tool may still finish the call it was in (a file it was creating), so
    // a failed removal is tried again.
    ~RunFolder() {
        if (!path_) {
            return;
        }
        std::error_code ec;
        for (int attempt = 0; attempt < 3; ++attempt) {
            fs::remove_all(*path_, ec);
            if (!ec) {
                return;
            }
        }
    }

    // None when no folder could be made: the script then makes its work folder where it would.
    const std::optional<fs::path>& path() const { return path_; }

  private:
    std::optional<fs::path> path_;
};

// Unicode's White_Space characters, as UTF-8.
constexpr std::array<std::string_view, 25> WHITE_SPACE = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

// The length of the white-space character that `text` begins (or, with `at_end`, ends) with.
std::size_t white_space_at(std::string_view text, bool at_end) {
    for (std::string_view space : WHITE_SPACE) {
        if (at_end ? text.ends_with(space) : text.starts_with(space)) {
            return space.size();
        }
    }
    return 0;
}

} // namespace

platform::runtime::Command install_command(std::string_view cloud_origin) {
    platform::runtime::Command install = command("/bin/sh");
    install.arg("-c").arg(script_text(cloud_origin));
    install.standard_output(platform::runtime::Output::pipe)
        .standard_error(platform::runtime::Output::pipe);
    return install;
}

asio::awaitable<std::expected<platform::runtime::CapturedOutput, std::error_code>>
run_install(const platform::runtime::Command& install) {
    // Declared before the child, so the folder goes after the child and its group are ended.
    const RunFolder folder;
    platform::runtime::Command in_folder = install;
    if (folder.path()) {
        in_folder.env("TMPDIR", folder.path()->string());
    }
    auto child = in_folder.spawn(co_await asio::this_coro::executor);
    if (!child) {
        co_return std::unexpected(child.error());
    }
    co_return co_await child->wait_with_output({CAPTURE_LIMIT, std::nullopt});
}

std::string install_error_text(std::string_view stderr_bytes) {
    const std::string text = platform::runtime::lossy_utf8(stderr_bytes);
    std::string_view trimmed = text;
    while (const std::size_t n = white_space_at(trimmed, false)) {
        trimmed.remove_prefix(n);
    }
    while (const std::size_t n = white_space_at(trimmed, true)) {
        trimmed.remove_suffix(n);
    }
    return cut_error_text(trimmed);
}

} // namespace lanternfield_gui
