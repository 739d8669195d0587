/*
 * Trims a rendered panic stack so it begins after the panic machinery's own frames. `trim_stack`
 * walks the text line by line, counting only frame lines, which are digits then ": " after leading
 * white space. Whenever a frame line follows a frame line that names the machinery, the cut moves
 * to its start. Only the first 30 frame lines are looked at, and the result is a view into
 * `rendered`.
 */
#include "panic_stack.hpp"

#include <cstddef>

#include "platform/panic.hpp"

namespace client_log::detail {

namespace {

constexpr std::size_t FRAMES_LOOKED_AT = 30;

// "  12: symbol\n" is a frame line; "     at file.cpp:3\n" and ": x" are not.
bool is_frame_line(std::string_view line) {
    const auto start = line.find_first_not_of(" \t\r\n\v\f");
    if (start == std::string_view::npos) {
        return false;
    }
    line.remove_prefix(start);
    const auto colon = line.find(": ");
    if (colon == 0 || colon == std::string_view::npos) {
        return false;
    }
    return line.substr(0, colon).find_first_not_of("0123456789") == std::string_view::npos;
}

bool names_the_machinery(std::string_view line) {
    for (std::string_view marker : platform::panic::FRAME_MARKERS) {
        if (line.find(marker) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

} // namespace

std::string_view trim_stack(std::string_view rendered) {
    std::size_t offset = 0;
    std::size_t frames = 0;
    std::size_t cut = 0;
    bool previous_marked = false;
    while (offset < rendered.size()) {
        const auto end = rendered.find('\n', offset);
        const std::size_t next = end == std::string_view::npos ? rendered.size() : end + 1;
        const std::string_view line = rendered.substr(offset, next - offset);
        if (is_frame_line(line)) {
            if (++frames > FRAMES_LOOKED_AT) {
                break;
            }
            // Non-frame lines between frames keep the mark. For example, if frames 0 and 1 name
            // the machinery and frame 2 does not, the cut lands at frame 2's line, even with "at
            // file:line" lines in between.
            if (previous_marked) {
                cut = offset;
            }
            previous_marked = names_the_machinery(line);
        }
        offset = next;
    }
    return rendered.substr(cut);
}

} // namespace client_log::detail
