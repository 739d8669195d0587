#include "state.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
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
    // A file that cannot be opened, most often one that does not exist yet, counts as an empty
    // state rather than an error.
    if (!in) {
        return json::object();
    }
    std::stringstream text;
    text << in.rdbuf();
    json state = json::parse(text.str(), nullptr, false);
    // Parsing without exceptions marks bad JSON as discarded; valid JSON that is not an object is
    // refused as well.
    if (state.is_discarded() || !state.is_object()) {
        return std::unexpected(path.string() + " is not a JSON object");
    }
    return state;
}

std::expected<void, std::string> write_state(const Layout& layout, const json& state) {
    std::error_code error;
    fs::create_directories(layout.root, error);
    fs::path path = layout.root / "state.json";
    // The pid in the name keeps two writers from sharing one temporary file, and the rename lets
    // readers see either the old file or the new one.
    fs::path fresh = layout.root / (".state.json." + std::to_string(::getpid()));
    {
        std::ofstream out(fresh, std::ios::trunc);
        // Indented by two spaces and ended with a newline.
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

namespace {

// The text of a string, or the bytes of an array of numbers.
std::string bytes_of(const json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    std::string bytes;
    // Each number in an array becomes one byte, so [104, 105] gives "hi".
    for (const json& byte : value) {
        bytes += static_cast<char>(byte.get<int>());
    }
    return bytes;
}

// Writes every byte to fd; false once a write fails.
bool write_all(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A write interrupted by a signal is retried; a zero-length or failing write stops.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Plays one step; the exit status when the step ends the command.
std::optional<int> play_step(const json& step) {
    // Only the first key found, in this order, acts; a step with none of them does nothing.
    if (auto out = step.find("out"); out != step.end()) {
        write_all(STDOUT_FILENO, bytes_of(*out));
    } else if (auto err = step.find("err"); err != step.end()) {
        write_all(STDERR_FILENO, bytes_of(*err));
    } else if (auto left = step.find("leave_behind"); left != step.end()) {
        // A process of the command's group that keeps its standard output and error open.
        if (::fork() == 0) {
            std::this_thread::sleep_for(std::chrono::duration<double>(left->get<double>()));
            std::_Exit(0);
        }
    } else if (auto writing = step.find("leave_writing"); writing != step.end()) {
        if (::fork() == 0) {
            std::string text;
            // 32 * 1024 lines of "y\n" make a 65536-byte block, written again and again to the
            // given descriptor until a write fails.
            for (int i = 0; i < 32 * 1024; ++i) {
                text += "y\n";
            }
            while (write_all(writing->get<int>(), text)) {
            }
            std::_Exit(0);
        }
    } else if (auto sleep = step.find("sleep"); sleep != step.end()) {
        std::this_thread::sleep_for(std::chrono::duration<double>(sleep->get<double>()));
    } else if (auto path = step.find("wait_for"); path != step.end()) {
        while (!fs::exists(path->get<std::string>())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } else if (auto signal = step.find("signal"); signal != step.end()) {
        // Resetting to the default action first lets the raised signal end the process as it would
        // by default.
        std::signal(signal->get<int>(), SIG_DFL);
        std::raise(signal->get<int>());
    } else if (auto exit = step.find("exit"); exit != step.end()) {
        // Only exit ends the steps early; every other step falls through to the next.
        return exit->get<int>();
    }
    return std::nullopt;
}

} // namespace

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
    // delay is in seconds and may be fractional, e.g. 0.25.
    double delay = outcome->value("delay", 0.0);
    if (delay > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    }
    if (auto steps = outcome->find("steps"); steps != outcome->end() && steps->is_array()) {
        for (const json& step : *steps) {
            if (auto exit = play_step(step)) {
                return exit;
            }
        }
    }
    if (std::string line = outcome->value("stderr", std::string()); !line.empty()) {
        std::cerr << line << std::endl;
    }
    int exit = outcome->value("exit", 0);
    // An exit of 0, the default, returns none, so the real command still runs after the outcome.
    return exit == 0 ? std::nullopt : std::optional<int>(exit);
}

} // namespace platform::client
