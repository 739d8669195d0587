#include "client_log/record.hpp"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Id, IsDistinctAcrossThreads) {
    constexpr int threads = 8;
    constexpr int per_thread = 200;
    std::vector<std::vector<std::string>> ids(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&ids, t] {
            for (int i = 0; i < per_thread; ++i) {
                ids[static_cast<std::size_t>(t)].push_back(client_log::record::id());
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    std::set<std::string> distinct;
    for (const auto& list : ids) {
        distinct.insert(list.begin(), list.end());
    }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(threads * per_thread));
}

TEST(Redact, GivesTheSameResultsOnManyThreadsAtOnce) {
    const std::vector<std::string> inputs = {
        "Bearer abc https://u:p@h.example/x?code=1 bob@mail.example /home/bob/x",
        "[CONVEX Q(a)] dump\n  at f\nValue: 1",
        std::string(500, 'x') + " sk-abcdefghijklmnop",
        // Every start reads past its window, so the linear-time engine finds the match.
        [] {
            std::string schemes;
            for (int i = 0; i < 100; ++i) {
                schemes += "http://";
            }
            return schemes + " http://h.example/p?q=1";
        }(),
    };
    std::vector<std::string> expected;
    for (const std::string& input : inputs) {
        expected.push_back(client_log::record::redact(input, 200));
    }
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < mismatches.size(); ++t) {
        workers.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                for (std::size_t i = 0; i < inputs.size(); ++i) {
                    mismatches[t] += client_log::record::redact(inputs[i], 200) != expected[i];
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    for (const int count : mismatches) {
        EXPECT_EQ(count, 0);
    }
}

} // namespace
