// Log levels and the filter that decides, per target, which records are written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmelo::core::log {

// Most severe first; a record passes a filter when its level is at most the filter's level.
enum class Level : std::uint8_t { error = 1, warn, info, debug, trace };

// The most verbose level a filter lets through; `off` lets nothing through.
enum class LevelFilter : std::uint8_t { off = 0, error, warn, info, debug, trace };

// Directives separated by commas:
//   a bare level (trace|debug|info|warn|error|off, any case)  sets the level for every target;
//   prefix=level                                            sets it for targets beginning with prefix;
//   a bare word that is not a level                         is prefix=trace.
// The longest matching prefix wins; a later directive replaces an earlier one with the same prefix.
// Spaces around a directive and around "=" are ignored; empty directives are skipped.
class Filter {
 public:
  static constexpr std::string_view kDefaultText = "info,murmelo=debug";

  // Nothing passes.
  Filter() = default;

  // nullopt when any directive is invalid: an unknown level, a second "=", an empty prefix or one with
  // white space inside it.
  static std::optional<Filter> parse(std::string_view text);

  // The filter of kDefaultText.
  static Filter default_filter();

  // The filter named by the value of the filter variable (nullptr when the variable is absent): the value
  // when it is valid UTF-8, holds at least one directive and every directive parses; otherwise the default.
  static Filter from_env_value(const char* value);

  bool enabled(Level level, std::string_view target) const;

  // The most verbose level any target can get.
  LevelFilter max_level() const { return max_level_; }

 private:
  struct Directive {
    std::string prefix;
    LevelFilter level = LevelFilter::off;
  };

  // Replaces the level of an existing equal prefix, so the last directive for a prefix wins.
  void set(std::string_view prefix, LevelFilter level);

  LevelFilter default_level_ = LevelFilter::off;
  std::vector<Directive> directives_;  // longest prefix first
  LevelFilter max_level_ = LevelFilter::off;
};

}  // namespace murmelo::core::log
