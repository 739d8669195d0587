#pragma once
// A loopback HTTP server for tests: records every request and answers at once, with an error
// status, or not until released.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test {

struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
};

class HttpServer {
  public:
    enum class Answer { ok, error, hang };

    // Listens on 127.0.0.1 on a free port.
    HttpServer();
    // Stops, as `stop` does.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // "http://127.0.0.1:<port><path>".
    std::string url(std::string_view path) const;
    // How requests that arrive from now on are answered.
    void answer(Answer answer);
    // Runs on the server's thread for each request, before it is answered.
    void on_request(std::function<void(const Request&)> check);
    // Waits until `n` requests have arrived; false when `timeout` passed first.
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout);
    std::vector<Request> requests();
    // Answers every hanging request with 200.
    void release();
    // Drops hanging requests unanswered, closes every connection and joins every thread.
    void stop();

  private:
    void accept_loop();
    void serve(int fd);

    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    Answer answer_ = Answer::ok;
    bool released_ = false;
    bool stopping_ = false;
    std::function<void(const Request&)> check_;
    std::vector<Request> requests_;
    std::vector<int> connections_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

} // namespace test
