#include "web_processes.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

namespace shell_test {

int kill_web_processes() {
    // Parent and command name of every process; the web process may sit under a sandbox.
    std::map<int, std::pair<int, std::string>> processes;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        int parent = 0;
        char state = 0;
        std::istringstream rest(line.substr(close + 1));
        if (rest >> state >> parent)
            processes[std::stoi(name)] = {parent, line.substr(open + 1, close - open - 1)};
    }
    const auto descends_from_us = [&](int pid) {
        for (int hops = 0; hops < 64 && pid > 1; ++hops) {
            const auto it = processes.find(pid);
            if (it == processes.end())
                return false;
            pid = it->second.first;
            if (pid == getpid())
                return true;
        }
        return false;
    };
    int killed = 0;
    for (const auto& [pid, process] : processes) {
        // The kernel keeps 15 bytes of the name: "WebKitWebProces".
        if (process.second.starts_with("WebKitWebProces") && descends_from_us(pid) &&
            kill(pid, SIGKILL) == 0)
            ++killed;
    }
    return killed;
}

} // namespace shell_test
