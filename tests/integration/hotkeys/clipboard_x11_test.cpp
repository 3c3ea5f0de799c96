// The clipboard against another program on the test display: contents larger than one X request travel
// in pieces, both when we read what xclip holds and when xclip reads what we hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/clock.h"
#include "integration/hotkeys/child.h"
#include "integration/hotkeys/x11_desktop.h"
#include "platform/clipboard_x11.h"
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
    auto made = make_x11_clipboard();
    ASSERT_TRUE(made) << made.error().to_string();
    clipboard = std::move(made).value();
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
  std::unique_ptr<Clipboard> clipboard;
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
    const std::filesystem::path in = dir.path() / "xclip-in";
    testing::write_file(in, c.bytes);
    const std::uint64_t before = clipboard->sequence();
    testing::Child xclip({"xclip", "-quiet", "-i", "-selection", "clipboard", "-t", c.target, in.string()});
    for (int i = 0; i < 200 && clipboard->sequence() == before; ++i) Clock::real().sleep_for(50ms);
    ASSERT_NE(clipboard->sequence(), before) << "xclip never took the clipboard";

    // The snapshot: the other program answers in pieces.
    Result<std::string> read = c.target == "image/png" ? clipboard->read_png() : clipboard->read_text();
    EXPECT_TRUE(read) << read.error().to_string();
    EXPECT_TRUE(read && *read == c.bytes);

    // Put back: now we answer the other program in pieces.
    ClipboardContents back;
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

}  // namespace
}  // namespace murmelo
