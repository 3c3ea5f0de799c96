/*
 * Reads JSON files into typed values in three layers: a file is loaded whole, a strict reader
 * fills a struct from its bytes, and for voice styles the flat data is then checked against its
 * declared dimensions. The parse functions work on bytes alone; the read functions wrap them and
 * add the path to open, read and parse errors. Failures travel back as results, and the first one
 * ends the work.
 */
#include "tts/bundle_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/json_strict.h"

namespace murmelo::tts {
namespace {

using core::json_strict::RecordShape;
using core::json_strict::TextReader;

// The position of a key in these arrays is the index that the record callbacks below test, so
// reordering an array would send values to the wrong fields.
constexpr std::array<std::string_view, 2> kTtsConfigKeys = {"ae", "ttl"};
constexpr std::array<std::string_view, 2> kAeKeys = {"sample_rate", "base_chunk_size"};
constexpr std::array<std::string_view, 2> kTtlKeys = {"chunk_compress_factor", "latent_dim"};
constexpr std::array<std::string_view, 2> kStyleKeys = {"style_ttl", "style_dp"};
constexpr std::array<std::string_view, 2> kComponentKeys = {"data", "dims"};

constexpr RecordShape kTtsConfigShape{"struct TtsConfig", "struct TtsConfig with 2 elements", kTtsConfigKeys,
                                      0b11};
constexpr RecordShape kAeShape{"struct AeConfig", "struct AeConfig with 2 elements", kAeKeys, 0b11};
constexpr RecordShape kTtlShape{"struct TtlConfig", "struct TtlConfig with 2 elements", kTtlKeys, 0b11};
constexpr RecordShape kStyleShape{"struct VoiceStyleData", "struct VoiceStyleData with 2 elements",
                                  kStyleKeys, 0b11};
constexpr RecordShape kComponentShape{"struct StyleComponent", "struct StyleComponent with 2 elements",
                                      kComponentKeys, 0b11};

// Reads a record of two 32-bit integers. `first` receives the key at index 0 of the shape and
// `second` the other, so callers must pass the fields in the order of the shape's key array.
bool read_pair(TextReader& r, const RecordShape& shape, int32_t& first, int32_t& second) {
  uint64_t seen = 0;
  return r.read_record(
      shape, [&](size_t i) { return i == 0 ? r.read_i32(first) : r.read_i32(second); }, seen);
}

// Flattens three levels of nested arrays into one list in reading order: [[[1, 2], [3, 4]]]
// becomes 1, 2, 3, 4. The lengths of the inner arrays are not kept; only the total is compared
// with `dims` later, in style_component_to_array. Values are appended, so `out` has to start
// empty.
bool read_component(TextReader& r, StyleComponent& out) {
  uint64_t seen = 0;
  return r.read_record(
      kComponentShape,
      [&](size_t i) {
        if (i == 1) {
          return r.read_seq([&] { return r.read_u64(out.dims.emplace_back()); });
        }
        return r.read_seq([&] {
          return r.read_seq([&] { return r.read_seq([&] { return r.read_f32(out.data.emplace_back()); }); });
        });
      },
      seen);
}

template <class T, class Read>
core::Result<T> parse_with(std::string_view bytes, Read read) {
  TextReader r(bytes);
  T value{};
  // finish() runs only after a successful read, and it too must succeed before the value is
  // returned. Either failure is reported through the reader's own error text.
  if (!read(r, value) || !r.finish()) return core::Error(r.error_text());
  return value;
}

core::Result<std::string> read_whole(const std::filesystem::path& path, std::string_view open_prefix) {
  // Takes the error code as an argument so that errno is read right at the failing call, before
  // the formatting here can change it. Read failures carry the same prefix as open failures.
  auto failed = [&](int code) {
    return core::Error::from_os(code).context(fmt::format("{}{}", open_prefix, core::path_text(path)));
  };
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return failed(errno);
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A read interrupted by a signal has transferred nothing, so it is simply repeated. A zero
    // return is the end of the file, and an empty file therefore gives an empty string here,
    // leaving the parser to judge it.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

// T is named explicitly by the callers, and `parse` is a plain function pointer, so the same path
// handling serves each file type.
template <class T>
core::Result<T> read_file(const std::filesystem::path& path, std::string_view open_prefix,
                          std::string_view parse_prefix, core::Result<T> (*parse)(std::string_view)) {
  MURMELO_TRY_ASSIGN(std::string bytes, read_whole(path, open_prefix));
  core::Result<T> parsed = parse(bytes);
  if (!parsed)
    return std::move(parsed).error().context(fmt::format("{}{}", parse_prefix, core::path_text(path)));
  return parsed;
}

}  // namespace

core::Result<TtsConfig> parse_tts_config(std::string_view bytes) {
  return parse_with<TtsConfig>(bytes, [](TextReader& r, TtsConfig& c) {
    uint64_t seen = 0;
    return r.read_record(
        kTtsConfigShape,
        [&](size_t i) {
          return i == 0 ? read_pair(r, kAeShape, c.ae.sample_rate, c.ae.base_chunk_size)
                        : read_pair(r, kTtlShape, c.ttl.chunk_compress_factor, c.ttl.latent_dim);
        },
        seen);
  });
}

core::Result<std::vector<int64_t>> parse_unicode_indexer(std::string_view bytes) {
  return parse_with<std::vector<int64_t>>(bytes, [](TextReader& r, std::vector<int64_t>& ids) {
    return r.read_seq([&] { return r.read_i64(ids.emplace_back()); });
  });
}

core::Result<VoiceStyleData> parse_voice_style(std::string_view bytes) {
  return parse_with<VoiceStyleData>(bytes, [](TextReader& r, VoiceStyleData& v) {
    uint64_t seen = 0;
    return r.read_record(
        kStyleShape, [&](size_t i) { return read_component(r, i == 0 ? v.style_ttl : v.style_dp); }, seen);
  });
}

// Gives the flat values a three-dimensional shape once their number is shown to fit it. The order
// of the values is unchanged.
core::Result<Array3> style_component_to_array(const StyleComponent& component) {
  const auto& dims = component.dims;
  if (dims.size() != 3)
    return core::Error(fmt::format("voice style component expected 3 dims, got {}", dims.size()));
  const std::string shape = fmt::format("[{}, {}, {}]", dims[0], dims[1], dims[2]);
  uint64_t count = 0;
  // The product is checked at each step because a wrapped one could pass the size test below:
  // dimensions 4294967296, 4294967296 and 1 would wrap to 0 and agree with empty data.
  if (__builtin_mul_overflow(dims[0], dims[1], &count) || __builtin_mul_overflow(count, dims[2], &count) ||
      count > std::numeric_limits<size_t>::max()) {
    return core::Error(fmt::format("voice style shape {} mismatch: the element count overflows", shape));
  }
  // Dimensions [1, 2, 3] need exactly 6 values; both fewer and more are refused. A zero dimension
  // is accepted when the data is empty.
  if (count != component.data.size()) {
    return core::Error(
        fmt::format("voice style shape {} mismatch: it holds {} elements but the data has {} values", shape,
                    count, component.data.size()));
  }
  Array3 out;
  out.shape = {static_cast<size_t>(dims[0]), static_cast<size_t>(dims[1]), static_cast<size_t>(dims[2])};
  out.data = component.data;
  return out;
}

core::Result<TtsConfig> read_tts_config(const std::filesystem::path& path) {
  return read_file<TtsConfig>(path, "open ", "parse ", parse_tts_config);
}

core::Result<std::vector<int64_t>> read_unicode_indexer(const std::filesystem::path& path) {
  return read_file<std::vector<int64_t>>(path, "open ", "parse ", parse_unicode_indexer);
}

// Parsing checks only the form of the JSON; the dimensions are checked here, one component after
// the other, and a style is returned only when both conversions succeed.
core::Result<VoiceStyle> read_voice_style(const std::filesystem::path& path) {
  MURMELO_TRY_ASSIGN(VoiceStyleData data, read_file<VoiceStyleData>(path, "open voice style ",
                                                                    "parse voice style ", parse_voice_style));
  VoiceStyle style;
  MURMELO_TRY_ASSIGN(style.style_ttl, style_component_to_array(data.style_ttl));
  MURMELO_TRY_ASSIGN(style.style_dp, style_component_to_array(data.style_dp));
  return style;
}

}  // namespace murmelo::tts
