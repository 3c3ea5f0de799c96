/*
 * Runs the autostart functions against a temporary XDG_CONFIG_HOME and judges them by the files
 * they leave there. A program path goes into enable(), and the tests read the resulting desktop
 * entry back as text to check its quoting, or check that a refused path left no entry. The folder
 * is the only state the calls share: enabling, disabling and both clean-ups act on its "autostart"
 * subfolder. Each test gets a folder of its own, so it begins without an entry.
 */
#include <gmock/gmock.h>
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
  // Must follow dir_, whose path its initialiser reads.
  testing::ScopedEnv env_{"XDG_CONFIG_HOME", dir_.path().string()};
};

TEST_F(AutostartTest, EnableWritesTheEntryAndDisableRemovesIt) {
  EXPECT_FALSE(is_enabled());
  // Disabling when there is no entry counts as success.
  EXPECT_TRUE(disable());
  ASSERT_TRUE(enable("/opt/murmelo app/murmelo"));
  EXPECT_TRUE(is_enabled());
  const std::string text = testing::read_file(dir_.path() / "autostart" / "murmelo.desktop");
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/murmelo app/murmelo\"\n"), std::string::npos);
  ASSERT_TRUE(disable());
  EXPECT_FALSE(is_enabled());
}

// The Exec line as the file holds it: the argument quoted, % doubled, then the value's backslashes doubled.
TEST_F(AutostartTest, TheExecLineCarriesAnyPathThatCanBeWritten) {
  struct Case {
    std::string program;
    std::string exec;
  };
  const Case cases[] = {
      {"/usr/bin/murmelo", R"("/usr/bin/murmelo")"},
      {"/opt/murmelo app/murmelo", R"("/opt/murmelo app/murmelo")"},
      {"/opt/100%/murmelo", R"(env "/opt/100%%/murmelo")"},
      {"/opt/%f %u/murmelo", R"(env "/opt/%%f %%u/murmelo")"},
      {"/opt/a\"b/murmelo", R"("/opt/a\\"b/murmelo")"},
      {"/opt/$HOME/`id`/murmelo", R"("/opt/\\$HOME/\\`id\\`/murmelo")"},
      {"/opt/a\\b/murmelo", R"("/opt/a\\\\b/murmelo")"},
      {"/opt/it's ~ <&|;*?#()>/murmelo", R"("/opt/it's ~ <&|;*?#()>/murmelo")"},
      {"/opt/j\xC3\xB3zef/=[x]/murmelo", "\"/opt/j\xC3\xB3zef/=[x]/murmelo\""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(enable(c.program)) << c.program;
    const std::string text = testing::read_file(dir_.path() / "autostart" / "murmelo.desktop");
    // The search text runs from the line break before Exec to the Icon line after it, so extra
    // characters on either side of the value would fail the match.
    EXPECT_NE(text.find("\nExec=" + c.exec + "\nIcon=murmelo\n"), std::string::npos) << c.program << "\n"
                                                                                     << text;
  }
}

TEST_F(AutostartTest, APathNoEntryCanStartIsRefusedAndNothingIsWritten) {
  struct Case {
    std::string program;
    std::string error;
  };
  // A raw line break would end the Exec line and start another key, so it is refused, and the
  // message shows it escaped as \n. The first case spells out the full message; the others give
  // only its ending.
  const Case cases[] = {
      {"/opt/a\nX-Injected=1/murmelo",
       R"(the program's path "/opt/a\nX-Injected=1/murmelo" cannot be written into an autostart entry: it )"
       "holds a control character"},
      {"/opt/a\rb/murmelo", "it holds a control character"},
      {"/opt/a\tb/murmelo", "it holds a control character"},
      {"/opt/a\x7F/murmelo", "it holds a control character"},
      {"/opt/a\x1B[1m/murmelo", "it holds a control character"},
      {"/opt/\xFF/murmelo", "it is not valid UTF-8"},
      {"murmelo", "it is not an absolute path"},
      {"", "it is not an absolute path"},
  };
  for (const Case& c : cases) {
    const core::Status enabled = enable(c.program);
    ASSERT_FALSE(enabled) << c.program;
    EXPECT_THAT(enabled.error().to_string(), ::testing::EndsWith(c.error));
    // No case has written an entry before, so a file found here can only come from a refused path.
    EXPECT_FALSE(fs::exists(dir_.path() / "autostart" / "murmelo.desktop")) << c.program;
  }
}

TEST_F(AutostartTest, LegacyEntryIsRemovedOnlyWhenPresent) {
  // False means there was nothing to remove.
  EXPECT_FALSE(remove_legacy_entry());
  testing::write_file(dir_.path() / "autostart" / "Murm Elo.desktop", "[Desktop Entry]\n");
  // A neighbouring entry that has to survive the removal.
  testing::write_file(dir_.path() / "autostart" / "other.desktop", "[Desktop Entry]\n");
  EXPECT_TRUE(remove_legacy_entry());
  EXPECT_FALSE(fs::exists(dir_.path() / "autostart" / "Murm Elo.desktop"));
  EXPECT_TRUE(fs::exists(dir_.path() / "autostart" / "other.desktop"));
}

TEST_F(AutostartTest, TemporaryEntriesOfEndedWritersAreSwept) {
  // The id of a process that has already finished stands for a writer that died before renaming
  // its file.
  const pid_t ended = testing::ended_process_id();
  ASSERT_GT(ended, 0);
  const std::string dead = std::to_string(ended);
  const std::string ours = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool removed;
  };
  // Only a name made of the entry's own prefix, the plain id of an ended process and ".tmp" is
  // swept. An id with "-1" appended, another entry's prefix and the finished entry itself are all
  // kept.
  const Case cases[] = {
      {".murmelo.desktop." + dead + ".tmp", true},
      {".murmelo.desktop.1.tmp", false},  // a running process: its write may be in flight
      {".murmelo.desktop." + ours + ".tmp", false},
      {".murmelo.desktop." + dead + "-1.tmp", false},
      {".other.desktop." + dead + ".tmp", false},
      {"murmelo.desktop", false},
  };
  // All files exist before the single sweep, so it has to tell them apart side by side.
  for (const Case& c : cases) testing::write_file(dir_.path() / "autostart" / c.name, "[Desktop");
  remove_leftover_temporary_files();
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir_.path() / "autostart" / c.name), !c.removed) << c.name;
}

}  // namespace
}  // namespace murmelo::platform::autostart
