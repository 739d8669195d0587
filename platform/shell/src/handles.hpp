#pragma once
// The shell's own handles on top of the public ones: boxed WebKit types, text, the window, signal
// connections and main-loop sources.
#include "platform/shell/handles.hpp"

#include <webkit/webkit.h>

#include <utility>

namespace platform::shell {

using Bytes = Owned<GBytes, g_bytes_unref>;
using Source = Owned<GSource, g_source_unref>;
using UserScript = Owned<WebKitUserScript, webkit_user_script_unref>;
using ScriptReply = Owned<WebKitScriptMessageReply, webkit_script_message_reply_unref>;
using FeatureList = Owned<WebKitFeatureList, webkit_feature_list_unref>;
using Text = Owned<char, g_free>;

// A new reference to `object`; it takes over a floating reference (a widget not yet in a parent).
template <typename T>
Ref<T> ref_sink(T* object) {
    return Ref<T>(static_cast<T*>(g_object_ref_sink(object)));
}

// A window of ours: destroyed, then its reference released.
inline void destroy_window(GtkWindow* window) {
    gtk_window_destroy(window);
    g_object_unref(window);
}
using Window = Owned<GtkWindow, destroy_window>;

// A signal handler, disconnected when the handle goes; declare it after the object's owner, so
// that it goes first. Main thread.
class Connection {
  public:
    Connection() = default;
    Connection(gpointer instance, const char* signal, GCallback callback, gpointer data,
               GConnectFlags flags = GConnectFlags(0))
        : instance_(instance),
          id_(g_signal_connect_data(instance, signal, callback, data, nullptr, flags)) {}
    ~Connection() { reset(); }
    Connection(Connection&& other) noexcept
        : instance_(std::exchange(other.instance_, nullptr)), id_(std::exchange(other.id_, 0)) {}
    Connection& operator=(Connection&& other) noexcept {
        if (this != &other) {
            reset();
            instance_ = std::exchange(other.instance_, nullptr);
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    // Disconnects the handler now, if connected.
    void reset() {
        if (id_ != 0)
            g_signal_handler_disconnect(instance_, std::exchange(id_, 0));
    }

  private:
    gpointer instance_ = nullptr;
    gulong id_ = 0;
};

// A source attached to the default main context, removed when the handle goes unless it has
// ended by itself. Main thread.
class Attached {
  public:
    Attached() = default;
    explicit Attached(guint id) : id_(id) {}
    ~Attached() { reset(); }
    Attached(Attached&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
    Attached& operator=(Attached&& other) noexcept {
        if (this != &other) {
            reset();
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    // Called from the source's last run: it is gone already and must not be removed.
    void ended() { id_ = 0; }
    void reset() {
        if (id_ != 0)
            g_source_remove(std::exchange(id_, 0));
    }

  private:
    guint id_ = 0;
};

} // namespace platform::shell
