#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "child.hpp"
#include "test_support.hpp"

namespace {

// Each run ends its process while another thread logs; a log call that met an object already
// destroyed would crash the child or make a sanitizer speak and change its status.
TEST(LogAtExit, ADetachedThreadThatLogsDuringExitLeavesAQuietCleanEnd) {
    constexpr int runs = 20;
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        client_log::test::TempDir dir;
        test::Child child({EXIT_CHILD, (dir / "logs").string()});
        const std::string output = child.read_all();
        ASSERT_EQ(child.wait(), 0) << output;
        ASSERT_EQ(output, "");
        // The thread did log before the end.
        std::ifstream log(dir / "logs" / "gui.jsonl");
        std::string start, first;
        ASSERT_TRUE(std::getline(log, start) && std::getline(log, first));
        EXPECT_NE(first.find("Still logging."), std::string::npos) << first;
    }
}

} // namespace
