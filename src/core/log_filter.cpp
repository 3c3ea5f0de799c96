/*
 * Turns a comma-separated directive string into a filter and answers, per record, whether its
 * level passes for its target. Parsing collects prefix levels through `set`, sorts them longest
 * first and then derives `max_level_`. `enabled` relies on both results: it rejects by the maximum
 * before it compares a prefix, and stops at the first prefix that matches. An environment value
 * that cannot be used gives the default filter.
 */
#include "core/log_filter.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/utf8.h"

namespace murmelo::core::log {

namespace {

bool is_space(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<LevelFilter> parse_level(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> kNames{{
      {"off", LevelFilter::off},
      {"error", LevelFilter::error},
      {"warn", LevelFilter::warn},
      {"info", LevelFilter::info},
      {"debug", LevelFilter::debug},
      {"trace", LevelFilter::trace},
  }};
  for (const auto& [name, level] : kNames) {
    if (utf8::ascii_equal_ignore_case(text, name)) return level;
  }
  return std::nullopt;
}

bool valid_prefix(std::string_view prefix) {
  return !prefix.empty() && std::none_of(prefix.begin(), prefix.end(), is_space);
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  std::size_t start = 0;
  // `start` equal to the size still runs once, with an empty directive: for "info," the second
  // pass has start 5, skips the empty piece and leaves start at 6, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view directive = trim(text.substr(start, end - start));
    start = end + 1;
    if (directive.empty()) continue;

    const std::size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      if (const auto level = parse_level(directive)) {
        filter.default_level_ = *level;
        continue;
      }
      // Inner white space makes a bare word invalid, so "info debug" fails the whole text instead
      // of becoming a prefix.
      if (!valid_prefix(directive)) return std::nullopt;
      filter.set(directive, LevelFilter::trace);
      continue;
    }
    const std::string_view prefix = trim(directive.substr(0, eq));
    const std::string_view level_text = trim(directive.substr(eq + 1));
    // A second "=" lands in the level text, so "a=b=info" looks up "b=info", finds no level and is
    // refused.
    const auto level = parse_level(level_text);
    if (!valid_prefix(prefix) || !level) return std::nullopt;
    filter.set(prefix, *level);
  }

  // Longest first, so the first match is the most specific.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.prefix.size() > b.prefix.size(); });

  filter.max_level_ = filter.default_level_;
  for (const auto& d : filter.directives_) filter.max_level_ = std::max(filter.max_level_, d.level);
  return filter;
}

Filter Filter::default_filter() {
  static const Filter kDefault = *parse(kDefaultText);
  return kDefault;
}

Filter Filter::from_env_value(const char* value) {
  if (value == nullptr) return default_filter();
  const std::string_view text(value);
  // A value without any directive would switch every record off; that is never what an empty or blank
  // variable means, so it counts as absent.
  if (text.find_first_not_of(", \t\n\r\f\v") == std::string_view::npos) return default_filter();
  if (!utf8::is_valid(text)) return default_filter();
  auto parsed = parse(text);
  return parsed ? std::move(*parsed) : default_filter();
}

void Filter::set(std::string_view prefix, LevelFilter level) {
  for (auto& d : directives_) {
    if (d.prefix == prefix) {
      d.level = level;
      return;
    }
  }
  directives_.push_back({std::string(prefix), level});
}

// With "info,murmelo=debug" the maximum is debug (4), so trace (5) is refused before any prefix is
// compared. A debug record for "murmelo::x" passes on its prefix, while for "other" it meets the
// default, 4 <= 3, and is dropped.
bool Filter::enabled(Level level, std::string_view target) const {
  const auto wanted = static_cast<std::uint8_t>(level);
  if (wanted > static_cast<std::uint8_t>(max_level_)) return false;
  for (const auto& d : directives_) {
    if (target.starts_with(d.prefix)) return wanted <= static_cast<std::uint8_t>(d.level);
  }
  return wanted <= static_cast<std::uint8_t>(default_level_);
}

}  // namespace murmelo::core::log
