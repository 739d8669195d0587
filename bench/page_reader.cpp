/*
 * Finds whether a web view shows some text by querying the accessibility bus over D-Bus. The
 * constructor asks the session bus for that bus's address and connects to it; on any failure it
 * stores GLib's message in error_ and leaves bus_ empty. shows() introspects the web roots path of
 * each unique bus name and passes every child node it finds to walk(). walk() searches
 * depth-first: it checks the showing state, reads the node's text or else its Name, and recurses
 * into children until wanted returns true. Every D-Bus call goes through call(), which blocks for
 * up to five seconds.
 */
#include "page_reader.hpp"

#include <string>
#include <string_view>

namespace bench {
namespace {

constexpr const char* accessible = "org.a11y.atspi.Accessible";
constexpr const char* web_roots = "/org/a11y/webkit/accessible";
// A bit index into the first 32-bit word of the array that GetState returns.
constexpr int showing = 25; // AT-SPI's state number

using Variant = platform::shell::Owned<GVariant, g_variant_unref>;

// Takes over `error`; its text.
std::string message(GError* error) {
    return platform::shell::Error(error).get()->message;
}

// The address from GetAddress is a message bus, so the connection authenticates as a client and
// registers with the bus before any call.
constexpr GDBusConnectionFlags bus_flags = static_cast<GDBusConnectionFlags>(
    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

} // namespace

PageReader::PageReader() {
    GError* error = nullptr;
    const platform::shell::Ref<GDBusConnection> session(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!session) {
        error_ = message(error);
        return;
    }
    const Variant reply(g_dbus_connection_call_sync(
        session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error));
    if (!reply) {
        error_ = message(error);
        return;
    }
    const gchar* address = nullptr;
    // "&s" borrows the string from reply, so address is used here while reply still holds it.
    g_variant_get(reply.get(), "(&s)", &address);
    bus_.reset(
        g_dbus_connection_new_for_address_sync(address, bus_flags, nullptr, nullptr, &error));
    if (!bus_)
        error_ = message(error);
}

GVariant* PageReader::call(const char* name, const char* path, const char* interface,
                           const char* method, GVariant* args, const char* reply) {
    // With no GError passed, any failure, including a reply whose type differs from `reply`, comes
    // back only as null. Callers wrap the result in Variant, which unrefs it.
    return g_dbus_connection_call_sync(bus_.get(), name, path, interface, method, args,
                                       G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                       nullptr);
}

bool PageReader::walk(const char* name, const char* path,
                      const std::function<bool(std::string_view)>& wanted) {
    Variant states(call(name, path, accessible, "GetState", nullptr, "(au)"));
    if (!states)
        return false;
    Variant words(g_variant_get_child_value(states.get(), 0));
    gsize count = 0;
    const auto* bits =
        static_cast<const guint32*>(g_variant_get_fixed_array(words.get(), &count, 4));
    // count > 0 guards bits[0]. Only the first word is read, because bit 25 lies within it.
    if (count > 0 && (bits[0] >> showing & 1)) {
        std::string label;
        Variant text(call(name, path, "org.a11y.atspi.Text", "GetText",
                          g_variant_new("(ii)", 0, -1), "(s)"));
        if (text) {
            const gchar* chars = nullptr;
            g_variant_get(text.get(), "(&s)", &chars);
            label = chars;
        }
        // An empty text, or a failed GetText, falls back to the Name property. Its "(v)" reply has
        // to be unwrapped twice to reach the string.
        if (label.empty()) {
            Variant prop(call(name, path, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", accessible, "Name"), "(v)"));
            if (prop) {
                Variant value(g_variant_get_child_value(prop.get(), 0));
                Variant inner(g_variant_get_variant(value.get()));
                label = g_variant_get_string(inner.get(), nullptr);
            }
        }
        if (wanted(label))
            return true;
    }
    Variant children(call(name, path, accessible, "GetChildren", nullptr, "(a(so))"));
    if (!children)
        return false;
    GVariantIter* iter = nullptr;
    g_variant_get(children.get(), "(a(so))", &iter);
    const gchar* child_name = nullptr;
    const gchar* child_path = nullptr;
    bool found = false;
    // The search stops at the first match, so siblings after a matching subtree are never visited.
    while (!found && g_variant_iter_next(iter, "(&s&o)", &child_name, &child_path))
        found = walk(child_name, child_path, wanted);
    g_variant_iter_free(iter);
    return found;
}

bool PageReader::shows(const std::function<bool(std::string_view)>& wanted) {
    Variant names(call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "ListNames", nullptr, "(as)"));
    if (!names)
        return false;
    GVariantIter* iter = nullptr;
    g_variant_get(names.get(), "(as)", &iter);
    const gchar* name = nullptr;
    bool found = false;
    while (!found && g_variant_iter_next(iter, "&s", &name)) {
        // Only unique names (":1.42"-style) are introspected. Well-known names point at the same
        // peers, so skipping them avoids searching those trees twice.
        if (name[0] != ':')
            continue;
        Variant xml(call(name, web_roots, "org.freedesktop.DBus.Introspectable", "Introspect",
                         nullptr, "(s)"));
        if (!xml)
            continue;
        const gchar* text = nullptr;
        g_variant_get(xml.get(), "(&s)", &text);
        std::string_view rest = text;
        constexpr std::string_view tag = "<node name=\"";
        // Each match of tag moves rest past it. The quoted name then gives a root; for example,
        // <node name="7"/> yields /org/a11y/webkit/accessible/7.
        for (auto at = rest.find(tag); !found && at != std::string_view::npos;
             at = rest.find(tag)) {
            rest.remove_prefix(at + tag.size());
            const std::string root =
                std::string(web_roots) + "/" + std::string(rest.substr(0, rest.find('"')));
            found = walk(name, root.c_str(), wanted);
        }
    }
    g_variant_iter_free(iter);
    return found;
}

} // namespace bench
