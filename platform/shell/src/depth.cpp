#include "depth.hpp"

#include <utility>
#include <vector>

namespace platform::shell::detail {

bool within_depth(const nlohmann::json& value, std::size_t limit) {
    if (!value.is_structured())
        return true;
    if (limit == 0)
        return false;
    // One entry a level open: the next child to visit and the end of that container.
    std::vector<std::pair<nlohmann::json::const_iterator, nlohmann::json::const_iterator>> open;
    open.emplace_back(value.cbegin(), value.cend());
    while (!open.empty()) {
        auto& [next, end] = open.back();
        if (next == end) {
            open.pop_back();
            continue;
        }
        const nlohmann::json& child = *next;
        ++next;
        if (!child.is_structured())
            continue;
        if (open.size() >= limit)
            return false;
        open.emplace_back(child.cbegin(), child.cend());
    }
    return true;
}

} // namespace platform::shell::detail
