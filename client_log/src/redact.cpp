// Redaction: trims backend error dumps, replaces secrets with markers, cuts to a limit.
#include "client_log/record.hpp"

#include "client_log/patterns.hpp"
#include "redact.hpp"
#include "text.hpp"

namespace client_log::record {

using detail::Draft;
using detail::Redaction;

namespace {

// Where the kept part after an error tag resumes: the line feed before the first later line
// that starts with spaces and "at " (a stack frame), or the end when there is none.
//   "[CONVEX Q(f)] oops\nfree text\n    at g (x.js:1)" => index of the second "\n"
std::size_t stack_resume(std::string_view text, std::size_t tag_end) {
    for (std::size_t feed = text.find('\n', tag_end); feed != std::string_view::npos;
         feed = text.find('\n', feed + 1)) {
        const std::size_t line = feed + 1;
        const std::size_t indent = text.find_first_not_of(' ', line);
        if (indent != std::string_view::npos && indent > line && text.substr(indent, 3) == "at ") {
            return feed;
        }
    }
    return text.size();
}

// Phase 1: keeps an error tag and its stack frames but not the dump between them; keeps the
// label of a dump line but not its value.
void trim_dumps(Draft& draft, detail::Match& match) {
    const std::string_view text = draft.text();
    if (!CONVEX->search(text, 0, match)) {
        return;
    }
    std::string& out = draft.rewrite();
    std::size_t resume = 0;
    do {
        const auto& whole = match.groups[0];
        out.append(text.substr(resume, whole.begin - resume));
        if (match.groups[1].set) {
            out.append(match.group(text, 1));
            resume = stack_resume(text, match.groups[1].end);
        } else {
            out.append(match.group(text, 2));
            resume = whole.end;
        }
    } while (resume < text.size() && CONVEX->search(text, resume, match));
    if (resume < text.size()) {
        out.append(text.substr(resume));
    }
    draft.commit();
}

// Phase 2, one pair: every non-overlapping match, left to right, becomes its replacement.
void replace_all(Draft& draft, const Redaction& redaction, detail::Match& match) {
    const std::string_view text = draft.text();
    if (!redaction.pattern.search(text, 0, match)) {
        return;
    }
    std::string& out = draft.rewrite();
    std::size_t copied = 0;
    do {
        const auto& whole = match.groups[0];
        out.append(text.substr(copied, whole.begin - copied));
        redaction.replacement.append(out, text, match);
        copied = whole.end;
        if (whole.end == whole.begin) { // no pattern matches empty text; never loop on one
            break;
        }
    } while (redaction.pattern.search(text, copied, match));
    out.append(text.substr(copied));
    draft.commit();
}

// Phase 3: at most `limit` characters, the excess told by " [+N chars]".
//   300 characters, limit 200 => the first 187 characters and " [+100 chars]"
void truncate(Draft& draft, std::size_t limit) {
    const std::string_view text = draft.text();
    const std::size_t count = detail::count_chars(text);
    if (count <= limit) {
        return;
    }
    const std::string suffix = " [+" + std::to_string(count - limit) + " chars]";
    const std::size_t keep = suffix.size() < limit ? limit - suffix.size() : 0;
    std::string& out = draft.rewrite();
    out.append(detail::first_chars(text, keep));
    out.append(suffix);
    draft.commit();
}

} // namespace

void Draft::start(std::string_view text) {
    view_ = valid_utf8(text, valid_);
}

void Draft::commit() {
    std::swap(own_, spare_);
    view_ = own_;
}

std::string Draft::take() {
    for (std::string* held : {&own_, &valid_}) {
        if (view_.data() == held->data() && view_.size() == held->size()) {
            return std::move(*held);
        }
    }
    return std::string(view_);
}

std::string_view detail::redact_view(std::string_view text, std::size_t limit, Draft& draft) {
    draft.start(text);
    // One match for all steps: each search sets every span it reports.
    detail::Match match;
    trim_dumps(draft, match);
    for (const Redaction& redaction : *REDACTIONS) {
        replace_all(draft, redaction, match);
    }
    truncate(draft, limit);
    return draft.text();
}

std::string redact(std::string_view text, std::size_t limit) {
    Draft draft;
    detail::redact_view(text, limit, draft);
    return draft.take();
}

} // namespace client_log::record
