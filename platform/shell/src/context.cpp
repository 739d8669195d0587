/*
 * Parses "major.minor.patch" version text and builds the per-page security policy, which inserts
 * script digests into the policy's script-src directive. The parse reads each field with number,
 * which consumes the field and its separator.
 */
#include "platform/shell/context.hpp"

#include <charconv>

namespace platform::shell {
namespace {

// Reads one decimal number up to `stop` (or the end); none for empty, signed or leading-zero text.
std::optional<std::uint64_t> number(std::string_view& text, char stop) {
    // A stop of '\0' takes the rest of the text, which the last field uses.
    const std::size_t end = stop == '\0' ? text.size() : text.find(stop);
    if (end == std::string_view::npos)
        return std::nullopt;
    const std::string_view digits = text.substr(0, end);
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || ptr != digits.data() + digits.size())
        return std::nullopt;
    // Removes the digits and the separator, so the next call starts on the next field.
    text.remove_prefix(stop == '\0' ? end : end + 1);
    return value;
}

} // namespace

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
    const auto major = number(text, '.');
    const auto minor = major ? number(text, '.') : std::nullopt;
    const auto patch = minor ? number(text, '\0') : std::nullopt;
    if (!patch)
        return std::nullopt;
    return SemanticVersion{*major, *minor, *patch};
}

std::string content_security_policy_for(const Context& ctx, std::string_view key) {
    std::string extra;
    const auto add = [&](const std::vector<std::string>& digests) {
        for (const std::string& d : digests)
            extra += " " + d;
    };
    // Digests for every page come first, then those listed for this exact key.
    add(ctx.content.script_digests);
    if (const auto it = ctx.content.page_digests.find(std::string(key));
        it != ctx.content.page_digests.end())
        add(it->second);

    // "a; script-src 'self'; b" => "a; script-src 'self' 'sha256-…'; b"
    const std::string& policy = ctx.content_security_policy;
    std::string out;
    std::size_t start = 0;
    // An empty policy runs once and yields an empty result.
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string::npos)
            end = policy.size();
        std::string_view directive(policy.data() + start, end - start);
        out += directive;
        const std::size_t first = directive.find_first_not_of(' ');
        // Needs the exact name followed by the end or a space, so "script-src-elem" gets no
        // digests.
        if (first != std::string_view::npos && directive.substr(first).starts_with("script-src") &&
            (directive.size() == first + 10 || directive[first + 10] == ' '))
            out += extra;
        if (end == policy.size())
            break;
        out += ';';
        start = end + 1;
    }
    return out;
}

} // namespace platform::shell
