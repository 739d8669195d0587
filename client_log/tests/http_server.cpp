/*
 * Serves the test server's requests through cpp-httplib: every POST, and any CONNECT caught before
 * routing, reaches respond. respond records the request with lower-cased header names, runs the
 * on_request check and answers by the Answer set at that moment. mutex_ and changed_ tie the
 * methods together: each arrival notifies wait_for, and a hang or head_only answer waits on
 * changed_ until release or stop sets its flag.
 */
#include "http_server.hpp"

#include "loopback_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>

namespace test {

namespace {

std::string lower(std::string text) {
    // Casting to unsigned char keeps std::tolower defined for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The length a head_only answer announces.
constexpr std::size_t announced_body = 16;

} // namespace

HttpServer::HttpServer() {
    auto server = std::make_unique<httplib::Server>();
    server->Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
        respond(request, response);
    });
    // A proxy's CONNECT has no route of its own; it is seen before routing.
    server->set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
            if (request.method != "CONNECT") {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            respond(request, response);
            return httplib::Server::HandlerResponse::Handled;
        });
    server_ = std::make_unique<platform::client::LoopbackServer>(std::move(server));
}

HttpServer::~HttpServer() {
    stop();
}

std::string HttpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
}

void HttpServer::answer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = answer;
}

void HttpServer::on_request(std::function<void(const Request&)> check) {
    std::lock_guard lock(mutex_);
    check_ = std::move(check);
}

bool HttpServer::wait_for(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::vector<Request> HttpServer::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

void HttpServer::release() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

void HttpServer::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // The flags are set and the waiters woken before server_->stop. Handlers blocked in a hang or
    // in a body provider therefore return, and the server's threads can be joined.
    server_->stop();
}

void HttpServer::respond(const httplib::Request& request, httplib::Response& response) {
    Request seen{request.method, request.target, {}, request.body};
    for (const auto& [name, value] : request.headers) {
        seen.headers[lower(name)] = value;
    }
    std::unique_lock lock(mutex_);
    // The Answer is copied under the lock when the request arrives, so a later answer() call does
    // not change a request already in hand.
    const Answer answer = answer_;
    if (check_) {
        // The check runs with mutex_ held, so it must not call this server's own locking methods.
        check_(seen);
    }
    requests_.push_back(std::move(seen));
    changed_.notify_all();
    switch (answer) {
    case Answer::ok:
        response.status = 200;
        break;
    case Answer::error:
        response.status = 500;
        break;
    case Answer::hang:
        // wait releases mutex_ while blocked, which lets other requests, release and stop go on.
        // When both flags are set, stopping wins and the answer is 503.
        changed_.wait(lock, [&] { return released_ || stopping_; });
        response.status = stopping_ ? 503 : 200;
        break;
    case Answer::head_only:
        response.status = 200;
        // The head goes out before the provider runs; returning false then drops the connection.
        response.set_content_provider(announced_body, "text/plain",
                                      [this](std::size_t, std::size_t, httplib::DataSink&) {
                                          std::unique_lock held(mutex_);
                                          changed_.wait(held, [&] { return stopping_; });
                                          return false;
                                      });
        break;
    }
}

} // namespace test
