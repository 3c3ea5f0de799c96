// Feeds arbitrary bytes to both stream framings, once whole and once cut into reads at arbitrary places,
// and checks that the cut makes no difference to the pieces delivered while no line fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "llm/stream_framing.h"

namespace {

template <class Stream>
bool run(Stream& stream, std::string_view bytes, const std::vector<std::size_t>& cuts, std::string& out) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t end = i < cuts.size() ? cuts[i] : bytes.size();
    murmelo::llm::FramedRead read = stream.feed(bytes.substr(start, end - start));
    if (read.error) return false;
    for (const std::string& p : read.pieces) out += p;
    start = end;
  }
  return true;
}

template <class Stream>
void check(std::string_view bytes, const std::vector<std::size_t>& cuts) {
  Stream whole;
  Stream split;
  std::string whole_out;
  std::string split_out;
  const bool whole_ok = run(whole, bytes, {}, whole_out);
  const bool split_ok = run(split, bytes, cuts, split_out);
  if (whole_ok != split_ok) std::abort();
  if (whole_ok && whole_out != split_out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte seeds where the reads are cut.
  const unsigned seed = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::size_t> cuts;
  for (std::size_t at = 1 + seed % 7; at < bytes.size(); at += 1 + (at * 31 + seed) % 13) cuts.push_back(at);
  check<murmelo::llm::SseChatStream>(bytes, cuts);
  check<murmelo::llm::NdjsonGenerateStream>(bytes, cuts);
  (void)murmelo::llm::strip_reasoning(std::string(bytes));
  return 0;
}
