#pragma once
// A program's processes as /proc shows them: the ones below it, and what each costs in memory.
#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

namespace bench {

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every process below root, at this moment.
inline std::set<pid_t> descendants(pid_t root) {
    std::map<pid_t, pid_t> parent;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* e = readdir(proc)) {
            const pid_t pid = std::atoi(e->d_name);
            if (pid <= 0)
                continue;
            const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
            const auto close_paren = stat.rfind(')');
            if (close_paren == std::string::npos)
                continue;
            parent[pid] = std::atoi(stat.c_str() + close_paren + 4); // ") S ppid"
        }
        closedir(proc);
    }
    std::set<pid_t> out;
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : parent)
            if ((ppid == root || out.contains(ppid)) && out.insert(pid).second)
                grew = true;
    }
    return out;
}

// The proportional set size of one process in MiB; 0 when it is gone.
inline double pss_mib(pid_t pid) {
    const std::string rollup = read_text("/proc/" + std::to_string(pid) + "/smaps_rollup");
    const auto at = rollup.find("\nPss:");
    return at == std::string::npos ? 0 : std::atof(rollup.c_str() + at + 5) / 1024.0;
}

} // namespace bench
