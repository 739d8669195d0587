#pragma once
// Cutting the panic machinery's own frames off a rendered stack.
#include <string_view>

namespace client_log::detail {

// The rendered stack from the frame line after the last one, among the first 30, that names the
// panic machinery; the whole text when there is none. Any thread.
std::string_view trim_stack(std::string_view rendered);

} // namespace client_log::detail
