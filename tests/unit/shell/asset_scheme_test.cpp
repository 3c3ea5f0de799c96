/*
 * Covers the steps behind serving recordings to a page: turning a path into an asset address and
 * back, deciding whether an address may be served, and reading a Range header. The folder test
 * works on real files and symlinks in a temporary directory, because the decision depends on where
 * a path leads on disk. The other two need no files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "shell/asset_scheme.h"
#include "test_support.h"

namespace murmelo::shell {
namespace {

namespace fs = std::filesystem;

TEST(AssetScheme, PathsRoundTripThroughTheAddress) {
  const fs::path path = "/home/ann/.murmelo/recordings/2026 03 15 take #1 %ü.wav";
  const std::string url = asset_url_for(path);
  // Slashes become %2F; the end of the expected text is 2026, an encoded space (%20), then 03.
  EXPECT_EQ(url.rfind("asset://localhost/%2Fhome%2Fann%2F.murmelo%2Frecordings%2F2026%2003", 0), 0u) << url;
  EXPECT_EQ(percent_decode(url.substr(std::string("asset://localhost/").size())), path.string());
  // One bad escape rejects the whole text: %41 alone would decode to A, yet no partial result
  // comes back.
  EXPECT_EQ(percent_decode("%41%zz"), std::nullopt);
  EXPECT_EQ(percent_decode("abc%4"), std::nullopt);
  EXPECT_EQ(percent_decode("a%00b"), std::nullopt);
}

TEST(AssetScheme, OnlyRegularFilesInsideTheRecordingsFolderAreServed) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "recordings";
  testing::write_file(root / "a.wav", "RIFF");
  testing::write_file(root / "day" / "b.wav", "RIFF");
  // This path begins with the same characters as the root's, so a plain text prefix comparison
  // would accept it.
  testing::write_file(dir.path() / "recordings2" / "c.wav", "RIFF");
  testing::write_file(dir.path() / "config" / "settings.json", "{}");
  // The two links are judged by their targets: this one leads out of the root and is refused, the
  // inner one stays inside and is served.
  fs::create_symlink(dir.path() / "config" / "settings.json", root / "link.wav");
  fs::create_symlink(root / "a.wav", root / "inner-link.wav");

  struct Case {
    std::string uri;
    bool served;
  };
  const Case cases[] = {
      {asset_url_for(root / "a.wav"), true},
      {asset_url_for(root / "day" / "b.wav"), true},
      {asset_url_for(root / "a.wav") + "?t=1#x", true},
      {asset_url_for(root / "inner-link.wav"), true},
      {asset_url_for(root / ".." / "config" / "settings.json"), false},
      {asset_url_for(root / "link.wav"), false},
      {asset_url_for(dir.path() / "recordings2" / "c.wav"), false},
      {asset_url_for(root), false},
      {asset_url_for(root / "day"), false},
      {asset_url_for(root / "missing.wav"), false},
      {"asset://localhost/" + (root / "a.wav").string(), true},  // slashes left unencoded still decode
      {"asset://localhost/relative.wav", false},
      {"asset://elsewhere/" + asset_url_for(root / "a.wav").substr(18), false},
      {"app://localhost/index.html", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_asset_uri(c.uri, root).ok(), c.served) << c.uri;
  }
  EXPECT_FALSE(resolve_asset_uri(asset_url_for(root / "a.wav"), dir.path() / "no-such-root"));
}

TEST(AssetScheme, RangeHeaders) {
  struct Case {
    std::optional<std::string> header;
    uint64_t size;
    RangeKind kind;
    ByteRange range;
  };
  // Both ends of a range are inclusive. Of 100 bytes, "90-" and "-10" both mean 90 to 99, and a
  // start of 100 is already one past the end. Reversed, multiple, foreign-unit and non-numeric
  // forms are ignored, which gives the whole file.
  const Case cases[] = {
      {std::nullopt, 100, RangeKind::Whole, {}},
      {"bytes=0-9", 100, RangeKind::Partial, {0, 9}},
      {"bytes=90-", 100, RangeKind::Partial, {90, 99}},
      {"bytes=90-500", 100, RangeKind::Partial, {90, 99}},
      {"bytes=-10", 100, RangeKind::Partial, {90, 99}},
      {"bytes=-500", 100, RangeKind::Partial, {0, 99}},
      {"bytes=100-", 100, RangeKind::Unsatisfiable, {}},
      {"bytes=-0", 100, RangeKind::Unsatisfiable, {}},
      {"bytes=5-2", 100, RangeKind::Whole, {}},
      {"bytes=0-1,5-6", 100, RangeKind::Whole, {}},
      {"items=0-1", 100, RangeKind::Whole, {}},
      {"bytes=x-1", 100, RangeKind::Whole, {}},
  };
  for (const Case& c : cases) {
    const RangeAnswer a = parse_range(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt, c.size);
    EXPECT_EQ(a.kind, c.kind) << c.header.value_or("(none)");
    if (c.kind == RangeKind::Partial) {
      EXPECT_EQ(a.range, c.range) << *c.header;
    }
  }
}

}  // namespace
}  // namespace murmelo::shell
