/*
 * Turns a requested path into a file of the compiled-in table and unpacks its bytes, and
 * separately extends a content policy with script hashes. The lookup tries its candidates from
 * most to least exact, and only the winner is decompressed.
 */
#include "shell/embedded_files.h"

#include <algorithm>

#include <brotli/decode.h>

namespace murmelo::shell {
namespace {

const EmbeddedFile* find(const std::vector<EmbeddedFile>& files, std::string_view key) {
  const auto it =
      std::find_if(files.begin(), files.end(), [&](const EmbeddedFile& f) { return f.key == key; });
  return it == files.end() ? nullptr : &*it;
}

// The buffer has exactly the recorded size, so a stream that unpacks to more fails in the decoder
// and one that unpacks to less fails the size comparison.
core::Result<std::string> unpack(const EmbeddedFile& file) {
  std::string out(file.unpacked_size, '\0');
  size_t out_size = out.size();
  const BrotliDecoderResult r =
      BrotliDecoderDecompress(file.packed.size(), reinterpret_cast<const uint8_t*>(file.packed.data()),
                              &out_size, reinterpret_cast<uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != file.unpacked_size) {
    return core::Error("embedded file " + std::string(file.key) + " is damaged");
  }
  return out;
}

}  // namespace

core::Result<ServedFile> lookup_file(const std::vector<EmbeddedFile>& files, std::string_view path) {
  const std::string p(path);
  const EmbeddedFile* file = find(files, p);
  if (file == nullptr) file = find(files, p + ".html");
  // One trailing slash is dropped first, so "/docs/" looks for "/docs/index.html" and not
  // "/docs//index.html".
  if (file == nullptr)
    file = find(files, (!p.empty() && p.back() == '/' ? p.substr(0, p.size() - 1) : p) + "/index.html");
  // An unknown path gets the root page instead of an error, so a caller that must tell the two
  // apart has to look at the returned key.
  if (file == nullptr) file = find(files, "/index.html");
  if (file == nullptr) return core::Error("the embedded web UI has no /index.html");
  MURMELO_TRY_ASSIGN(std::string bytes, unpack(*file));
  // The key and mime are views into the table's text, and only the bytes belong to the result.
  return ServedFile{file->key, file->mime, std::move(bytes)};
}

std::string policy_with_hashes(std::string_view base, const std::vector<std::string_view>& hashes) {
  std::string policy(base);
  if (hashes.empty()) return policy;
  const std::string directive = "script-src";
  size_t pos = policy.find(directive);
  if (pos == std::string::npos) return policy;
  // The hashes go at the end of the directive, before its semicolon: "script-src 'self'; img-src
  // *" with hash H gives "script-src 'self' H; img-src *". A last directive without a semicolon
  // ends with the text.
  size_t end = policy.find(';', pos);
  if (end == std::string::npos) end = policy.size();
  std::string extra;
  for (const std::string_view h : hashes) {
    extra += ' ';
    extra += h;
  }
  policy.insert(end, extra);
  return policy;
}

}  // namespace murmelo::shell
