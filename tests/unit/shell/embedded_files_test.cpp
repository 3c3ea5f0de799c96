/*
 * Tests how packed web files are looked up, unpacked and covered by the content policy. Some tests
 * build a small table with Fixture, which compresses its contents with Brotli, so lookup_file()
 * has real streams to unpack. Others read the table built into the program and therefore depend on
 * the bundled web files: the page, its scripts and its icons.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/embedded_files.h"

namespace murmelo::shell {
namespace {

struct Fixture {
  // Runs parallel to files: entry i here holds the stream for entry i there.
  std::vector<std::string> packed;  // keeps the streams the table points into
  std::vector<EmbeddedFile> files;

  void add(std::string_view key, std::string_view mime, const std::string& bytes) {
    // The bound from Brotli leaves room for the worst case. The size variable goes in as the
    // buffer's capacity and comes back as the number of bytes written, to which the string is then
    // cut.
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                          reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                          reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    packed.push_back(out);
    // The packed view stays empty for now, because adding another stream can move the strings and
    // leave earlier views dangling. The key and mime views need text that outlives the fixture, as
    // literals do.
    files.push_back({key, mime, bytes.size(), {}});
  }
  const std::vector<EmbeddedFile>& table() {
    // Points the views at the streams once all have been added; call add() again and the table
    // must be fetched anew.
    for (size_t i = 0; i < files.size(); ++i) files[i].packed = packed[i];
    return files;
  }
};

TEST(EmbeddedFiles, LookupFallsBackToHtmlThenIndexThenThePage) {
  Fixture f;
  f.add("/index.html", "text/html", "<div id=\"root\"></div>");
  f.add("/about.html", "text/html", "about");
  f.add("/docs/index.html", "text/html", "docs");
  f.add("/assets/app.js", "text/javascript", std::string(5000, 'x') + "end");
  struct Case {
    std::string path;
    std::string key;
  };
  // An exact key wins, then the path with .html, then its index.html, and finally the page itself.
  // "/docs" has no "/docs.html" and so reaches the second step. Keys are case-sensitive:
  // "/Assets/app.js" ends at the page.
  for (const Case& c : std::vector<Case>{{"/assets/app.js", "/assets/app.js"},
                                         {"/about", "/about.html"},
                                         {"/docs", "/docs/index.html"},
                                         {"/docs/", "/docs/index.html"},
                                         {"/settings", "/index.html"},
                                         {"/", "/index.html"},
                                         {"/Assets/app.js", "/index.html"}}) {
    auto served = lookup_file(f.table(), c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
  }
  auto script = lookup_file(f.table(), "/assets/app.js");
  EXPECT_EQ(script->bytes, std::string(5000, 'x') + "end");
  EXPECT_EQ(script->mime, "text/javascript");
}

TEST(EmbeddedFiles, DamagedStreamAndMissingPageAreErrors) {
  Fixture f;
  f.add("/index.html", "text/html", "page");
  // Changes the stored stream in place, so the table's view, set afterwards, shows the damage.
  f.packed[0][1] ^= 0x55;
  EXPECT_FALSE(lookup_file(f.table(), "/index.html"));
  EXPECT_FALSE(lookup_file({}, "/anything"));
}

TEST(EmbeddedFiles, ScriptHashesJoinTheScriptDirective) {
  EXPECT_EQ(policy_with_hashes("default-src 'self'; script-src 'self'; style-src 'self'",
                               {"'sha256-AA='", "'sha256-BB='"}),
            "default-src 'self'; script-src 'self' 'sha256-AA=' 'sha256-BB='; style-src 'self'");
  // Here script-src is the last directive, with no semicolon after it to mark where the hashes go.
  EXPECT_EQ(policy_with_hashes("default-src 'self'; script-src 'self'", {"'sha256-AA='"}),
            "default-src 'self'; script-src 'self' 'sha256-AA='");
  EXPECT_EQ(policy_with_hashes("script-src 'self'", {}), "script-src 'self'");
}

TEST(EmbeddedFiles, BuiltInTableServesThePageAndHashesItsScripts) {
  auto page = lookup_file(embedded_files(), "/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->bytes.find("id=\"root\""), std::string::npos);
  size_t scripts = 0;
  for (const EmbeddedFile& f : embedded_files()) scripts += f.mime == "text/javascript" ? 1 : 0;
  EXPECT_EQ(embedded_script_hashes().size(), scripts);
  for (std::string_view h : embedded_script_hashes()) {
    EXPECT_EQ(h.substr(0, 8), "'sha256-");
    // A SHA-256 digest is 32 bytes, which base64 writes as 44 characters; the prefix takes 8 and
    // the closing quote 1.
    EXPECT_EQ(h.size(), 8u + 44u + 1u);
  }
}

// The page's icon links name these four files; the icon file holds the seven sizes, each as PNG.
TEST(EmbeddedFiles, BuiltInTableCarriesTheWebIcons) {
  // Reads two bytes, low byte first. The unsigned casts keep bytes from 0x80 up from turning
  // negative.
  const auto u16 = [](const std::string& b, size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1])
                                                                         << 8);
  };
  auto ico = lookup_file(embedded_files(), "/favicon.ico");
  ASSERT_TRUE(ico);
  ASSERT_EQ(ico->mime, "image/x-icon");
  ASSERT_EQ(u16(ico->bytes, 2), 1u);
  ASSERT_EQ(u16(ico->bytes, 4), 7u);
  std::vector<unsigned> sizes;
  for (size_t i = 0; i < 7; ++i) {
    // A 6-byte header is followed by 16-byte entries, so the second entry starts at 22.
    const size_t entry = 6 + 16 * i;
    const unsigned width = static_cast<unsigned char>(ico->bytes[entry]);
    // The width is a single byte, so the format writes 256 as 0.
    sizes.push_back(width == 0 ? 256 : width);
    const size_t offset = u16(ico->bytes, entry + 12) | u16(ico->bytes, entry + 14) << 16;
    EXPECT_EQ(ico->bytes.substr(offset, 8), "\x89PNG\r\n\x1a\n") << sizes.back();
  }
  EXPECT_EQ(sizes, (std::vector<unsigned>{16, 24, 32, 48, 64, 128, 256}));
  for (const char* png : {"/icon-192.png", "/icon-512.png", "/apple-touch-icon.png"}) {
    auto file = lookup_file(embedded_files(), png);
    ASSERT_TRUE(file) << png;
    // A missing icon would not fail the lookup, since unknown paths fall back to the page; the key
    // proves the icon itself was found.
    EXPECT_EQ(file->key, png);
    EXPECT_EQ(file->mime, "image/png");
  }
}

}  // namespace
}  // namespace murmelo::shell
