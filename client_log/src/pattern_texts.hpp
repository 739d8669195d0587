#pragma once
// The texts that the pattern statics are compiled from, for checks that compile them again.
#include <string_view>
#include <vector>

namespace client_log::record::detail {

// The dump pattern, the ten redaction patterns in their order, then the private-name pattern.
std::vector<std::string_view> pattern_texts();

} // namespace client_log::record::detail
