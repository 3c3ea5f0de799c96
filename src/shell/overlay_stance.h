// Remembers that the overlay stood shown, on top and in its place when it was last checked, and forgets it
// the moment the display reports anything that could have changed that: the window moved, resized,
// restacked, unmapped or changed state, another top-level window appeared, moved or restacked, or the
// monitors changed. While it holds, the watchdog's tick needs no request to the X server (each one also
// wakes the window manager and every client that watches the desktop).
#pragma once

#include <gtk/gtk.h>

#include <array>
#include <cstdint>

namespace murmelo::shell {

class OverlayStance {
 public:
  OverlayStance();
  ~OverlayStance();
  OverlayStance(const OverlayStance&) = delete;
  OverlayStance& operator=(const OverlayStance&) = delete;

  // Main thread: `overlay` is about to be checked (asks the X server for its frame the first time).
  void watch(GtkWidget* overlay);
  // Main thread. Whether `overlay` is the window last found in order and nothing has happened since.
  bool holds(GtkWidget* overlay) const { return overlay != nullptr && overlay == settled_; }
  // Main thread: the watched window was just found shown, on top and in place.
  void settle();
  void forget() { settled_ = nullptr; }

 private:
  // The last configuration the display reported for one of the overlay's own windows.
  struct Seen {
    int x = 0, y = 0, width = 0, height = 0;
    unsigned long above = 0;
    bool operator==(const Seen&) const = default;
  };
  // Per own window and kind: the window itself as the server and as the window manager reports it, and
  // the frame around it.
  enum Slot { kReal, kSynthetic, kFrame, kSlots };

  static GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent* event, gpointer self);
  void on_event(const void* xevent);
  void unwatch();
  unsigned long xid() const;

  GtkWidget* settled_ = nullptr;
  GtkWidget* watched_ = nullptr;
  unsigned long frame_ = 0;  // the window manager's frame around the overlay, or its own window when none
  std::array<Seen, kSlots> seen_{};
  std::array<Seen, kSlots> settled_seen_{};
  GdkScreen* screen_ = nullptr;
  unsigned long monitors_handler_ = 0;
  unsigned long state_handler_ = 0;
  unsigned long destroy_handler_ = 0;
};

}  // namespace murmelo::shell
