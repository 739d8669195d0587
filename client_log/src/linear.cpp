#include "linear.hpp"

#include "platform/panic.hpp"

#include <string>

#include <re2/re2.h>

namespace client_log::record::detail {

namespace {

re2::RE2::Options options() {
    re2::RE2::Options options;
    // Byte-wise, as the backtracking engine reads the text: "(?i)" folds ASCII letters only (in
    // UTF-8 "k" would also match the Kelvin sign), and every non-ASCII byte is a non-word byte.
    options.set_encoding(re2::RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return options;
}

re2::StringPiece piece(std::string_view text) {
    return {text.data(), text.size()};
}

} // namespace

std::string linear_syntax(std::string_view text) {
    constexpr std::string_view space = R"(\t\n\v\f\r )";
    std::string out;
    bool in_class = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            if (text[i + 1] == 's') {
                out += in_class ? std::string(space) : "[" + std::string(space) + "]";
            } else {
                out += text.substr(i, 2);
            }
            ++i;
            continue;
        }
        // The pattern texts open no class with "]" as its first member, so "]" always closes one.
        if (c == '[') {
            in_class = true;
        } else if (c == ']') {
            in_class = false;
        }
        out += c;
    }
    return out;
}

Linear::Linear(std::string_view text)
    : engine_(std::make_unique<const re2::RE2>(linear_syntax(text), options())) {
    if (!engine_->ok()) {
        platform::panic::raise("client log patterns are valid: " + engine_->error());
    }
}

Linear::~Linear() = default;

std::optional<std::size_t> Linear::locate(std::string_view subject, std::size_t start) const {
    re2::StringPiece whole;
    if (!engine_->Match(piece(subject), start, subject.size(), re2::RE2::UNANCHORED, &whole, 1)) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(whole.data() - subject.data());
}

} // namespace client_log::record::detail
