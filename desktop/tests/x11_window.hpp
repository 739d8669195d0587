#pragma once
// The top-level window of a process on the test's X display, found and closed the way a window
// manager would: by its _NET_WM_PID, and with WM_DELETE_WINDOW.
#include <chrono>
#include <optional>
#include <string>

#include <sys/types.h>

namespace lanternfield_gui::testing {

// An X server of the test's own (Xvfb), so that nothing an earlier app left on a shared display
// (an accessibility bus started under that app's home, say) reaches the next one.
class VirtualDisplay {
  public:
    // Starts Xvfb on a free display; `name()` is empty when it could not start.
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // ":<n>", for DISPLAY.
    const std::string& name() const { return name_; }

    // The X id of a mapped top-level window of process `pid`, once one exists; none after
    // `limit`.
    std::optional<unsigned long> wait_for_window(pid_t pid, std::chrono::seconds limit) const;

    // Asks the window to close, as a window manager's close button does.
    void close_window(unsigned long window) const;

  private:
    pid_t pid_ = -1;
    std::string name_;
};

} // namespace lanternfield_gui::testing
