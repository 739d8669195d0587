#pragma once
// Reads what a web view shows through its accessibility tree, as assistive technology does: with
// GTK 4.8 the web process's tree is not part of the window's, so it is found on the accessibility
// bus by its root's object path. Needs a session bus (dbus-run-session).
#include <gio/gio.h>

#include <functional>
#include <string>
#include <string_view>

namespace bench {

class PageReader {
  public:
    // Connects to the accessibility bus of DBUS_SESSION_BUS_ADDRESS; ok() tells whether it could.
    PageReader();
    ~PageReader();
    PageReader(const PageReader&) = delete;
    PageReader& operator=(const PageReader&) = delete;

    bool ok() const { return bus_ != nullptr; }
    const std::string& error() const { return error_; }

    // Whether a node shown now has a text (or, without one, a name) for which wanted is true.
    bool shows(const std::function<bool(std::string_view)>& wanted);

  private:
    bool walk(const char* name, const char* path,
              const std::function<bool(std::string_view)>& wanted);
    GVariant* call(const char* name, const char* path, const char* interface, const char* method,
                   GVariant* args, const char* reply);

    GDBusConnection* bus_ = nullptr;
    std::string error_;
};

} // namespace bench
