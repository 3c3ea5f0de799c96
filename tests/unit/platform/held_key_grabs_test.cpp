/*
 * Checks which key presses a set of held combinations claims, first while it is empty, then
 * filled, then emptied again.
 */
#include <gtest/gtest.h>

#include "platform/key_source.h"
#include "platform/keys.h"

namespace murmelo::platform {
namespace {

TEST(HeldKeyGrabs, CoversItsOwnCombinationsOnly) {
  HeldKeyGrabs held;
  EXPECT_FALSE(held.covers(vk::kA + 17, 0));
  held.set({{vk::kA + 17, modbit::kCtrl | modbit::kAlt | modbit::kNoRepeat, false}, {vk::kCapital, 0, true}});
  struct Case {
    std::uint32_t vk;
    std::uint32_t modifiers;
    bool covered;
  };
  for (const Case& c : {
           // The held entry carries kNoRepeat and this query does not, yet they match, so that bit
           // must stay out of the comparison.
           Case{vk::kA + 17, modbit::kCtrl | modbit::kAlt, true},
           Case{vk::kA + 17, modbit::kCtrl | modbit::kAlt | modbit::kNoRepeat, true},  // not a modifier
           Case{vk::kA + 17, modbit::kCtrl, false},
           Case{vk::kA + 17, modbit::kAll, false},
           Case{vk::kA + 16, modbit::kCtrl | modbit::kAlt, false},
           Case{vk::kCapital, 0, true},  // held with any modifiers
           Case{vk::kCapital, modbit::kAll, true},
       }) {
    EXPECT_EQ(held.covers(c.vk, c.modifiers), c.covered) << c.vk << " " << c.modifiers;
  }
  // set replaces the whole list: passing an empty one drops kCapital, which matched a moment ago.
  held.set({});
  EXPECT_FALSE(held.covers(vk::kCapital, 0));
}

}  // namespace
}  // namespace murmelo::platform
