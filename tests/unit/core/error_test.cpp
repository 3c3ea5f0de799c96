/*
 * Checks how an error gathers context and how the try macros pass it on. Each context() call puts
 * a message in front of the chain, while the OS code of the innermost error stays readable from
 * the whole.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace murmelo {
namespace {

TEST(Error, OsErrorsCarryTheSystemTextAndCode) {
  const core::Error e = core::Error::from_os(ENOSPC);
  EXPECT_EQ(e.message(), "No space left on device (os error 28)");
  EXPECT_EQ(e.os_code(), ENOSPC);
  EXPECT_EQ(core::Error("plain").os_code(), 0);
}

TEST(Error, ContextGoesInFrontAndKeepsTheOsCode) {
  const core::Error e = core::Error::from_os(ENOENT).context("open model").context("install");
  EXPECT_EQ(e.chain(),
            (std::vector<std::string>{"install", "open model", "No such file or directory (os error 2)"}));
  EXPECT_EQ(e.message(), "install");
  EXPECT_EQ(e.to_string(), "install: open model: No such file or directory (os error 2)");
  EXPECT_EQ(e.os_code(), ENOENT);
}

core::Status fails() { return core::Error("inner"); }
core::Result<int> gives(int v) { return v; }

core::Status propagate(int& out) {
  MURMELO_TRY_ASSIGN(out, gives(7));
  // Returns here with "inner", so out keeps the 7 assigned above and never becomes 0; the test
  // reads that 7 as proof of where the function stopped.
  MURMELO_TRY_STATUS(fails());
  out = 0;
  return {};
}

TEST(Error, TryMacrosReturnTheFirstError) {
  int out = 0;
  const core::Status s = propagate(out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "inner");
  EXPECT_EQ(out, 7);
}

}  // namespace
}  // namespace murmelo
