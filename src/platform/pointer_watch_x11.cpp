#include "platform/pointer_watch.h"

#include <utility>

#include "platform/x11_display.h"

namespace murmelo::platform {
namespace {

class X11PointerWatch final : public PointerWatch {
 public:
  X11PointerWatch(std::unique_ptr<x11::Connection> conn, int xi_opcode)
      : conn_(std::move(conn)), xi_opcode_(xi_opcode) {}

  int fd() const override { return ConnectionNumber(conn_->get()); }

  core::Status listen(bool on) override {
    if (conn_->dead()) return core::Error("connection to the X display lost");
    Display* d = conn_->get();
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (on) {
      XISetMask(bits, XI_RawMotion);
      XISetMask(bits, XI_RawTouchBegin);  // a finger on a touch screen moves the pointer too
      XISetMask(bits, XI_RawTouchUpdate);
    }
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    x11::ErrorTrap trap(d);
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    if (core::Status s = trap.check(); !s) return std::move(s).error().context("pointer motion refused");
    return {};
  }

  core::Result<std::optional<PointerPosition>> take_motion() override {
    Display* d = conn_->get();
    bool moved = false;
    // Reading also makes Xlib notice a connection that has gone.
    XEventsQueued(d, QueuedAfterReading);
    while (!conn_->dead() && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == GenericEvent && ev.xgeneric.extension == xi_opcode_ &&
          ev.xgeneric.evtype == XI_RawMotion)
        moved = true;
    }
    if (conn_->dead()) return core::Error("connection to the X display lost");
    if (!moved) return std::optional<PointerPosition>();
    // One position for all the motion read at once: the pointer's place now is all that matters.
    return position();
  }

  core::Result<std::optional<PointerPosition>> position() override {
    if (conn_->dead()) return core::Error("connection to the X display lost");
    Display* d = conn_->get();
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask)) {
      if (conn_->dead()) return core::Error("connection to the X display lost");
      return std::optional<PointerPosition>();  // on another screen: not near anything of ours
    }
    return std::optional<PointerPosition>(PointerPosition{root_x, root_y});
  }

 private:
  std::unique_ptr<x11::Connection> conn_;
  int xi_opcode_;
};

}  // namespace

core::Result<std::unique_ptr<PointerWatch>> make_x11_pointer_watch() {
  MURMELO_TRY_ASSIGN(std::unique_ptr<x11::Connection> conn, x11::Connection::open());
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(conn->get(), "XInputExtension", &opcode, &event, &error))
    return core::Error("the X server has no XInput extension");
  // Raw events reach a client on the root window whatever grabs are active only from version 2.1 on.
  int major = 2, minor = 2;
  if (XIQueryVersion(conn->get(), &major, &minor) != Success)
    return core::Error("the X server's XInput is older than 2.2");
  return std::unique_ptr<PointerWatch>(std::make_unique<X11PointerWatch>(std::move(conn), opcode));
}

}  // namespace murmelo::platform
