#pragma once
// A loopback HTTP server for tests: records every request and answers at once, with an error
// status, not until released, or with a head whose body never comes.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace platform::client {
class LoopbackServer;
}

namespace test {

struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
};

class HttpServer {
  public:
    // ok: 200; error: 500; hang: nothing until `release` (then 200) or `stop`; head_only: the
    // status line and headers of a 200 that announces a body, which never comes.
    enum class Answer { ok, error, hang, head_only };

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
    // Ends every answer held back (a hanging request gets a 503, a head its closed connection),
    // stops listening and joins every thread. Later calls do nothing.
    void stop();

  private:
    // Records one request (a POST, or a CONNECT when the server is a proxy) and answers it.
    void respond(const httplib::Request& request, httplib::Response& response);

    std::mutex mutex_;
    std::condition_variable changed_;
    Answer answer_ = Answer::ok;
    bool released_ = false;
    bool stopping_ = false;
    std::function<void(const Request&)> check_;
    std::vector<Request> requests_;
    std::unique_ptr<platform::client::LoopbackServer> server_; // last: stops first
};

} // namespace test
