#pragma once
// Set-up that report posts need once per process.

namespace client_log::report::detail {

// Initialises the HTTP and TLS libraries once, keeping their clean-up at exit away from sender
// threads that may still run then. Any thread; best called before any other thread posts.
void prepare_post();

} // namespace client_log::report::detail
