#define PCRE2_CODE_UNIT_WIDTH 8
#include "backtracking.hpp"

#include "platform/panic.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <pcre2.h>

namespace client_log::record::detail {

// Match state: the match data and a match context with generous limits, so that a long text
// never ends a search early.
class MatchState {
  public:
    MatchState()
        : data_(pcre2_match_data_create(Match::max_groups, nullptr)),
          context_(pcre2_match_context_create(nullptr)),
          stack_(pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr)) {
        if (context_ != nullptr) {
            pcre2_set_match_limit(context_, std::numeric_limits<std::uint32_t>::max());
            pcre2_set_depth_limit(context_, std::numeric_limits<std::uint32_t>::max());
            pcre2_set_heap_limit(context_, 1024 * 1024); // KiB: 1 GiB
            if (stack_ != nullptr) {
                pcre2_jit_stack_assign(context_, nullptr, stack_);
            }
        }
    }
    MatchState(const MatchState&) = delete;
    MatchState& operator=(const MatchState&) = delete;
    ~MatchState() {
        pcre2_jit_stack_free(stack_);
        pcre2_match_context_free(context_);
        pcre2_match_data_free(data_);
    }

    pcre2_match_data* data() const { return data_; }
    pcre2_match_context* context() const { return context_; }

  private:
    pcre2_match_data* data_;
    pcre2_match_context* context_;
    pcre2_jit_stack* stack_;
};

namespace {

// Set when this thread's own state has been destroyed. A plain flag has no destructor, so it can
// still be read by a log call from a destructor that runs later while the thread or process ends.
thread_local bool thread_state_gone = false;

struct ThreadState {
    MatchState state;
    ~ThreadState() { thread_state_gone = true; }
};

// The state for one search: the thread's own, built on first use and kept, or a fresh one of the
// search's own once the thread's has been destroyed.
class SearchState {
  public:
    SearchState() : state_(thread_state_gone ? &spare_.emplace() : &own()) {}
    const MatchState& get() const { return *state_; }

  private:
    static const MatchState& own() {
        thread_local ThreadState thread_state;
        return thread_state.state;
    }
    std::optional<MatchState> spare_;
    const MatchState* state_;
};

std::string error_text(int code) {
    std::array<PCRE2_UCHAR, 256> buffer{};
    const int length = pcre2_get_error_message(code, buffer.data(), buffer.size());
    return length < 0 ? "error " + std::to_string(code)
                      : std::string(reinterpret_cast<const char*>(buffer.data()),
                                    static_cast<std::size_t>(length));
}

PCRE2_SPTR subject_bytes(std::string_view subject) {
    // PCRE2 wants a pointer even for an empty subject.
    return reinterpret_cast<PCRE2_SPTR>(subject.data() != nullptr ? subject.data() : "");
}

// One call of the engine on `subject` cut at `end`; a result code of PCRE2.
int run(const pcre2_code* code, bool jit, std::string_view subject, std::size_t start,
        std::size_t end, std::uint32_t options, const MatchState& state) {
    // Anchoring at match time is the interpreter's alone; it makes one attempt, so it stays cheap.
    if (jit && (options & PCRE2_ANCHORED) == 0) {
        const int rc = pcre2_jit_match(code, subject_bytes(subject), end, start, options,
                                       state.data(), state.context());
        if (rc >= 0 || rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL) {
            return rc;
        }
    }
    // Also the fallback when the JIT stack ran out: the interpreter keeps its frames on the heap.
    return pcre2_match(code, subject_bytes(subject), end, start, options | PCRE2_NO_JIT,
                       state.data(), state.context());
}

void read_groups(int rc, const MatchState& state, Match& match) {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(state.data());
    for (std::size_t i = 0; i < Match::max_groups; ++i) {
        Match::Span& span = match.groups[i];
        span.set = i < static_cast<std::size_t>(rc) && ovector[2 * i] != PCRE2_UNSET;
        span.begin = span.set ? ovector[2 * i] : 0;
        span.end = span.set ? ovector[2 * i + 1] : 0;
    }
}

} // namespace

Backtracking::Backtracking(std::string_view text) : code_(nullptr), jit_(false) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                          PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
    if (code_ == nullptr) {
        platform::panic::raise("client log patterns are valid: " + error_text(error));
    }
    // Without JIT (an unsupported platform) the interpreter serves with the same results.
    jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE | PCRE2_JIT_PARTIAL_HARD) == 0;
}

Backtracking::~Backtracking() {
    pcre2_code_free(code_);
}

bool Backtracking::search(std::string_view subject, std::size_t start, Match& match) const {
    const SearchState state;
    const int rc = run(code_, jit_, subject, start, subject.size(), 0, state.get());
    if (rc < 0) {
        return false;
    }
    read_groups(rc, state.get(), match);
    return true;
}

bool Backtracking::match_at(std::string_view subject, std::size_t start, Match& match) const {
    const SearchState state;
    const int rc = run(code_, jit_, subject, start, subject.size(), PCRE2_ANCHORED, state.get());
    if (rc < 0) {
        return false;
    }
    read_groups(rc, state.get(), match);
    return true;
}

Backtracking::Outcome Backtracking::search_before(std::string_view subject, std::size_t start,
                                                  std::size_t end, Match& match) const {
    const SearchState state;
    // Hard partial matching answers "partial" as soon as any attempt reads the window's end, so a
    // match or a miss it reports holds for the whole text as well.
    const int rc = run(code_, jit_, subject, start, end, PCRE2_PARTIAL_HARD, state.get());
    if (rc == PCRE2_ERROR_PARTIAL) {
        match.groups[0] = {pcre2_get_ovector_pointer(state.get().data())[0], end, true};
        return Outcome::undecided;
    }
    if (rc < 0) {
        return Outcome::none;
    }
    read_groups(rc, state.get(), match);
    return Outcome::match;
}

} // namespace client_log::record::detail
