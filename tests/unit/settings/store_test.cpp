/*
 * Runs the settings store against a real temporary data folder and checks three things together:
 * the record a call returns, the files left in the config folder and the lines logged. Most tests
 * first write a settings.json, load or save once, then look at all three. The store keeps
 * process-wide state between calls, so the fixture resets it around each test. The later tests
 * cover the save path: a temporary file renamed over settings.json, its removal on failure or by a
 * later load, and the lock that puts concurrent saves in order.
 */
#include "settings/store.h"

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include <fmt/format.h>

#include "log_capture.h"
#include "settings/data_dir.h"
#include "settings/migrate.h"
#include "settings/settings_json.h"
#include "test_support.h"

namespace murmelo::settings {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) { return testing::read_file(p); }
// Many tests write into the config folder before anything has made it, so they rely on the helper
// to create missing parent folders.
void spit(const fs::path& p, std::string_view text) { testing::write_file(p, text); }

// The reset on both sides matters because a newer schema turns the store read-only for the calls
// that follow; left over, that state would make saves in the next test fail.
class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override { reset_settings_store_for_tests(); }
  void TearDown() override { reset_settings_store_for_tests(); }

  // Sorted because a directory iterator gives names in no fixed order, while callers compare whole
  // lists. It throws if the config folder does not exist, so something must have created it first.
  std::vector<std::string> config_files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home_.path() / "config")) {
      names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declaration order counts: the two members below read home_ in their initialisers, and
  // destruction in reverse order ends the environment override before the folder it points to goes
  // away.
  testing::TempDir home_;
  testing::ScopedEnv env_{"MURMELO_HOME", home_.path().string()};
  fs::path settings_ = home_.path() / "config" / "settings.json";
};

TEST_F(SettingsStore, DataFoldersAreCreatedInOrderAndTheFirstFailureStops) {
  ASSERT_TRUE(ensure_data_dirs());
  // The second call finds the folders already there and must still succeed.
  ASSERT_TRUE(ensure_data_dirs());
  for (const char* name : {"config", "models", "recordings", "logs"}) {
    EXPECT_TRUE(fs::is_directory(home_.path() / name));
  }

  testing::TempDir other;
  testing::ScopedEnv env("MURMELO_HOME", (other.path() / "a" / "b").string());
  // A plain file takes the place of the first folder to be made, so the mkdir fails with EEXIST
  // instead of treating the name as an existing folder.
  spit(other.path() / "a" / "b" / "config", "not a folder");
  auto st = ensure_data_dirs();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(),
            "mkdir " + (other.path() / "a" / "b" / "config").string() + ": File exists (os error 17)");
  EXPECT_FALSE(fs::exists(other.path() / "a" / "b" / "models"));
}

TEST_F(SettingsStore, TheSavedFileIsTheOwnersToReadOnly) {
  ASSERT_TRUE(save_settings(AppSettings::defaults()));
  // The mask keeps just the read, write and execute bits of owner, group and others, so the
  // comparison demands exactly 0600 whatever the umask adds or removes.
  EXPECT_EQ(fs::status(settings_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SettingsStore, MissingFileGivesDefaultsAndWritesNothing) {
  testing::LogCapture logs;
  auto s = load_settings();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, AppSettings::defaults());
  EXPECT_FALSE(fs::exists(settings_));
  EXPECT_TRUE(logs.contains("INFO no settings.json yet at " + settings_.string() + "; using defaults"));
}

TEST_F(SettingsStore, BrokenFileIsMovedAsideAndDefaultsApply) {
  // Two ways to be broken: no document at all, and a complete object followed by a second one,
  // which shows that trailing data refuses the file too.
  for (const char* broken : {"", "{\"SchemaVersion\":13}{}"}) {
    testing::LogCapture logs;
    spit(settings_, broken);
    // Taken in whole seconds before the load, so the stamp in the quarantine name can be equal to
    // it but not smaller.
    const auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto s = load_settings();
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, AppSettings::defaults());
    EXPECT_FALSE(fs::exists(settings_));
    const auto names = config_files();
    ASSERT_EQ(names.size(), 1u);
    // stol stops at the first character that is not a digit, so ".json" is ignored here;
    // rebuilding the name from the number then proves there is nothing else in it.
    const long stamp = std::stol(names[0].substr(std::string("settings.corrupt-").size()));
    EXPECT_GE(stamp, before);
    EXPECT_EQ(names[0], "settings.corrupt-" + std::to_string(stamp) + ".json");
    EXPECT_EQ(slurp(home_.path() / "config" / names[0]), broken);
    const std::string moved = (home_.path() / "config" / names[0]).string();
    EXPECT_TRUE(logs.contains("ERROR settings.json failed to parse (") &&
                logs.contains(") \xE2\x80\x94 the broken file was moved to " + moved +
                              " and defaults are in effect"));
    EXPECT_TRUE(logs.contains("INFO settings loaded from " + settings_.string()));
    // The next round expects exactly one file in the folder, so this one has to go.
    fs::remove(home_.path() / "config" / names[0]);
  }
}

// A pipe would block the start for ever and a link to a device would be read until memory runs out: both,
// and a file past the ceiling, are moved aside unread with the reason.
TEST_F(SettingsStore, FilesThatAreNotSettingsAreMovedAsideUnread) {
  // Unlike spit, mkfifo and create_symlink need the config folder to exist.
  ASSERT_TRUE(ensure_data_dirs());
  struct Case {
    std::function<void()> make;
    std::string reason;
  };
  const Case cases[] = {
      {[&] { ASSERT_EQ(::mkfifo(settings_.c_str(), 0600), 0); }, "it is not a regular file"},
      {[&] { fs::create_symlink("/dev/zero", settings_); }, "it is not a regular file"},
      {[&] {
         spit(settings_, "{}");
         // Growing the file fills it with zero bytes, giving 16777217 bytes, one more than the
         // ceiling, without writing them out.
         fs::resize_file(settings_, 16 * 1024 * 1024 + 1);
       },
       "it is larger than 16 MiB"},
  };
  for (const Case& c : cases) {
    c.make();
    testing::LogCapture logs;
    auto s = load_settings();
    ASSERT_TRUE(s) << c.reason;
    EXPECT_EQ(*s, AppSettings::defaults());
    // symlink_status looks at the link itself. A plain exists would follow it to the device and
    // say nothing about the link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(settings_)));
    const auto names = config_files();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(logs.contains("ERROR settings.json failed to parse (" + c.reason +
                              ") \xE2\x80\x94 the broken file was moved to "))
        << c.reason;
    fs::remove(home_.path() / "config" / names[0]);
  }
  // A file of exactly the ceiling is read (and here fails as a document).
  spit(settings_, "{}");
  // 16777216 bytes, the largest size still read. The zero bytes after "{}" are what make it fail
  // as a document, so the log must give a reason other than size.
  fs::resize_file(settings_, 16 * 1024 * 1024);
  testing::LogCapture logs;
  ASSERT_TRUE(load_settings());
  EXPECT_FALSE(logs.contains("larger than"));
}

TEST_F(SettingsStore, BrokenFileThatCannotBeMovedStaysInPlace) {
  testing::LogCapture logs;
  spit(settings_, "{");
  // A folder under every quarantine name of the coming minute makes the move fail.
  const long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The name carries the second of the move, which the test cannot know in advance, so now to now
  // + 59 are all blocked. Renaming a file onto a folder gives EISDIR, the os error 21 expected
  // below.
  for (long t = now; t < now + 60; ++t) {
    fs::create_directory(home_.path() / "config" / ("settings.corrupt-" + std::to_string(t) + ".json"));
  }
  auto s = load_settings();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, AppSettings::defaults());
  EXPECT_EQ(slurp(settings_), "{");
  const std::string quarantine_prefix = "ERROR couldn't quarantine corrupt settings " + settings_.string() +
                                        " -> " + (home_.path() / "config" / "settings.corrupt-").string();
  const auto lines = logs.lines();
  // The stamp in the middle of the line is unknown, so its start and its end are matched
  // separately, on the same line.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(quarantine_prefix) != std::string::npos &&
           l.ends_with(".json: Is a directory (os error 21)");
  }));
  EXPECT_TRUE(logs.contains(
      "ERROR settings.json failed to parse (EOF while parsing an object at line 1 column 1) and could not be "
      "moved aside \xE2\x80\x94 using defaults; the next save may overwrite it: " +
      settings_.string()));
  EXPECT_TRUE(logs.contains("INFO settings loaded from " + settings_.string()));
}

// A folder under the file's name makes the load return an error, whereas the pipe and the device
// link are moved aside and give defaults.
TEST_F(SettingsStore, UnreadableFileFailsTheLoad) {
  fs::create_directories(settings_);
  auto s = load_settings();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "read " + settings_.string() + ": Is a directory (os error 21)");
}

// A file written by hand may hold far more than an update may store: the load keeps what fits and says what
// it left out.
TEST_F(SettingsStore, LoadingKeepsWhatFitsTheLimitsAndSaysWhatWasLeftOut) {
  testing::LogCapture logs;
  AppSettings big = AppSettings::defaults();
  // Set in advance so that the onboarding mark, which would save the file again, has nothing to
  // change in this record.
  big.first_run_complete = true;
  // 10005 entries, word0 to word10004. The load keeps the first 10000, so the last one kept is
  // word9999.
  for (size_t i = 0; i < kMaxSettingsListEntries + 5; ++i) {
    big.dictionary.push_back({fmt::format("word{}", i), fmt::format("Word {}", i), true});
  }
  // Three different treatments: a list that is too long is cut at its end, an entry with an
  // oversized text is dropped on its own, and an oversized single value falls back to its default.
  big.snippets = {{"sig", "Regards"}, {"huge", std::string(kMaxLongTextBytes + 1, 'x')}};
  big.ai_model = std::string(kMaxShortTextBytes + 1, 'm');
  spit(settings_, render_settings_json(big));

  auto s = load_settings();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->dictionary.size(), kMaxSettingsListEntries);
  EXPECT_EQ(s->dictionary.front().pattern, "word0");
  EXPECT_EQ(s->dictionary.back().pattern, fmt::format("word{}", kMaxSettingsListEntries - 1));
  ASSERT_EQ(s->snippets.size(), 1u);
  EXPECT_EQ(s->snippets[0].trigger, "sig");
  EXPECT_EQ(s->ai_model, AppSettings::defaults().ai_model);
  EXPECT_TRUE(check_settings_sizes(*s));
  EXPECT_TRUE(
      logs.contains("WARN settings.json is over the limits of a settings record, so part of it is left out "
                    "(Dictionary: kept "
                    "the first 10000 of 10005 entries; Snippets: left out 1 entry with a text over its "
                    "limit; AiModel: 4097 "
                    "bytes long, the default is used); the next save writes what was kept"));
}

TEST_F(SettingsStore, CustomisedLegacyFileIsMarkedPastOnboarding) {
  testing::LogCapture logs;
  spit(settings_, R"({"SchemaVersion":7,"Dictionary":[{"Pattern":"teh","Replacement":"the"}]})");
  auto s = load_settings();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->first_run_complete);
  EXPECT_TRUE(
      logs.contains("INFO existing customization detected \xE2\x80\x94 marking first_run_complete=true"));
  // The mark is persisted during the load itself: the file is read back to show the flag, the
  // schema raised from 7 to 13 and the dictionary entry preserved.
  auto on_disk = deserialize_app_settings(slurp(settings_));
  ASSERT_TRUE(on_disk);
  EXPECT_TRUE(on_disk->first_run_complete);
  EXPECT_EQ(on_disk->schema_version, 13u);
  EXPECT_EQ(on_disk->dictionary.size(), 1u);
}

// A record counts as customised when its dictation binding is absent or differs in its keys, or
// when a setting such as ModelDownloaded is on. Mode, cue sounds, languages and bindings for other
// actions do not count.
TEST_F(SettingsStore, CustomisationRule) {
  struct Case {
    std::string document;
    bool customised;
  };
  const std::string dictate =
      R"({"ModifierKeys":16394,"VirtualKey":0,"DisplayName":"Ctrl+Win","Mode":"Toggle"})";
  // The Action makes this a binding for something other than dictation. Placed first in one case,
  // it shows that the rule looks past it to the dictation binding.
  const std::string read = R"({"ModifierKeys":1,"VirtualKey":65,"DisplayName":"A","Action":"ReadSelection"})";
  const Case cases[] = {
      {R"({"SchemaVersion":13})", true},  // no dictation binding at all
      {R"({"SchemaVersion":13,"Bindings":[{"ModifierKeys":10,"VirtualKey":0,"DisplayName":"Ctrl+Win"}]})",
       true},
      {R"({"SchemaVersion":13,"Bindings":[)" + dictate + "]}", false},  // only the mode differs
      {R"({"SchemaVersion":13,"Bindings":[)" + read + "," + dictate + "]}", false},
      {R"({"SchemaVersion":13,"Bindings":[)" + dictate + R"(],"ModelDownloaded":true})", true},
      {R"({"SchemaVersion":13,"Bindings":[)" + dictate + R"(],"CueSounds":true,"Languages":["de"]})", false},
  };
  for (const Case& c : cases) {
    spit(settings_, c.document);
    auto s = load_settings();
    ASSERT_TRUE(s) << c.document;
    EXPECT_EQ(s->first_run_complete, c.customised) << c.document;
    EXPECT_EQ(deserialize_app_settings(slurp(settings_))->first_run_complete, c.customised) << c.document;
  }
}

// Schema 14 is above the 13 this build writes. The record has no dictation binding, so the load
// marks it and tries to save; that save is refused, yet the load succeeds with a warning.
TEST_F(SettingsStore, ReadOnlyRefusesToSave) {
  testing::LogCapture logs;
  spit(settings_, R"({"SchemaVersion":14,"UseAiEnhancement":true})");
  auto s = load_settings();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->first_run_complete);  // in memory only
  EXPECT_EQ(s->schema_version, 14u);
  EXPECT_TRUE(logs.contains(
      "WARN failed to persist first_run_complete migration: your settings were written by a newer version of "
      "murmelo \xE2\x80\x94 I'm keeping them safe and not saving changes from this build"));
  EXPECT_EQ(slurp(settings_), R"({"SchemaVersion":14,"UseAiEnhancement":true})");
  EXPECT_EQ(config_files(), (std::vector<std::string>{"settings.json"}));
}

TEST_F(SettingsStore, SavingANewerRecordTurnsReadOnly) {
  AppSettings newer = AppSettings::defaults();
  newer.schema_version = 14;
  auto first = save_settings(newer);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().to_string(), "settings are read-only under a newer schema");
  // This record has the current schema and would normally be saved. It is refused because the
  // first attempt switched the store to read-only, hence the different message.
  auto second = save_settings(AppSettings::defaults());
  ASSERT_FALSE(second);
  EXPECT_EQ(
      second.error().to_string(),
      "your settings were written by a newer version of murmelo \xE2\x80\x94 I'm keeping them safe and not "
      "saving changes from this build");
  EXPECT_FALSE(fs::exists(settings_));
}

TEST_F(SettingsStore, SaveMigratesACopyAndWritesTheDocument) {
  AppSettings old = AppSettings::defaults();
  // The save raises version 0 to the current one in its own copy, so the file must equal the
  // rendered defaults while the caller's record still says 0.
  old.schema_version = 0;
  const AppSettings caller_copy = old;
  ASSERT_TRUE(save_settings(old));
  EXPECT_EQ(old, caller_copy);
  EXPECT_EQ(slurp(settings_), render_settings_json(AppSettings::defaults()));
  EXPECT_EQ(config_files(), (std::vector<std::string>{"settings.json"}));
}

TEST_F(SettingsStore, FailedRenameKeepsTheOldFileAndRemovesTheTemporaryOne) {
  fs::create_directories(settings_ / "occupied");  // a folder that cannot be replaced by a file
  auto st = save_settings(AppSettings::defaults());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(settings_ / "occupied"));
  // Only the folder named settings.json is left, so the temporary file written before the failed
  // rename was deleted.
  EXPECT_EQ(config_files(), (std::vector<std::string>{"settings.json"}));
}

// A save that fills the disk must not leave its partial temporary file holding the space: the next, smaller
// save has to fit.
TEST_F(SettingsStore, ASaveThatFillsTheDiskLeavesRoomForTheNextOne) {
  const fs::path config = home_.path() / "config";
  fs::create_directories(config);
  const std::string options = "size=64k";
  // Mounting needs privileges that a test run may not have, so a refusal skips the test.
  if (::mount("tmpfs", config.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    GTEST_SKIP() << "cannot mount a small file system here: " << core::Error::from_os(errno).to_string();
  }
  // Runs on every way out of the test, including a failed ASSERT, and before the fixture removes
  // its folder, which could not be deleted with a file system still mounted inside.
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount(path.c_str()); }
  } unmount{config};

  AppSettings big = AppSettings::defaults();
  // The 2000 pairs of texts alone come to 81780 bytes, more than the 65536 the mount holds, while
  // the entry count stays far below the list limit, so the disk is what refuses the save.
  for (int i = 0; i < 2000; ++i) {
    DictionaryEntry entry;
    entry.pattern = "pattern number " + std::to_string(i);
    entry.replacement = "replacement number " + std::to_string(i);
    big.dictionary.push_back(entry);
  }
  const core::Status full = save_settings(big);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().os_code(), ENOSPC) << full.error().to_string();
  EXPECT_TRUE(config_files().empty());

  const core::Status small = save_settings(AppSettings::defaults());
  ASSERT_TRUE(small) << small.error().to_string();
  EXPECT_EQ(slurp(settings_), render_settings_json(AppSettings::defaults()));
  EXPECT_EQ(config_files(), (std::vector<std::string>{"settings.json"}));
}

TEST_F(SettingsStore, LoadingRemovesTheTemporaryFilesOfEndedProcessesOnly) {
  // The cleanup goes by the process number in the name, so the test needs one that is known to
  // have ended.
  const pid_t ended = testing::ended_process_id();
  ASSERT_GT(ended, 0);
  const std::string dead = std::to_string(ended);
  const std::string ours = std::to_string(::getpid());
  const fs::path config = home_.path() / "config";
  fs::create_directories(config);
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {"settings.json." + dead + "-0.tmp", true},
      {"settings.json." + dead + "-17.tmp", true},
      {"settings.json.1-3.tmp", false},             // a running process: its save may be in flight
      {"settings.json." + ours + "-9.tmp", false},  // this process
      {"settings.json." + dead + ".tmp", false},    // not a name a save gives
      {"settings.json." + dead + "-x.tmp", false},
      {"other." + dead + "-0.tmp", false},
  };
  for (const Case& c : cases) spit(config / c.name, "partial");
  // There is no settings.json here: the cleanup happens even when the load has nothing to read.
  ASSERT_TRUE(load_settings());
  for (const Case& c : cases) EXPECT_EQ(fs::exists(config / c.name), !c.removed) << c.name;
}

TEST_F(SettingsStore, ConcurrentSavesLandInArrivalOrderAndTheFileIsAlwaysWhole) {
  // Gives the watcher a whole file to find from its first read, so any parse failure it counts
  // comes from the saves below.
  ASSERT_TRUE(save_settings(AppSettings::defaults()));
  AppSettings a = AppSettings::defaults();
  a.ai_model = "first";
  AppSettings b = AppSettings::defaults();
  b.ai_model = "second";

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread watcher([&] {
    while (!stop.load()) {
      if (!deserialize_app_settings(slurp(settings_))) ++torn;
    }
  });
  core::Status sa, sb;
  {
    // With the lock held, both saves must queue. Waiting for one waiter before starting the second
    // thread fixes the arrival order as a, then b.
    auto held = SETTINGS_SAVE_LOCK().lock();
    std::thread ta([&] { sa = save_settings(a); });
    ASSERT_TRUE(SETTINGS_SAVE_LOCK().wait_for_waiters(1));
    std::thread tb([&] { sb = save_settings(b); });
    ASSERT_TRUE(SETTINGS_SAVE_LOCK().wait_for_waiters(2));
    // Must come before the joins: neither save can finish while this thread holds the lock.
    held.unlock();
    ta.join();
    tb.join();
  }
  stop = true;
  watcher.join();
  EXPECT_TRUE(sa);
  EXPECT_TRUE(sb);
  EXPECT_EQ(torn.load(), 0);
  // The save that arrived last is written last, so its value is the one that stays.
  EXPECT_EQ(deserialize_app_settings(slurp(settings_))->ai_model, "second");
  EXPECT_EQ(config_files(), (std::vector<std::string>{"settings.json"}));
}

}  // namespace
}  // namespace murmelo::settings
