#include "connect.hpp"

namespace lanternfield_gui {

asio::awaitable<std::expected<void, std::string>> connect(App) {
    co_return std::unexpected(std::string("Connect is not available yet."));
}

} // namespace lanternfield_gui
