// A second process for the reporter tests.
//   report_child report <endpoint> <log dir> <session>   makes one crash report, then waits to
//                                                         be killed
//   report_child lock <path>                              holds the file's lock until stdin ends
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "client_log/report.hpp"

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "report" && argc == 5) {
        client_log::report::Reporter reporter(argv[2], "lanternfield", argv[3], argv[4]);
        reporter.observe({"{\"msg\":\"before\"}\n", std::nullopt});
        reporter.observe({"{\"msg\":\"Panic.\"}\n", "app\nPanic.\nPanic\n0"});
        for (;;) {
            ::pause();
        }
    }
    if (mode == "lock" && argc == 3) {
        const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
            return 1;
        }
        std::puts("locked");
        std::fflush(stdout);
        char byte;
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
        return 0;
    }
    std::fputs("usage: report_child report <endpoint> <dir> <session> | lock <path>\n", stderr);
    return 2;
}
