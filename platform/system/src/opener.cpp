#include "platform/runtime/child.hpp"
#include "platform/system.hpp"

namespace platform::system {

std::expected<void, std::string> open(const std::string& target) {
    const auto status = platform::runtime::Command("xdg-open")
                            .arg(target)
                            .standard_input(platform::runtime::Input::null)
                            .status();
    if (!status) {
        return std::unexpected(status.error().message());
    }
    if (status->code) {
        if (*status->code == 0) {
            return {};
        }
        return std::unexpected("The system opener xdg-open exited with status " +
                               std::to_string(*status->code) + ".");
    }
    return std::unexpected("The system opener xdg-open was ended by signal " +
                           std::to_string(status->signal.value_or(0)) + ".");
}

} // namespace platform::system
