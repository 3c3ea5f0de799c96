/*
 * Reads, owns and serves the X11 clipboard from one thread that runs the event loop. Public reads
 * and writes post a task to that thread and block on a future, so they must not be called from the
 * thread itself. A read asks the selection's owner to convert it and ends when the answer lands in
 * a property of our window, at once or in pieces. Written contents stay in memory and are handed
 * to other programs on request until one of them takes the clipboard over. The task queue is
 * guarded by a mutex and the change counter is atomic; the other changing state belongs to the
 * thread once it runs.
 */
#include "platform/clipboard_x11.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <optional>

#include "core/log.h"
#include "core/thread.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "platform/x11_display.h"

namespace murmelo::platform {
namespace {

using std::chrono::milliseconds;
// How long an owner may take to answer a request, or to send the next piece of an incremental answer.
constexpr milliseconds kReadTimeout{1000};
// How long a requestor may take to ask for the next piece of an answer we send in pieces.
constexpr milliseconds kServeTimeout{5000};
// A property is read in parts of this many 32-bit units.
constexpr long kReadUnits = 1L << 18;

// Latin-1 bytes equal the first 256 code points, so 0xE9 becomes U+00E9, stored as C3 A9. The loop
// variable is unsigned so that bytes from 0x80 up do not turn negative.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) core::utf8::append(out, c);
  return out;
}

std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::uint32_t cp = 0;
    const auto len = core::unicode::decode_at(text, pos, cp);
    if (len == 0) {
      // Skipping a single byte keeps the loop moving and finds the next valid character; each
      // skipped byte yields one question mark.
      ++pos;
      out += '?';
      continue;
    }
    pos += len;
    // é (U+00E9) fits and becomes the byte E9; € (U+20AC) does not and becomes a question mark.
    out += cp <= 0xFF ? static_cast<char>(cp) : '?';
  }
  return out;
}

class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard(std::unique_ptr<x11::Connection> conn, core::Clock& clock)
      : conn_(std::move(conn)), clock_(clock) {}

  // Must succeed before any other method is used. The thread starts last because run() relies on
  // the window, atoms and descriptor set up here, and from then on the connection is the thread's.
  core::Status start() {
    // Wakes the thread out of poll() when a task is posted.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return core::Error::from_os(errno).context("clipboard wake-up descriptor");
    Display* d = conn_->get();
    // Never mapped, so never seen: the window exists to own the selection and to receive answers
    // as properties.
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = x11::atom(d, "CLIPBOARD");
    primary_ = XA_PRIMARY;
    targets_ = x11::atom(d, "TARGETS");
    utf8_ = x11::atom(d, "UTF8_STRING");
    text_ = x11::atom(d, "TEXT");
    plain_utf8_ = x11::atom(d, "text/plain;charset=utf-8");
    png_ = x11::atom(d, "image/png");
    incr_ = x11::atom(d, "INCR");
    // Pieces of incremental answers arrive as property changes on our window.
    XSelectInput(d, window_, PropertyChangeMask);
    int error_base = 0;
    if (XFixesQueryExtension(d, &fixes_event_, &error_base)) {
      XFixesSelectSelectionInput(d, window_, clipboard_,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    } else {
      // Marks the extension as absent, so handle() does not compare event types with a base that
      // was never set.
      fixes_event_ = -1;
    }
    XSync(d, False);
    // Answers larger than one plain request go in pieces (the incremental protocol), as other clients
    // expect; the room left covers the request's own header.
    piece_bytes_ = static_cast<std::size_t>(XMaxRequestSize(d)) * 4 - 1024;
    auto thread = core::NamedThread::start("clipboard", [this] { run(); });
    if (!thread) return std::move(thread).error();
    thread_ = std::move(thread).value();
    return {};
  }

  ~X11Clipboard() override {
    // Posted rather than set here, so that quit_ is touched on the clipboard thread alone and the
    // post also wakes the loop. The join has to come before the window and descriptor go, since
    // the loop still uses both.
    post([this] { quit_ = true; });
    thread_.join();
    if (window_) XDestroyWindow(conn_->get(), window_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  core::Result<std::string> read_text() override {
    // UTF-8 is asked for first because Latin-1 loses characters. If both fail, the caller gets the
    // error of the UTF-8 attempt. Each attempt has its own timeout, so a silent owner can hold the
    // caller for about two seconds.
    auto utf8 = read(clipboard_, utf8_);
    if (utf8) return utf8;
    auto latin1 = read(clipboard_, XA_STRING);
    if (latin1) return latin1_to_utf8(*latin1);
    return utf8;
  }
  core::Result<std::string> read_png() override { return read(clipboard_, png_); }
  core::Result<std::string> read_primary_text() override { return read(primary_, utf8_); }

  core::Status write(ClipboardContents contents) override {
    std::promise<core::Status> done;
    auto future = done.get_future();
    // Capturing locals by reference works because the caller stays in future.get() until the task
    // has set the promise.
    post([&] {
      Display* d = conn_->get();
      held_ = std::move(contents);
      XSetSelectionOwner(d, clipboard_, window_, CurrentTime);
      // Setting the owner brings no reply, so the owner is read back to learn whether the claim
      // held.
      if (XGetSelectionOwner(d, clipboard_) != window_) {
        held_ = {};
        done.set_value(core::Error("another program kept the clipboard"));
        return;
      }
      owning_ = true;
      // The owner notification for our own claim may raise the number again, so callers can
      // compare it for change but not count writes with it.
      ++sequence_;
      done.set_value(core::Status());
    });
    return future.get();
  }

  std::uint64_t sequence() override { return sequence_.load(); }

 private:
  // One blocked caller. Its promise must be set exactly once, so each path that sets it also
  // removes the entry.
  struct PendingRead {
    Atom property;
    core::Clock::Instant deadline;
    std::promise<core::Result<std::string>> done;
    bool incremental = false;  // the owner sends the answer in pieces, gathered in `received`
    std::string received;
  };

  // An answer we send in pieces: each deletion of the property by the requestor asks for the next one,
  // and an empty piece ends it.
  struct OutgoingAnswer {
    Window requestor;
    Atom property;
    Atom type;
    // A copy of its own, so a transfer under way goes on when the clipboard is rewritten or lost
    // meanwhile.
    std::string bytes;
    // Once this equals the size of bytes, the next piece comes out empty and ends the transfer.
    std::size_t sent = 0;
    core::Clock::Instant deadline;
  };

  struct PropertyValue {
    Atom type = None;
    int format = 0;
    std::string bytes;  // format 8 only
  };

  core::Result<std::string> read(Atom selection, Atom target) {
    std::promise<core::Result<std::string>> done;
    auto future = done.get_future();
    post([&, selection, target] {
      Display* d = conn_->get();
      // Our own contents are returned directly, without a request to ourselves. The primary
      // selection is left out because held_ describes the clipboard alone.
      if (XGetSelectionOwner(d, selection) == window_ && selection == clipboard_) {
        done.set_value(own_contents(target));
        return;
      }
      if (XGetSelectionOwner(d, selection) == None) {
        done.set_value(core::Error("the clipboard is empty"));
        return;
      }
      // A fresh property for each read, such as MURMELO_SEL_7, keeps concurrent reads apart and
      // lets a late answer to an expired read match nothing.
      const Atom property = x11::atom(d, ("MURMELO_SEL_" + std::to_string(++reads_)).c_str());
      XConvertSelection(d, selection, target, property, window_, CurrentTime);
      XFlush(d);
      pending_.push_back({property, clock_.now() + kReadTimeout, std::move(done), false, {}});
    });
    return future.get();
  }

  core::Result<std::string> own_contents(Atom target) const {
    if (target == png_) {
      if (held_.png) return *held_.png;
      return core::Error("the clipboard holds no image");
    }
    if (!held_.text) return core::Error("the clipboard holds no text");
    if (target == XA_STRING) return utf8_to_latin1(*held_.text);
    return *held_.text;
  }

  // The task is queued before the wake-up is sent; the other way round the thread could wake, find
  // no task and go back to sleep.
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  void run() {
    Display* d = conn_->get();
    // Each round runs tasks, then events, then timeouts, and sleeps only after that.
    while (!quit_) {
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lock(mutex_);
        // Taking the whole queue at once lets the tasks run without the lock, so post() never
        // waits for an X round trip.
        tasks.swap(tasks_);
      }
      for (auto& t : tasks) t();
      // Xlib may already have read events into its own queue. They no longer make the socket
      // readable, so poll() could sleep while they wait.
      while (!conn_->dead() && XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        handle(ev);
      }
      expire();
      // The wake-up for the quit task may already be used up, so going on to poll() could sleep
      // without end.
      if (quit_) break;
      std::optional<core::Clock::Instant> next;
      for (const auto& p : pending_) next = next ? std::min(*next, p.deadline) : p.deadline;
      for (const auto& a : outgoing_) next = next ? std::min(*next, a.deadline) : a.deadline;
      // With no deadline pending, sleep until the server or a task wakes the thread.
      int timeout = -1;
      if (next) {
        auto left = std::chrono::duration_cast<milliseconds>(*next - clock_.now()).count();
        // A deadline 5 ms past gives 0, and one 2500 ms away gives 1000, after which the loop
        // looks again.
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 1000));
      }
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      // poll() skips negative descriptors; a broken connection would otherwise report itself at
      // once every time and keep the loop spinning.
      if (conn_->dead()) fds[0].fd = -1;
      ::poll(fds, 2, timeout);
      if (fds[1].revents & POLLIN) {
        // One read resets the counter however many posts raised it; the next round takes their
        // tasks together.
        std::uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof count);
      }
    }
    // Callers still blocked in read() get an error here instead of a broken promise.
    for (auto& p : pending_) p.done.set_value(core::Error("the clipboard is shutting down"));
    pending_.clear();
  }

  void expire() {
    const auto now = clock_.now();
    for (auto it = pending_.begin(); it != pending_.end();) {
      // On a dead connection no answer can come, so every read ends now rather than at its
      // deadline.
      if (now >= it->deadline || conn_->dead()) {
        it->done.set_value(core::Error("the clipboard owner did not answer in time"));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = outgoing_.begin(); it != outgoing_.end();) {
      if (now >= it->deadline || conn_->dead()) {
        it = end_answer(it);
      } else {
        ++it;
      }
    }
  }

  void handle(XEvent& ev) {
    Display* d = conn_->get();
    // The extension's event numbers start at a base known only at run time, so they cannot be a
    // case of the switch.
    if (fixes_event_ >= 0 && ev.type == fixes_event_ + XFixesSelectionNotify) {
      ++sequence_;
      return;
    }
    switch (ev.type) {
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard_) {
          owning_ = false;
          held_ = {};
        }
        break;
      case SelectionRequest:
        answer(ev.xselectionrequest);
        break;
      case SelectionNotify:
        answered(ev.xselection);
        break;
      case PropertyNotify: {
        const auto& p = ev.xproperty;
        if (p.window == window_) {
          // Our own deletions in take_property() come back here as well; only new values carry
          // data.
          if (p.state == PropertyNewValue) piece_arrived(p.atom);
        } else if (p.state == PropertyDelete) {
          send_next_piece(p.window, p.atom);
        }
        break;
      }
      default:
        break;
    }
    (void)d;
  }

  void answered(const XSelectionEvent& n) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->incremental) continue;  // answered already; its pieces are on their way
      if (it->property != n.property && n.property != None) continue;
      if (n.property == None) {
        // A refused conversion names no property: it answers the oldest read.
        it->done.set_value(core::Error("the clipboard has nothing in that form"));
        pending_.erase(it);
        return;
      }
      // Reading deletes the property, which also asks an incremental owner for its first piece.
      core::Result<PropertyValue> value = take_property(n.property);
      // INCR means the property held a size, not the contents; those follow as property changes
      // handled by piece_arrived().
      if (value && value->type == incr_) {
        it->incremental = true;
        it->deadline = clock_.now() + kReadTimeout;
        return;
      }
      it->done.set_value(bytes_of(std::move(value)));
      pending_.erase(it);
      return;
    }
  }

  void piece_arrived(Atom property) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      // The property change for a plain answer, or for the INCR notice, arrives before the
      // SelectionNotify. The read is not yet incremental then, so that change is left for
      // answered() to pick up.
      if (!it->incremental || it->property != property) continue;
      core::Result<std::string> piece = bytes_of(take_property(property));
      if (!piece) {
        it->done.set_value(std::move(piece).error());
      } else if (piece->empty()) {
        it->done.set_value(std::move(it->received));  // an empty piece ends the answer
      } else {
        it->received += *piece;
        // The limit applies to each piece, so a large transfer may take far longer than
        // kReadTimeout in total.
        it->deadline = clock_.now() + kReadTimeout;
        return;
      }
      pending_.erase(it);
      return;
    }
  }

  core::Result<std::string> bytes_of(core::Result<PropertyValue> value) const {
    if (!value) return std::move(value).error();
    // A property that does not exist has format 0 and fails here too.
    if (value->format != 8) return core::Error("the clipboard's answer is not text or bytes");
    return std::move(value->bytes);
  }

  // Reads the whole property from our window, in parts, and deletes it.
  core::Result<PropertyValue> take_property(Atom property) {
    Display* d = conn_->get();
    PropertyValue value;
    for (long offset = 0;;) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      // The delete flag stays False so that the property goes only after the last part; deleting
      // it tells an incremental owner to overwrite it with the next piece.
      if (XGetWindowProperty(d, window_, property, offset, kReadUnits, False, AnyPropertyType, &type, &format,
                             &items, &after, &data) != Success) {
        return core::Error("the clipboard's answer could not be read");
      }
      x11::XPtr<unsigned char> owned(data);
      value.type = type;
      value.format = format;
      if (format == 8 && data) value.bytes.append(reinterpret_cast<const char*>(data), items);
      // A part that leaves more behind is a whole number of units long.
      if (after == 0 || format != 8 || items == 0) break;
      // Offsets count units of four bytes: a full part of 1048576 bytes moves the offset by
      // 262144.
      offset += static_cast<long>(items / 4);
    }
    XDeleteProperty(d, window_, property);
    return value;
  }

  // Starts an answer in pieces: the property first holds INCR with the size, and our window listens for
  // the requestor's deletions of it.
  bool begin_answer_in_pieces(const XSelectionRequestEvent& req, Atom property, Atom type,
                              std::string bytes) {
    Display* d = conn_->get();
    for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
      if (it->requestor == req.requestor && it->property == property) {
        outgoing_.erase(it);  // the requestor gave up on that one and asks again
        break;
      }
    }
    // The requestor's window belongs to another program and can vanish at any moment; the trap
    // turns the resulting X error into a refusal.
    x11::ErrorTrap trap(d);
    // Listening starts before the property is set, so a quick deletion by the requestor is not
    // missed.
    XSelectInput(d, req.requestor, PropertyChangeMask);
    // Xlib takes format 32 data as an array of long, even where long has 64 bits. The size is
    // capped to fit a signed 32-bit value.
    const long size = static_cast<long>(std::min<std::size_t>(bytes.size(), 0x7FFFFFFF));
    XChangeProperty(d, req.requestor, property, incr_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    if (!trap.check().ok()) return false;
    outgoing_.push_back({req.requestor, property, type, std::move(bytes), 0, clock_.now() + kServeTimeout});
    return true;
  }

  void send_next_piece(Window requestor, Atom property) {
    Display* d = conn_->get();
    auto it = std::find_if(outgoing_.begin(), outgoing_.end(), [&](const OutgoingAnswer& a) {
      return a.requestor == requestor && a.property == property;
    });
    if (it == outgoing_.end()) return;
    // With pieces of 261116 bytes, an answer of 600000 goes out as 261116, 261116, 77768 and
    // finally 0.
    const std::size_t size = std::min(piece_bytes_, it->bytes.size() - it->sent);
    x11::ErrorTrap trap(d);
    XChangeProperty(d, requestor, property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->bytes.data() + it->sent),
                    static_cast<int>(size));
    it->sent += size;
    // After the empty piece, or when the requestor has gone, the answer is over.
    if (size == 0 || !trap.check().ok()) {
      end_answer(it);
      return;
    }
    it->deadline = clock_.now() + kServeTimeout;
  }

  std::list<OutgoingAnswer>::iterator end_answer(std::list<OutgoingAnswer>::iterator it) {
    Display* d = conn_->get();
    const Window requestor = it->requestor;
    it = outgoing_.erase(it);
    // One window may be receiving several answers through different properties. They share its
    // event mask, so listening stops only with the last of them.
    const bool more = std::any_of(outgoing_.begin(), outgoing_.end(),
                                  [&](const OutgoingAnswer& a) { return a.requestor == requestor; });
    if (!more) {
      x11::ErrorTrap trap(d);
      XSelectInput(d, requestor, NoEventMask);
      (void)trap.check();
    }
    return it;
  }

  // A reply goes out whatever happens, because the requestor waits for one. Its property stays
  // None, which means refusal, until the data has been stored.
  void answer(const XSelectionRequestEvent& req) {
    Display* d = conn_->get();
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = d;
    reply.xselection.requestor = req.requestor;
    reply.xselection.selection = req.selection;
    reply.xselection.target = req.target;
    reply.xselection.time = req.time;
    // Old clients may name no property; by convention the target's name then serves as one.
    const Atom property = req.property == None ? req.target : req.property;
    reply.xselection.property = None;
    if (req.selection == clipboard_ && owning_) {
      if (req.target == targets_) {
        // The list offers just what held_ can supply at this moment, so text forms are absent when
        // it holds an image alone.
        std::vector<Atom> list = {targets_};
        if (held_.text) list.insert(list.end(), {utf8_, plain_utf8_, XA_STRING, text_});
        if (held_.png) list.push_back(png_);
        XChangeProperty(d, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.xselection.property = property;
      } else {
        std::optional<std::string> bytes;
        Atom type = req.target;
        if (held_.text && (req.target == utf8_ || req.target == plain_utf8_ || req.target == text_)) {
          bytes = *held_.text;
          // TEXT leaves the encoding to the owner, so the reply has to name the one really used.
          if (req.target == text_) type = utf8_;
        } else if (held_.text && req.target == XA_STRING) {
          bytes = utf8_to_latin1(*held_.text);
        } else if (held_.png && req.target == png_) {
          bytes = *held_.png;
        }
        if (bytes && bytes->size() > piece_bytes_) {
          // The reply then announces the INCR property; the contents follow from send_next_piece()
          // as the requestor deletes it.
          if (begin_answer_in_pieces(req, property, type, std::move(*bytes))) {
            reply.xselection.property = property;
          }
        } else if (bytes) {
          x11::ErrorTrap trap(d);
          XChangeProperty(d, req.requestor, property, type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(bytes->data()),
                          static_cast<int>(bytes->size()));
          if (trap.check().ok()) reply.xselection.property = property;
        }
      }
    }
    x11::ErrorTrap trap(d);
    // Sent after the property is written, since this event tells the requestor to go and read it.
    XSendEvent(d, req.requestor, False, NoEventMask, &reply);
    (void)trap.check();
  }

  std::unique_ptr<x11::Connection> conn_;
  // Held by reference, so the clock must outlive the clipboard.
  core::Clock& clock_;
  int wake_fd_ = -1;
  Window window_ = 0;
  Atom clipboard_ = None, primary_ = None, targets_ = None, utf8_ = None, text_ = None, plain_utf8_ = None,
       png_ = None, incr_ = None;
  int fixes_event_ = -1;
  std::size_t piece_bytes_ = 0;
  // Atomic because sequence() reads it on the caller's thread without posting a task.
  std::atomic<std::uint64_t> sequence_{1};

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;

  // Clipboard thread only.
  bool quit_ = false;
  bool owning_ = false;
  ClipboardContents held_;
  // Kept in the order of asking, which is how answered() finds the oldest read for a refusal.
  std::list<PendingRead> pending_;
  std::list<OutgoingAnswer> outgoing_;
  std::uint64_t reads_ = 0;
  core::NamedThread thread_;
};

}  // namespace

core::Result<std::unique_ptr<Clipboard>> make_x11_clipboard(core::Clock& clock) {
  MURMELO_TRY_ASSIGN(auto conn, x11::Connection::open());
  // Built on the heap before start(), because the thread keeps a pointer to the object and it must
  // not move afterwards.
  auto clipboard = std::make_unique<X11Clipboard>(std::move(conn), clock);
  MURMELO_TRY_STATUS(clipboard->start());
  return std::unique_ptr<Clipboard>(std::move(clipboard));
}

}  // namespace murmelo::platform
