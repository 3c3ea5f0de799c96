// The clipboard against another program on the test display: contents larger than one X request travel
// in pieces, both when we read what xclip holds and when xclip reads what we hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "hotkeys/selection.h"
#include "integration/hotkeys/child.h"
#include "integration/hotkeys/x11_desktop.h"
#include "platform/clipboard_x11.h"
#include "platform/focused_window_x11.h"
#include "platform/input_synth_x11.h"
#include "test_support.h"

namespace murmelo {
namespace {

using namespace std::chrono_literals;

// Lines that differ from each other, so a piece lost, doubled or out of order shows.
std::string numbered_text(std::size_t size) {
  std::string out;
  for (std::size_t n = 0; out.size() < size; ++n) out += "line " + std::to_string(n) + " of a large text\n";
  out.resize(size);
  return out;
}

// Bytes of every value, NUL among them, as an image file holds.
std::string noise(std::size_t size) {
  std::string out(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return out;
}

class X11ClipboardLarge : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_display()) GTEST_SKIP() << "no X display";
    auto made = platform::make_x11_clipboard();
    ASSERT_TRUE(made) << made.error().to_string();
    clipboard = std::move(made).value();
  }

  // Starts xclip (in `xclip`) holding `bytes` on the clipboard as `target`, and waits until it has it.
  void xclip_holds(std::optional<testing::Child>& xclip, const std::string& target,
                   const std::string& bytes) {
    const std::filesystem::path in = dir.path() / "xclip-in";
    testing::write_file(in, bytes);
    const std::uint64_t before = clipboard->sequence();
    xclip.emplace(std::vector<std::string>{"xclip", "-quiet", "-i", "-selection", "clipboard", "-t", target,
                                           in.string()});
    for (int i = 0; i < 200 && clipboard->sequence() == before; ++i) core::Clock::real().sleep_for(50ms);
    EXPECT_NE(clipboard->sequence(), before) << "xclip never took the clipboard";
  }

  // What xclip reads from the clipboard in the form `target`.
  std::string xclip_reads(const std::string& target) {
    const std::filesystem::path out = dir.path() / "xclip-out";
    const std::string command =
        "timeout 30 xclip -o -selection clipboard -t " + target + " > '" + out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return testing::read_file(out);
  }

  testing::TempDir dir;
  std::unique_ptr<platform::Clipboard> clipboard;
};

TEST_F(X11ClipboardLarge, ATextAndAnImageAreReadFromAnotherProgramAndPutBackWhole) {
  struct Case {
    std::string target;
    std::string bytes;
  };
  // The last is larger than even the biggest request the test server takes (16 MiB).
  const Case cases[] = {{"UTF8_STRING", numbered_text(5u << 20)},
                        {"image/png", noise(8u << 20)},
                        {"image/png", noise(20u << 20)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + ", " + std::to_string(c.bytes.size()) + " bytes");
    std::optional<testing::Child> xclip;
    xclip_holds(xclip, c.target, c.bytes);

    // The snapshot: the other program answers in pieces.
    core::Result<std::string> read = c.target == "image/png" ? clipboard->read_png() : clipboard->read_text();
    EXPECT_TRUE(read) << read.error().to_string();
    EXPECT_TRUE(read && *read == c.bytes);

    // Put back: now we answer the other program in pieces.
    platform::ClipboardContents back;
    if (c.target == "image/png") {
      back.png = c.bytes;
    } else {
      back.text = c.bytes;
    }
    ASSERT_TRUE(clipboard->write(std::move(back)).ok());
    const std::string served = xclip_reads(c.target);
    EXPECT_EQ(served.size(), c.bytes.size());
    EXPECT_TRUE(served == c.bytes);
  }
}

// A selection captured over a screenshot on the clipboard: the screenshot is there again afterwards. The
// screenshot tool is a second clipboard connection of ours offering only the image (xclip would offer the
// bytes as text too, and a snapshot with a text puts the text back).
TEST_F(X11ClipboardLarge, ASelectionCapturePutsALargeImageBack) {
  testing::Child gtk({std::string(MURMELO_BIN_DIR) + "/typing_target", "murmelo-select-over-image"});
  ASSERT_EQ(gtk.line(), "ready");
  gtk.send("set " + testing::to_hex("the selected words"));
  ASSERT_EQ(gtk.line(), "ok");
  const std::string image = noise(8u << 20);
  auto screenshot_tool = platform::make_x11_clipboard();
  ASSERT_TRUE(screenshot_tool);
  const std::uint64_t before = clipboard->sequence();
  platform::ClipboardContents shot;
  shot.png = image;
  ASSERT_TRUE((*screenshot_tool)->write(std::move(shot)).ok());
  for (int i = 0; i < 200 && clipboard->sequence() == before; ++i) core::Clock::real().sleep_for(50ms);

  std::unique_ptr<platform::FocusedWindowSource> focus = platform::make_x11_focused_window();
  hotkeys::Synthesisers synths{[] { return platform::make_x11_input_synth(); }};
  hotkeys::InjectionDesk desk{*clipboard, synths, *focus, core::Clock::real()};
  EXPECT_EQ(capture_selection(desk), "the selected words");
  const std::string served = xclip_reads("image/png");
  EXPECT_EQ(served.size(), image.size());
  EXPECT_TRUE(served == image);
}

}  // namespace
}  // namespace murmelo
