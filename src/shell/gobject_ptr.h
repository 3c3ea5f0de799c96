// An owning reference to a GObject (or another reference-counted GLib value), released when dropped.
#pragma once

#include <glib-object.h>

#include <utility>

namespace murmelo::shell {

template <class T, void (*Unref)(T*)>
class GRef {
 public:
  GRef() = default;
  // Takes over a reference the caller owns.
  explicit GRef(T* owned) : p_(owned) {}
  GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GRef& operator=(GRef&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  ~GRef() { reset(); }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (p_ != nullptr) Unref(std::exchange(p_, nullptr));
  }

 private:
  T* p_ = nullptr;
};

inline void unref_gobject(GObject* o) { g_object_unref(o); }

template <class T>
void unref_as_gobject(T* p) {
  g_object_unref(G_OBJECT(p));
}

// A GObject-derived pointer: GObjectRef<WebKitWebView>.
template <class T>
using GObjectRef = GRef<T, unref_as_gobject<T>>;

// Adds a reference to `p` and owns it.
template <class T>
GObjectRef<T> retain(T* p) {
  if (p != nullptr) g_object_ref(p);
  return GObjectRef<T>(p);
}

}  // namespace murmelo::shell
