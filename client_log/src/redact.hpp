#pragma once
// Redaction into caller-owned scratch space, for callers that only read the result.
#include <cstddef>
#include <string>
#include <string_view>

namespace client_log::record::detail {

// The text between redaction steps: a view of the caller's text until a step rewrites it, so a
// step that finds nothing costs no copy. One thread at a time.
class Draft {
  public:
    // Starts from `text` with invalid UTF-8 replaced; `text` must outlive the draft's use.
    void start(std::string_view text);

    std::string_view text() const { return view_; }
    // A cleared buffer for the next version; `text()` stays valid until `commit`.
    std::string& rewrite() {
        spare_.clear();
        return spare_;
    }
    void commit();
    // The current text as an owned string, moved out of the draft when it holds it.
    std::string take();

  private:
    std::string_view view_;
    std::string valid_;
    std::string own_;
    std::string spare_;
};

// `redact(text, limit)` as a view into `draft` or `text`; valid while both are. Any thread.
std::string_view redact_view(std::string_view text, std::size_t limit, Draft& draft);

} // namespace client_log::record::detail
