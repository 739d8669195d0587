#include "post.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <memory>
#include <mutex>

#include "client_log/report.hpp"

#include <lanternfield/build_config.hpp>

namespace client_log::report {

namespace {

// The response body is never read: the transfer ends at the blank line that closes the head of
// the final answer, so a server that never finishes its body cannot hold the report until the
// time-out. A 1xx answer is interim; its head is followed by the real one.
//   "HTTP/1.1 200 OK\r\n", "content-length: 16\r\n"   go on
//   "\r\n" after a 100                                 go on
//   "\r\n" after a 200 (or any final status)           end: returning less than given aborts
std::size_t end_after_head(char* data, std::size_t size, std::size_t count, void* curl) {
    const std::string_view line(data, size * count);
    if (line != "\r\n" && line != "\n") {
        return line.size();
    }
    long status = 0;
    curl_easy_getinfo(static_cast<CURL*>(curl), CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 ? 0 : line.size();
}

// Not reached once the head has ended the transfer; a body is never taken in.
std::size_t refuse_body(char*, std::size_t, std::size_t, void*) {
    return 0;
}

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

} // namespace

void detail::prepare_post() {
    // curl_global_init is not safe to race with itself; report threads may start together.
    static std::once_flag global;
    std::call_once(global, [] {
        // The process may end while a sender is inside a post: the TLS library's exit handler
        // would free its state under that thread. The system reclaims it at exit anyway.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

void post(const std::string& url, std::string_view body) {
    detail::prepare_post();

    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) {
        return;
    }
    std::unique_ptr<curl_slist, ListDeleter> headers(
        curl_slist_append(nullptr, "content-type: text/plain"));
    if (!headers) {
        return;
    }
    // Without this, curl waits for a "100 Continue" before sending a larger body. Appending to a
    // list keeps its head, and a failed append leaves the list as it was.
    curl_slist_append(headers.get(), "Expect:");
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, end_after_head);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, c);
    // A proxy's answer to CONNECT is not the server's head.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, refuse_body);
    if (constexpr auto ca = lanternfield::build_config::log_service_ca; !ca.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, ca.data());
    }
    (void)curl_easy_perform(c); // any outcome ends the report the same way
}

} // namespace client_log::report
