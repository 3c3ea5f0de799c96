#include "settings/data_dir.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace murmelo {
namespace {

using testing::ScopedEnv;

TEST(DataDir, MurmeloHomeIsUsedUnchanged) {
  struct Case {
    std::string value;
    std::filesystem::path expected;
  };
  for (const Case& c : {Case{"/tmp/some home/", "/tmp/some home/"}, Case{"relative/dir", "relative/dir"},
                        Case{"", ""}, Case{"~/x", "~/x"}}) {
    ScopedEnv env("MURMELO_HOME", c.value);
    EXPECT_EQ(data_dir(), c.expected) << c.value;
  }
}

TEST(DataDir, FallsBackToHomeFolder) {
  ScopedEnv unset("MURMELO_HOME", std::nullopt);
  ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(data_dir(), std::filesystem::path("/home/someone/.murmelo"));
}

TEST(DataDir, InvalidUtf8InMurmeloHomeCountsAsUnset) {
  ScopedEnv bad("MURMELO_HOME", std::string("/tmp/\xff\xfe"));
  ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(data_dir(), std::filesystem::path("/home/someone/.murmelo"));
}

}  // namespace
}  // namespace murmelo
