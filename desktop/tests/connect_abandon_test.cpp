// Abandoning connect while the install script or the client runs: the application ends, its run
// time goes, and with it every process of the run and the script's work folder.
#include "child.hpp"
#include "connect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "connect_fixture.hpp"

namespace lanternfield_gui::testing {
namespace {

// A loopback port that takes connections and never answers: a download from it stalls.
class SilentPort {
  public:
    // SOCK_CLOEXEC keeps the socket out of every child the run starts, so it does not skew their
    // descriptors or hold the port open after the test.
    SilentPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads
        // it back. Connections queue in the backlog but are never accepted or answered, so curl's
        // TLS handshake stalls.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("silent port");
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentPort() { ::close(fd_); }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    std::string url() const {
        return "https://127.0.0.1:" + std::to_string(port_) + "/release.zip";
    }

  private:
    int fd_;
    int port_ = 0;
};

bool running(const std::function<bool(const Process&)>& matches) {
    const auto all = descendants();
    return std::any_of(all.begin(), all.end(), matches);
}

enum class Stage { download, unzip, install, up };

// The names follow the enumerators' order and must be kept in step with Stage.
std::string stage_name(const ::testing::TestParamInfo<Stage>& stage) {
    constexpr const char* names[] = {"Download", "Unzip", "Install", "Up"};
    return names[static_cast<int>(stage.param)];
}

class ConnectAbandoned : public ConnectTest, public ::testing::WithParamInterface<Stage> {};

TEST_P(ConnectAbandoned, LeavesNoProcessNoWorkFolderAndAClearFlag) {
    SilentPort silent;
    const fs::path unpacked = dir_.path() / "unpacked";
    std::function<bool()> reached;
    switch (GetParam()) {
    case Stage::download:
        // The catalog itself is served normally but names the silent port as the asset, so only
        // the release download stalls.
        publish(silent.url());
        reached = [] {
            // Reached once some descendant runs curl with "-o", which the test takes as the
            // download in progress.
            return running([](const Process& p) {
                return !p.args.empty() && p.args[0] == "curl" &&
                       std::ranges::find(p.args, "-o") != p.args.end();
            });
        };
        break;
    case Stage::unzip:
        // The fake unzip runs the real one, marks `unpacked` only after it succeeds, and then
        // sleeps, holding the run in the unzip step.
        fake_tool("unzip",
                  "/usr/bin/unzip \"$@\" && : > '" + unpacked.string() + "' && sleep 1000");
        reached = [&] { return fs::exists(unpacked); };
        break;
    case Stage::install:
        script("install", steps({forever}));
        reached = [] {
            // Reached when a descendant has exactly three arguments with "install" second, which
            // is taken as the client's install step.
            return running(
                [](const Process& p) { return p.args.size() == 3 && p.args[1] == "install"; });
        };
        break;
    case Stage::up:
        script("up", steps({line({{"message", "working"}}), forever}));
        // Two events means the preparing event and the relayed "working" line, so the client is
        // running its `up` step.
        reached = [this] { return app_.events().size() == 2; };
        break;
    }
    // Counted before the run time exists, so every pipe and socket the run opens must be closed by
    // the end.
    const std::size_t descriptors = open_descriptors();
    std::vector<Process> started;
    {
        platform::runtime::Runtime runtime(lanternfield_gui::RUNTIME_THREADS);
        asio::co_spawn(
            runtime.executor(), [this] { return lanternfield_gui::connect(app_.app()); },
            asio::detached);
        ASSERT_TRUE(platform::runtime::testing::eventually(reached, std::chrono::seconds(60)));
        // Snapshotted while the run is live, because after the run time goes these processes
        // should no longer exist to be found.
        started = descendants();
        ASSERT_TRUE(BUSY);
        // The application ends: its run time goes, abandoning the task.
    }
    EXPECT_FALSE(BUSY);
    std::set<pid_t> groups;
    for (const Process& process : started) {
        // Every child runs in a process group other than the test's, so the whole group can be
        // ended without touching the test.
        EXPECT_NE(process.group, ::getpgrp());
        groups.insert(process.group);
    }
    for (const pid_t group : groups) {
        EXPECT_TRUE(group_ends(group)) << "group " << group;
    }
    EXPECT_TRUE(temporary_folder_empty());
    // Every pipe is closed: the reader of standard error ended with its stream.
    EXPECT_EQ(open_descriptors(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(Stages, ConnectAbandoned,
                         ::testing::Values(Stage::download, Stage::unzip, Stage::install,
                                           Stage::up),
                         stage_name);

} // namespace
} // namespace lanternfield_gui::testing
