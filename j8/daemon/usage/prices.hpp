// Model prices: the built-in table, the person's overrides, and the
// resolution of a model name as an agent writes it ("claude-opus-4-6[1m]",
// "openai/gpt-5.2") to one price. A table never changes once shared: an
// override change builds a new one. Resolution is pure and takes no lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/records/reply_rows.hpp"

namespace j8::daemon::usage {

// A price set on this machine, US dollars per million tokens; a missing
// cache price is the input price.
using Override = records::PriceBody;

struct LongContextPrice {
  double input = 0, output = 0, cache_write = 0, cache_read = 0;
};

struct ModelPrice {
  std::optional<LongContextPrice> long_context;
  double input = 0;
  double output = 0;
  double cache_write = 0;
  double cache_read = 0;
  double fast_multiplier = 1;
  double flex_multiplier = 1;
};

enum class Speed : std::uint8_t { standard = 0, fast = 1, ultrafast = 2, flex = 3 };

struct ResolvedPrice {
  ModelPrice price;
  bool from_override = false;
};

struct TokenCounts {
  std::uint64_t input = 0;
  std::uint64_t cached = 0;
  std::uint64_t cwrite = 0;
  std::uint64_t output = 0;
};

struct UsageCost {
  double input = 0, cache_read = 0, cache_write = 0, output = 0, cache_savings = 0;
  double total() const { return input + cache_read + cache_write + output; }
};

struct PriceTable {
  std::string as_of;
  std::string source;
  std::map<std::string, ModelPrice> builtin;
  std::map<std::string, Override> overrides;

  static PriceTable builtin_table();
  // The built-in table with these overrides (their keys normalised again).
  static PriceTable with_overrides(const records::PriceOverrides& overrides);

  std::optional<ResolvedPrice> resolve(std::string_view model) const;
  // One row per built-in model (the override's prices where it has one),
  // then one per override of a model the table lacks.
  std::vector<records::PriceRow> rows() const;
};

// Trimmed, lower-cased, without "[...]", a provider prefix, a ":" suffix,
// "-latest", and dashes and dots at the ends. Override keys take this form.
std::string normalise_model_name(std::string_view name);
std::string dashify_model_name(std::string_view text);
bool model_token_match(std::string_view haystack, std::string_view needle);
bool model_names_match(std::string_view key, std::string_view probe);

// None when the model has no price.
std::optional<UsageCost> price_usage(const PriceTable& table, std::string_view model, const TokenCounts& counts,
                                     Speed speed);

// The text of the first price that is not a finite number from 0 to 10000.
std::optional<std::string> validate_price_override(const Override& o);

}  // namespace j8::daemon::usage
