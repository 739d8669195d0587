#pragma once
// The install script's run inside connect: /bin/sh -c with the script, its whole output gathered.
//
//   <temporary folder>/lanternfield-install-XXXXXX/     the run's TMPDIR, gone with the run
//   <temporary folder>/lanternfield-install-XXXXXX/tmp.XXXXXXXXXX/release.zip   the script's work
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "platform/runtime/child.hpp"

namespace lanternfield_gui {

// `/bin/sh -c <script for cloud_origin>` with standard input on the null device and both outputs
// piped, killed with everything it started when dropped. Nothing runs yet. Any thread.
platform::runtime::Command install_command(std::string_view cloud_origin);

// Runs `install` to its end, gathering its output up to CAPTURE_LIMIT (past it,
// CaptureError::output_limit, and the script is ended with its group; output_limit_at_exit when
// it had ended by itself). The script gets a TMPDIR of
// the run's own, removed with what it holds once the script has ended or been killed: a killed
// script's exit trap never runs, and its work folder would stay. The system's error when it cannot
// start or be waited for. Inside a task.
asio::awaitable<std::expected<platform::runtime::CapturedOutput, std::error_code>>
run_install(const platform::runtime::Command& install);

// The failure text of a script's standard error: lossy UTF-8, white space trimmed at both ends,
// cut to ERROR_TEXT_LIMIT:
//   "  curl: (6) no host\nlanternfield install: cannot read x\n" => "curl: (6) no host\n..."
//   "\u00A0\t\n" => ""
// Any thread.
std::string install_error_text(std::string_view stderr_bytes);

} // namespace lanternfield_gui
