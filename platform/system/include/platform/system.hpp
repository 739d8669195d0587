#pragma once
// The user's system facts that the program asks the platform for.
#include <optional>
#include <string>

namespace platform::system {

// The user's preferred locale as a BCP 47 tag ("en_US.UTF-8" => "en-US"); none when the locale
// environment is unset, "C" or "POSIX". Any thread.
std::optional<std::string> preferred_locale();

} // namespace platform::system
