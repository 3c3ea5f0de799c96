#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/autostart.h"
#include "test_support.h"

namespace murmelo::platform::autostart {
namespace {

namespace fs = std::filesystem;

class AutostartTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::ScopedEnv env_{"XDG_CONFIG_HOME", dir_.path().string()};
};

TEST_F(AutostartTest, EnableWritesTheEntryAndDisableRemovesIt) {
  EXPECT_FALSE(is_enabled());
  EXPECT_TRUE(disable());
  ASSERT_TRUE(enable("/opt/murmelo app/murmelo"));
  EXPECT_TRUE(is_enabled());
  const std::string text = testing::read_file(dir_.path() / "autostart" / "murmelo.desktop");
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/murmelo app/murmelo\"\n"), std::string::npos);
  ASSERT_TRUE(disable());
  EXPECT_FALSE(is_enabled());
}

TEST_F(AutostartTest, ExecArgumentsAreQuoted) {
  EXPECT_EQ(quote_exec_argument("/usr/bin/murmelo"), "\"/usr/bin/murmelo\"");
  EXPECT_EQ(quote_exec_argument("/a \"b\" $c `d` \\e 100%"), "\"/a \\\"b\\\" \\$c \\`d\\` \\\\e 100%%\"");
}

TEST_F(AutostartTest, LegacyEntryIsRemovedOnlyWhenPresent) {
  EXPECT_FALSE(remove_legacy_entry());
  testing::write_file(dir_.path() / "autostart" / "Murm Elo.desktop", "[Desktop Entry]\n");
  testing::write_file(dir_.path() / "autostart" / "other.desktop", "[Desktop Entry]\n");
  EXPECT_TRUE(remove_legacy_entry());
  EXPECT_FALSE(fs::exists(dir_.path() / "autostart" / "Murm Elo.desktop"));
  EXPECT_TRUE(fs::exists(dir_.path() / "autostart" / "other.desktop"));
}

TEST_F(AutostartTest, TemporaryEntriesOfEndedWritersAreSwept) {
  const pid_t ended = testing::ended_process_id();
  ASSERT_GT(ended, 0);
  const std::string dead = std::to_string(ended);
  const std::string ours = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {".murmelo.desktop." + dead + ".tmp", true},
      {".murmelo.desktop.1.tmp", false},  // a running process: its write may be in flight
      {".murmelo.desktop." + ours + ".tmp", false},
      {".murmelo.desktop." + dead + "-1.tmp", false},
      {".other.desktop." + dead + ".tmp", false},
      {"murmelo.desktop", false},
  };
  for (const Case& c : cases) testing::write_file(dir_.path() / "autostart" / c.name, "[Desktop");
  remove_leftover_temporary_files();
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir_.path() / "autostart" / c.name), !c.removed) << c.name;
}

}  // namespace
}  // namespace murmelo::platform::autostart
