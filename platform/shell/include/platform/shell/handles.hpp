#pragma once
// Owning handles for GLib objects: each releases what it holds when it goes, so members declared
// in order of acquisition are released in reverse order without a destructor listing them.
#include <glib-object.h>

#include <utility>

namespace platform::shell {

// One reference, released with `Unref` when the handle goes. Main thread unless the type is
// thread-safe.
template <typename T, auto Unref>
class Owned {
  public:
    Owned() = default;
    // Takes over a reference the caller owns: what a "_new" or a "transfer full" call returns.
    explicit Owned(T* owned) : p_(owned) {}
    ~Owned() { reset(); }
    Owned(Owned&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.p_, nullptr));
        return *this;
    }

    // The object held, still owned by the handle; null when empty.
    T* get() const { return p_; }
    // Whether the handle holds an object.
    explicit operator bool() const { return p_ != nullptr; }
    // Releases the reference held, if any, and holds `owned` instead.
    void reset(T* owned = nullptr) {
        if (T* old = std::exchange(p_, owned))
            Unref(old);
    }

  private:
    T* p_ = nullptr;
};

// A reference to a GObject.
template <typename T>
using Ref = Owned<T, g_object_unref>;
// An error a GLib call reported.
using Error = Owned<GError, g_error_free>;

} // namespace platform::shell
