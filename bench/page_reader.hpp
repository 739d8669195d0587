#pragma once
// Reads what a web view shows through its accessibility tree, as assistive technology does: with
// GTK 4.8 the web process's tree is not part of the window's, so it is found on the accessibility
// bus by its root's object path. Needs a session bus (dbus-run-session).
#include "platform/shell/handles.hpp"

#include <gio/gio.h>

#include <functional>
#include <string>
#include <string_view>

namespace bench {

class PageReader {
  public:
    // Connects to the accessibility bus of DBUS_SESSION_BUS_ADDRESS; ok() tells whether it could.
    PageReader();

    bool ok() const { return static_cast<bool>(bus_); }
    const std::string& error() const { return error_; }

    // Whether a node shown now has a text (or, without one, a name) for which wanted is true.
    bool shows(const std::function<bool(std::string_view)>& wanted);

  private:
    bool walk(const char* name, const char* path,
              const std::function<bool(std::string_view)>& wanted);
    GVariant* call(const char* name, const char* path, const char* interface, const char* method,
                   GVariant* args, const char* reply);

    platform::shell::Ref<GDBusConnection> bus_;
    std::string error_;
};

} // namespace bench
