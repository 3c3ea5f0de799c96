#include "core/sqlite.h"

#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/panic.h"

namespace murmelo {
namespace {

// SQLite calls the authorizer from its own frames: a throwing one refuses the statement and is reported
// as a panic instead of unwinding through the library.
TEST(Sqlite, AThrowingAuthorizerRefusesTheStatement) {
  auto db = core::sqlite::Database::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (x INTEGER);"));
  std::vector<std::string> panics;
  core::PanicHook previous = core::take_panic_hook();
  core::set_panic_hook([&](const core::PanicInfo& info) { panics.push_back(info.payload.value_or("?")); });
  db->set_authorizer([](int action, const char*, const char*, const char*, const char*) -> int {
    if (action == SQLITE_READ) throw std::runtime_error("policy broke");
    return SQLITE_OK;
  });
  auto refused = db->prepare("SELECT x FROM t");
  core::set_panic_hook(std::move(previous));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "access to t.x is prohibited");
  EXPECT_EQ(panics, std::vector<std::string>{"policy broke"});
}

}  // namespace
}  // namespace murmelo
