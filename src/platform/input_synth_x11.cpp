#include "platform/input_synth_x11.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "core/unicode.h"
#include "platform/keys.h"
#include "platform/x11_display.h"
#include "platform/x11_keyboard.h"

namespace murmelo::platform {
namespace {

using std::chrono::milliseconds;

// Characters without a key are typed on spare keycodes given their symbol: as many at once as there are
// spare keys, so the window reads a whole stretch of text against one unchanging mapping. Windows read the
// new mapping some time after it changes, hence the pauses after a change and before a spare is reused.
constexpr milliseconds kRemapSettle{50};
constexpr milliseconds kBeforeRemap{300};

KeySym keysym_of(char32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000 | cp;
}

class X11InputSynth final : public InputSynth {
 public:
  X11InputSynth(std::unique_ptr<x11::Connection> conn, core::Clock& clock)
      : conn_(std::move(conn)), clock_(clock) {
    Display* d = conn_->get();
    map_.load(d);
    // Keyboards plugged in, removed or floated later are noticed from the server's announcements, so a
    // chord asks the keyboards of the moment without listing them afresh each time.
    xi_opcode_ = x11::watch_keyboard_changes(d);
    keyboards_.open(d);
    load_symbols();
  }

  ~X11InputSynth() override {
    if (conn_->dead()) {
      keyboards_.forget();
      return;
    }
    for (auto [vk, keycode] : std::map<std::uint32_t, unsigned>(pressed_)) (void)release(vk);
    restore_spares();
  }

  // Our own key goes down on a keycode no physical keyboard holds where there is one (the other side's
  // Ctrl or Shift): the user letting go of theirs then leaves ours down, and ours going up leaves theirs.
  core::Status press(std::uint32_t vk) override {
    begin_operation();
    const auto codes = map_.keycodes_of(vk);
    if (codes.empty()) return input_refused("no key for virtual key " + std::to_string(vk));
    const unsigned code = free_code(codes);
    MURMELO_TRY_STATUS(fake(code, true));
    pressed_[vk] = code;
    return flush();
  }

  // Presses again the keys of `vk` the user holds, each on its own keycode. The synthetic keyboard holds
  // them afterwards, which the next press of one takes care of (`fake`). A key the user let go of between
  // the look and the press would stay down for every window: a second look finds it and lets it go.
  core::Status press_held(std::uint32_t vk) override {
    begin_operation();
    const auto codes = map_.keycodes_of(vk);
    if (codes.empty()) return input_refused("no key for virtual key " + std::to_string(vk));
    const x11::KeyBits down = physical_down();
    std::vector<unsigned> pressed;
    for (auto code : codes) {
      if (!x11::has_key(down, code)) continue;
      MURMELO_TRY_STATUS(fake(code, true));
      pressed.push_back(code);
    }
    if (pressed.empty()) return flush();
    // The server takes the presses before it answers the look.
    const x11::KeyBits after = physical_down();
    for (auto code : pressed) {
      if (!x11::has_key(after, code)) MURMELO_TRY_STATUS(fake(code, false));
    }
    return flush();
  }

  core::Status release(std::uint32_t vk) override {
    auto codes = map_.keycodes_of(vk);
    if (codes.empty()) return input_refused("no key for virtual key " + std::to_string(vk));
    if (auto ours = pressed_.find(vk); ours != pressed_.end()) {
      codes = {ours->second};
      pressed_.erase(ours);
    }
    // A key the user holds may be the other side's: let go every key of the code. A release from the
    // synthetic keyboard takes the key up for every window even while a physical keyboard holds it.
    for (auto code : codes) MURMELO_TRY_STATUS(fake(code, false));
    return flush();
  }

  core::Status click_char(char32_t ch) override {
    begin_operation();
    return type_code_points({static_cast<std::uint32_t>(ch)});
  }

  core::Status type_text(std::string_view text) override {
    if (text.find('\0') != std::string_view::npos) return core::Error(kNulRefusal);
    begin_operation();
    std::vector<std::uint32_t> cps;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::uint32_t cp = 0;
      const auto len = core::unicode::decode_at(text, pos, cp);
      if (len == 0) return input_refused("the text is not valid UTF-8");
      pos += len;
      cps.push_back(cp);
    }
    return type_code_points(cps);
  }

  // A batch sends without a round trip: what the synthetic keyboards hold is what the look at the keyboards
  // before it found.
  void begin_batch() override { batch_ = true; }

  core::Status end_batch() override {
    batch_ = false;
    return flush();
  }

  bool is_key_down(std::uint32_t vk) override { return x11::has_any(physical_down(), map_.keycodes_of(vk)); }

  std::vector<std::uint32_t> keys_down(const std::vector<std::uint32_t>& vks) override {
    const x11::KeyBits bits = physical_down();
    if (!conn_->dead()) synthetic_down_ = keyboards_.synthetic_down_now();
    std::vector<std::uint32_t> down;
    for (auto vk : vks) {
      if (x11::has_any(bits, map_.keycodes_of(vk))) down.push_back(vk);
    }
    return down;
  }

 private:
  // What the keyboards hold is read afresh for each call outside a batch.
  void begin_operation() {
    if (batch_) return;
    synthetic_down_.reset();
    physical_seen_.reset();
  }

  // The first of `codes` that no physical keyboard held at the last look, else the first.
  unsigned free_code(const std::vector<unsigned>& codes) {
    if (!physical_seen_ && !batch_) physical_down();
    for (auto code : codes) {
      if (!physical_seen_ || !x11::has_key(*physical_seen_, code)) return code;
    }
    return codes.front();
  }

  struct Place {
    unsigned keycode;
    int level;  // 0 plain, 1 with Shift
  };

  void load_symbols() {
    Display* d = conn_->get();
    places_.clear();
    spares_.clear();
    int min_code = 8, max_code = 255;
    XDisplayKeycodes(d, &min_code, &max_code);
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per);
    if (!syms) return;
    for (int code = max_code; code >= min_code; --code) {
      const KeySym* row = syms + static_cast<std::ptrdiff_t>(code - min_code) * per;
      bool empty = true;
      for (int i = 0; i < per; ++i) empty = empty && row[i] == NoSymbol;
      if (empty) {
        spares_.push_back(static_cast<unsigned>(code));
        continue;
      }
      for (int level = 0; level < 2 && level < per; ++level) {
        if (row[level] != NoSymbol) places_[row[level]] = {static_cast<unsigned>(code), level};
      }
    }
    XFree(syms);
    shift_codes_ = {XKeysymToKeycode(d, XK_Shift_L)};
    if (const unsigned right = XKeysymToKeycode(d, XK_Shift_R); right != 0) shift_codes_.push_back(right);
  }

  // The physical keyboards' keys, asked of the keyboards there are now: a change of the device hierarchy
  // announced before the answer was sent is queued ahead of it, so one seen afterwards asks again.
  x11::KeyBits physical_down() {
    if (conn_->dead()) return {};
    Display* d = conn_->get();
    if (!xi_opcode_) return *(physical_seen_ = keyboards_.down_now());
    if (x11::keyboards_changed(d, *xi_opcode_)) keyboards_.open(d);
    x11::KeyBits bits = keyboards_.down_now();
    if (x11::keyboards_changed(d, *xi_opcode_)) {
      keyboards_.open(d);
      bits = keyboards_.down_now();
    }
    physical_seen_ = bits;
    return bits;
  }

  core::Status fake(unsigned keycode, bool down) {
    if (conn_->dead()) return input_failed("the connection to the X display is lost");
    // A key the synthetic keyboard still holds (pressed again for a user who let go of it since, or left
    // down by another program) would not go down again: it is let go first.
    if (!synthetic_down_) synthetic_down_ = batch_ ? x11::KeyBits{} : keyboards_.synthetic_down_now();
    const bool held = x11::has_key(*synthetic_down_, keycode);
    if (down && held && !XTestFakeKeyEvent(conn_->get(), keycode, False, CurrentTime)) {
      return input_failed("the X server refused a synthetic key event");
    }
    if (!XTestFakeKeyEvent(conn_->get(), keycode, down ? True : False, CurrentTime)) {
      return input_failed("the X server refused a synthetic key event");
    }
    auto& byte = (*synthetic_down_)[keycode / 8];
    const auto bit = static_cast<char>(1 << (keycode % 8));
    byte = static_cast<char>(down ? (byte | bit) : (byte & ~bit));
    return {};
  }

  // In a batch the events only leave for the server: a round trip per key would keep the chord waiting on
  // the server's other clients for each one, and the server takes a connection's requests in order anyway.
  core::Status flush() {
    if (batch_) {
      XFlush(conn_->get());
    } else {
      XSync(conn_->get(), False);
    }
    if (conn_->dead()) return input_failed("the connection to the X display is lost");
    return {};
  }

  core::Status click(unsigned keycode, bool shifted) {
    const unsigned shift = shifted ? free_code(shift_codes_) : 0;
    if (shifted) MURMELO_TRY_STATUS(fake(shift, true));
    MURMELO_TRY_STATUS(fake(keycode, true));
    MURMELO_TRY_STATUS(fake(keycode, false));
    if (shifted) MURMELO_TRY_STATUS(fake(shift, false));
    return {};
  }

  static KeySym symbol_of(std::uint32_t cp) {
    if (cp == '\t') return XK_Tab;
    if (cp == '\n') return XK_Return;
    return keysym_of(cp);
  }

  // Characters without a key go on spare keycodes, and stay there after the text: a window reads a key
  // event against the mapping of the moment it reads it, which for a busy window can be long after the
  // key was sent, so taking the mapping back at once would lose the characters. Spares are taken in turn,
  // so the one a character used is the last to be given to another.
  core::Status type_code_points(const std::vector<std::uint32_t>& cps) {
    forget_changed_spares();
    std::size_t i = 0;
    bool remapped = false;
    while (i < cps.size()) {
      // The longest stretch whose missing characters fit on the spare keys.
      std::unordered_map<KeySym, unsigned> batch;
      std::set<unsigned> in_use;
      std::size_t j = i;
      for (; j < cps.size(); ++j) {
        const KeySym sym = symbol_of(cps[j]);
        if (places_.count(sym) || batch.count(sym)) continue;
        if (auto lent = lent_.find(sym); lent != lent_.end()) {
          in_use.insert(lent->second);
          continue;
        }
        std::optional<unsigned> free;
        for (std::size_t n = 0; n < spares_.size() && !free; ++n) {
          const unsigned code = spares_[(next_spare_ + n) % spares_.size()];
          if (!in_use.count(code)) free = code;
        }
        if (!free) break;
        batch.emplace(sym, *free);
        in_use.insert(*free);
      }
      if (j == i) return input_failed("the keyboard map has no spare key for the character");
      if (!batch.empty()) {
        if (remapped) clock_.sleep_for(kBeforeRemap);
        for (const auto& [sym, keycode] : batch) {
          std::erase_if(lent_, [code = keycode](const auto& entry) { return entry.second == code; });
          std::array<KeySym, 2> row = {sym, sym};
          XChangeKeyboardMapping(conn_->get(), static_cast<int>(keycode), 2, row.data(), 1);
          lent_[sym] = keycode;
          const auto at = std::find(spares_.begin(), spares_.end(), keycode) - spares_.begin();
          next_spare_ = (static_cast<std::size_t>(at) + 1) % spares_.size();
        }
        XSync(conn_->get(), False);
        remapped = true;
        clock_.sleep_for(kRemapSettle);
      }
      for (; i < j; ++i) {
        const KeySym sym = symbol_of(cps[i]);
        if (auto it = places_.find(sym); it != places_.end()) {
          MURMELO_TRY_STATUS(click(it->second.keycode, it->second.level == 1));
        } else {
          MURMELO_TRY_STATUS(click(lent_.at(sym), false));
        }
      }
      MURMELO_TRY_STATUS(flush());
    }
    return {};
  }

  // Drops the characters whose spare key another program (or another synthesiser) has mapped since.
  void forget_changed_spares() {
    if (lent_.empty() || conn_->dead()) return;
    Display* d = conn_->get();
    int min_code = 8, max_code = 255;
    XDisplayKeycodes(d, &min_code, &max_code);
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per);
    if (!syms) {
      lent_.clear();
      return;
    }
    std::erase_if(lent_, [&](const auto& entry) {
      const auto [sym, code] = entry;
      return per < 1 || static_cast<int>(code) < min_code || static_cast<int>(code) > max_code ||
             syms[static_cast<std::ptrdiff_t>(static_cast<int>(code) - min_code) * per] != sym;
    });
    XFree(syms);
  }

  // Gives back the spare keys this synthesiser still has characters on.
  void restore_spares() {
    if (conn_->dead() || lent_.empty()) return;
    forget_changed_spares();
    std::array<KeySym, 2> none = {NoSymbol, NoSymbol};
    for (const auto& [sym, keycode] : lent_) {
      XChangeKeyboardMapping(conn_->get(), static_cast<int>(keycode), 2, none.data(), 1);
    }
    lent_.clear();
    XSync(conn_->get(), False);
  }

  std::unique_ptr<x11::Connection> conn_;
  core::Clock& clock_;
  x11::KeyboardMap map_;
  x11::PhysicalKeyboards keyboards_;
  std::unordered_map<KeySym, Place> places_;
  std::vector<unsigned> spares_;
  // Characters left on spare keys, and the spare to take next.
  std::unordered_map<KeySym, unsigned> lent_;
  std::size_t next_spare_ = 0;
  std::vector<unsigned> shift_codes_;
  std::optional<int> xi_opcode_;
  std::map<std::uint32_t, unsigned> pressed_;
  // What the synthetic keyboards hold, read at the first press of an operation and kept up to date by it.
  std::optional<x11::KeyBits> synthetic_down_;
  // What the physical keyboards held at the last look.
  std::optional<x11::KeyBits> physical_seen_;
  bool batch_ = false;
};

}  // namespace

core::Result<std::unique_ptr<InputSynth>> make_x11_input_synth(core::Clock& clock) {
  MURMELO_TRY_ASSIGN(auto conn, x11::Connection::open());
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(conn->get(), &event, &error, &major, &minor)) {
    return input_failed("the X server has no XTest extension");
  }
  return std::unique_ptr<InputSynth>(std::make_unique<X11InputSynth>(std::move(conn), clock));
}

}  // namespace murmelo::platform
