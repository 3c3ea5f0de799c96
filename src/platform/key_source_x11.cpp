/*
 * Listens to raw XInput key events on a connection of its own and turns keycodes into virtual-key
 * codes. open selects the events and loads the key map and keyboards; wait then drains the X queue
 * and sleeps on both the X socket and an eventfd that wake writes to. Changes of key map or
 * keyboards arrive in the same queue and are applied by read_event between key events. set_grabs
 * replaces the passive grabs and publishes those obtained through held_, which the grab probe
 * reads.
 */
#include "platform/key_source_x11.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "platform/keys.h"
#include "platform/x11_display.h"
#include "platform/x11_keyboard.h"

namespace murmelo::platform {
namespace {

class X11KeySource final : public KeySource {
 public:
  // The descriptor lives as long as the object, not the connection, so wake touches nothing that
  // open or close replaces. Non-blocking keeps a wake from stalling its caller.
  explicit X11KeySource(std::shared_ptr<HeldKeyGrabs> held)
      : held_(std::move(held)), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~X11KeySource() override {
    close();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  core::Status open() override {
    // Opening an open source starts afresh, with its old grabs released.
    close();
    if (wake_fd_ < 0) return core::Error::from_os(errno).context("wake-up descriptor");
    MURMELO_TRY_ASSIGN(conn_, x11::Connection::open());
    Display* d = conn_->get();
    int event = 0, error = 0;
    if (!XQueryExtension(d, "XInputExtension", &xi_opcode_, &event, &error)) {
      conn_.reset();
      return core::Error("the X server has no XInput extension");
    }
    int major = 2, minor = 2;
    if (XIQueryVersion(d, &major, &minor) != Success) {
      conn_.reset();
      return core::Error("the X server's XInput is older than 2.2");
    }
    unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask_bits, XI_RawKeyPress);
    XISetMask(mask_bits, XI_RawKeyRelease);
    // Keyboards plugged in later must be asked about too: the device hierarchy is watched.
    unsigned char hierarchy_bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(hierarchy_bits, XI_HierarchyChanged);
    // Key events are asked of the master devices, hierarchy changes of all devices.
    XIEventMask masks[2] = {{XIAllMasterDevices, static_cast<int>(sizeof mask_bits), mask_bits},
                            {XIAllDevices, static_cast<int>(sizeof hierarchy_bits), hierarchy_bits}};
    x11::ErrorTrap trap(d);
    // Selected before the keyboards are listed below: one plugged in between the two steps leaves
    // an event in the queue, and reading it lists them again.
    XISelectEvents(d, DefaultRootWindow(d), masks, 2);
    if (auto s = trap.check(); !s) {
      conn_.reset();
      return std::move(s).error().context("raw key events refused");
    }
    map_.load(d);
    keyboards_.open(d);
    return {};
  }

  void close() override {
    if (!conn_) return;
    // On a dead connection no request can be sent, so the records are only dropped; a live one
    // gets its grabs and devices released first.
    if (conn_->dead()) {
      keyboards_.forget();
      grabbed_.clear();
      held_->set({});
    } else {
      ungrab_all();
      keyboards_.close();
    }
    conn_.reset();
  }

  bool is_open() const override { return conn_ != nullptr; }

  core::Result<std::vector<KeyEvent>> wait(core::Clock::Instant deadline, core::Clock& clock) override {
    if (!conn_) return core::Error("key source is not open");
    Display* d = conn_->get();
    std::vector<KeyEvent> out;
    for (;;) {
      // Xlib may already have read events into its own queue, where poll on the socket would not
      // see them, so the queue is emptied before each sleep.
      while (!conn_->dead() && XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        read_event(ev, out);
      }
      // Events gathered in this call are dropped with the connection; the caller gets the error
      // instead.
      if (conn_->dead()) {
        close();
        return core::Error("connection to the X display lost");
      }
      if (!out.empty()) return out;
      // Rounded down to whole milliseconds: with 0.6 ms left this is 0 and the wait ends.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now()).count();
      if (left <= 0) return out;
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      // Sleeps a minute at most and then looks again: with 90 s left it polls for 60,000 ms, then
      // for the remaining 30,000. The cap also keeps a far deadline within poll's int.
      const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60'000)));
      // An interrupted poll leaves both revents at 0, so the loop goes round and works out the
      // time left again.
      if (ready < 0 && errno != EINTR) return core::Error::from_os(errno).context("waiting for key events");
      if (fds[1].revents & POLLIN) {
        // One read resets the counter, so three wakes before it end a single wait. A wake sent
        // while nobody waits stays pending.
        std::uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof count);
        return out;
      }
      if (fds[0].revents & (POLLHUP | POLLERR)) {
        // Reading now makes Xlib notice the loss and mark the connection dead.
        XEventsQueued(d, QueuedAfterReading);
        if (!conn_->dead()) continue;
        close();
        return core::Error("connection to the X display lost");
      }
    }
  }

  void wake() override {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  core::Status set_grabs(const std::vector<KeyGrab>& grabs) override {
    if (!conn_) return core::Error("key source is not open");
    // The old set goes first, so a combination in both sets is grabbed anew and grabbed_ lists
    // only current grabs.
    ungrab_all();
    Display* d = conn_->get();
    std::optional<core::Error> first;
    // Only what this process holds is its own: a combination another program holds stays taken for the
    // probe.
    std::vector<KeyGrab> own;
    for (const auto& g : grabs) {
      bool held = true;
      for (unsigned keycode : map_.keycodes_of(g.vk)) {
        std::vector<unsigned> masks;
        if (g.any_modifiers) {
          masks = {AnyModifier};
        } else {
          const unsigned base = x11::x_modifiers(g.modifiers);
          // X compares modifiers exactly, so Caps Lock (LockMask) or Mod2, usually Num Lock, would
          // hide the key from a plain grab. Each combination of the two is grabbed: for Ctrl, base
          // 4 gives 4, 6, 20 and 22.
          masks = {base, base | LockMask, base | Mod2Mask, base | LockMask | Mod2Mask};
        }
        // One trap covers all masks of a keycode, so a single refusal counts against the whole
        // keycode.
        x11::ErrorTrap trap(d);
        for (unsigned m : masks)
          XGrabKey(d, static_cast<int>(keycode), m, DefaultRootWindow(d), False, GrabModeAsync,
                   GrabModeAsync);
        if (auto s = trap.check(); !s) {
          // Some of the masks may have been granted before the refusal; ungrabbing one that was
          // not has no effect.
          for (unsigned m : masks) XUngrabKey(d, static_cast<int>(keycode), m, DefaultRootWindow(d));
          if (!first)
            first = std::move(s).error().context("key 0x" + hex(g.vk) + " is held by another program");
          held = false;
          // The key's other keycodes are still tried and stay grabbed, but the combination is not
          // published as held.
          continue;
        }
        // Recorded per keycode and mask, as ungrab_all must name the same pairs.
        for (unsigned m : masks) grabbed_.push_back({keycode, m});
      }
      if (held) own.push_back(g);
    }
    XFlush(d);
    held_->set(std::move(own));
    if (first) return std::move(*first);
    return {};
  }

  bool is_key_down(std::uint32_t code) override {
    if (!conn_) return false;
    return keyboards_.any_down(map_.keycodes_of(code));
  }

 private:
  static std::string hex(std::uint32_t v) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    // Digits are put in front, lowest first: 0x41 gives "1", then "41". The loop runs once even
    // for 0, and the padding makes that "00".
    do {
      s.insert(s.begin(), digits[v & 0xF]);
      v >>= 4;
    } while (v);
    if (s.size() < 2) s.insert(s.begin(), '0');
    return s;
  }

  void read_event(XEvent& ev, std::vector<KeyEvent>& out) {
    Display* d = conn_->get();
    if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
      // Only a keyboard change moves keycodes; modifier and pointer changes need no reload.
      if (ev.xmapping.request == MappingKeyboard) map_.load(d);
      return;
    }
    if (ev.type != GenericEvent || ev.xcookie.extension != xi_opcode_) return;
    // The event's data is fetched separately and must be freed once fetched, hence no early return
    // below this line.
    if (!XGetEventData(d, &ev.xcookie)) return;
    if (ev.xcookie.evtype == XI_HierarchyChanged) {
      keyboards_.open(d);
    } else if (ev.xcookie.evtype == XI_RawKeyPress || ev.xcookie.evtype == XI_RawKeyRelease) {
      auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
      const auto code = map_.vk_of(static_cast<unsigned>(raw->detail));
      // Keys without a virtual-key code are not reported.
      if (code != 0) {
        const auto& synthetic = keyboards_.synthetic_ids();
        // sourceid names the device the event came from, which tells synthetic keyboards from real
        // ones; the list is renewed with each hierarchy change.
        const bool injected = std::find(synthetic.begin(), synthetic.end(), raw->sourceid) != synthetic.end();
        out.push_back(
            {code, ev.xcookie.evtype == XI_RawKeyPress, injected, static_cast<std::uint32_t>(raw->time)});
      }
    }
    XFreeEventData(d, &ev.xcookie);
  }

  void ungrab_all() {
    held_->set({});
    Display* d = conn_->get();
    for (const auto& [keycode, mask] : grabbed_)
      XUngrabKey(d, static_cast<int>(keycode), mask, DefaultRootWindow(d));
    grabbed_.clear();
    // Ungrabs wait in Xlib's buffer until flushed; without this the keys could stay taken while
    // the thread does other work.
    XFlush(d);
  }

  const std::shared_ptr<HeldKeyGrabs> held_;
  int wake_fd_ = -1;
  std::unique_ptr<x11::Connection> conn_;
  int xi_opcode_ = 0;
  x11::KeyboardMap map_;
  x11::PhysicalKeyboards keyboards_;
  std::vector<std::pair<unsigned, unsigned>> grabbed_;
};

}  // namespace

std::unique_ptr<KeySource> make_x11_key_source(std::shared_ptr<HeldKeyGrabs> held) {
  return std::make_unique<X11KeySource>(std::move(held));
}

}  // namespace murmelo::platform
