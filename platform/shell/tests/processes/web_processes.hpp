#pragma once
// The WebKit web processes under a test, found through /proc.

namespace shell_test {

// Kills with SIGKILL every WebKit web process that descends from this process, as the kernel's
// out-of-memory killer would; how many it killed.
int kill_web_processes();

} // namespace shell_test
