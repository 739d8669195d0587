#include "state.hpp"

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace platform::client {

std::expected<json, std::string> read_state(const Layout& layout) {
    fs::path path = layout.root / "state.json";
    std::ifstream in(path);
    if (!in) {
        return json::object();
    }
    std::stringstream text;
    text << in.rdbuf();
    json state = json::parse(text.str(), nullptr, false);
    if (state.is_discarded() || !state.is_object()) {
        return std::unexpected(path.string() + " is not a JSON object");
    }
    return state;
}

std::expected<void, std::string> write_state(const Layout& layout, const json& state) {
    std::error_code error;
    fs::create_directories(layout.root, error);
    fs::path path = layout.root / "state.json";
    fs::path fresh = layout.root / (".state.json." + std::to_string(::getpid()));
    {
        std::ofstream out(fresh, std::ios::trunc);
        out << state.dump(2) << '\n';
        if (!out.flush()) {
            return std::unexpected("cannot write " + fresh.string());
        }
    }
    fs::rename(fresh, path, error);
    if (error) {
        fs::remove(fresh, error);
        return std::unexpected("cannot write " + path.string());
    }
    return {};
}

std::optional<int> play_outcome(const json& state, const std::string& command) {
    const json* outcome = nullptr;
    if (auto outcomes = state.find("outcomes"); outcomes != state.end() && outcomes->is_object()) {
        if (auto found = outcomes->find(command); found != outcomes->end() && found->is_object()) {
            outcome = &*found;
        }
    }
    if (outcome == nullptr) {
        return std::nullopt;
    }
    double delay = outcome->value("delay", 0.0);
    if (delay > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    }
    if (std::string line = outcome->value("stderr", std::string()); !line.empty()) {
        std::cerr << line << std::endl;
    }
    int exit = outcome->value("exit", 0);
    return exit == 0 ? std::nullopt : std::optional<int>(exit);
}

} // namespace platform::client
