/*
 * Turns the compiled-in data into what the window shell runs with. embedded_table copies each
 * file's key, compressed bytes and plain size, plus the one script digest, into a content table.
 * inner takes that table and fills the context step by step: identity and main window, policy,
 * content and icons, package info, and runtime authority. It stops with a std::logic_error from
 * fail when a permission identifier, the version or a window pattern does not parse. info_plist
 * hands back the generated property list as it is.
 */
#include "context.hpp"

#include "embedded.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace lanternfield_gui::context {
namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::logic_error(what);
}

} // namespace

platform::shell::ContentTable embedded_table() {
    const embedded::Data& d = embedded::generated();
    platform::shell::ContentTable table;
    for (const embedded::File& f : d.files)
        table.files.push_back({f.key, f.brotli, f.plain_size});
    table.script_digests = {std::string(d.script_digest)};
    table.page_digests["/index.html"] = {}; // the page has no inline script or style
    return table;
}

platform::shell::Context inner(platform::shell::ContentTable table) {
    const embedded::Data& d = embedded::generated();
    platform::shell::Context ctx;

    // 1. identity and the main window
    ctx.product_name = d.product_name;
    ctx.identifier = d.identifier;
    platform::shell::WindowSettings main;
    main.label = d.main_window.label;
    main.url = d.main_window.url;
    main.title = d.main_window.title;
    main.width = d.main_window.width;
    main.height = d.main_window.height;
    main.min_size = std::pair{d.main_window.min_width, d.main_window.min_height};
    main.resizable = d.main_window.resizable;
    ctx.windows.push_back(std::move(main));

    // 2. the policy and the permission set
    ctx.content_security_policy = d.content_security_policy;
    // The identifiers are only checked here, not stored in the context; a single invalid one makes
    // inner throw.
    for (std::string_view id : d.permissions)
        if (!platform::shell::is_valid_permission_identifier(id))
            fail("invalid permission identifier: " + std::string(id));

    // 3-4. the embedded content table and the icons
    ctx.content = std::move(table);
    // The bytes are copied and labelled 32 by 32, matching the generated 32×32 RGBA data: 32 × 32
    // × 4 = 4096 bytes.
    ctx.window_icon =
        platform::shell::RgbaIcon{{d.window_icon.begin(), d.window_icon.end()}, 32, 32};
    ctx.app_icon.assign(d.app_icon.begin(), d.app_icon.end());

    // 5. package info
    const auto version = platform::shell::SemanticVersion::parse(d.version);
    if (!version)
        fail("invalid package version: " + std::string(d.version));
    ctx.package = {std::string(d.product_name), *version, "", "", std::string(d.package_name)};

    // 6-8. the resolved permissions, each window pattern checked, and the runtime authority
    for (const embedded::ResolvedCommand& r : d.allowed) {
        // resolve is called only to test that the pattern parses; apart from whether it succeeds,
        // its result is dropped.
        if (!platform::shell::resolve({}, r.window_pattern))
            fail("invalid window pattern: " + std::string(r.window_pattern));
        ctx.runtime_authority.allowed.push_back(
            {std::string(r.command), std::string(r.window_pattern), r.local});
    }
    // The bridge script is added only when the generated data asks for a bridge object; otherwise
    // the field keeps its default.
    if (d.bridge_object)
        ctx.bridge_script = platform::shell::bridge_script();
    ctx.build_path = d.build_path;
    return ctx;
}

std::string_view info_plist() {
    return embedded::generated().info_plist;
}

} // namespace lanternfield_gui::context
