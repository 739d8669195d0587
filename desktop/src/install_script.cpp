/*
 * Builds the shell text by copying INSTALL_SCRIPT and putting cloud_origin in place of each
 * "__CLOUD__".
 */
#include "install_script.hpp"

namespace lanternfield_gui {

std::string script_text(std::string_view cloud_origin) {
    constexpr std::string_view placeholder = "__CLOUD__";
    std::string text;
    text.reserve(INSTALL_SCRIPT.size() + 2 * cloud_origin.size());
    std::size_t from = 0;
    for (std::size_t at = INSTALL_SCRIPT.find(placeholder); at != std::string_view::npos;
         at = INSTALL_SCRIPT.find(placeholder, from)) {
        text.append(INSTALL_SCRIPT.substr(from, at - from)).append(cloud_origin);
        // Searching resumes past the placeholder, always in INSTALL_SCRIPT, so an origin
        // containing "__CLOUD__" is never replaced again. For example, "a__CLOUD__b" with "x"
        // gives "axb".
        from = at + placeholder.size();
    }
    text.append(INSTALL_SCRIPT.substr(from));
    return text;
}

} // namespace lanternfield_gui
