/*
 * Turns a model name as an agent reports it into a price, and token counts into dollars. A name is
 * first reduced to a plain form, then tried against overrides and built-in rows by exact key, and
 * only then by loose token matching, where the longest matching key wins. Costing builds on that
 * lookup and adds the long-context tier and the speed multiplier. Prices are in dollars per
 * million tokens until the final factor scales them. A name that matches nothing yields no price
 * rather than a price of zero, and callers have to keep those two apart.
 */
#include "j8/daemon/usage/prices.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text/ascii.hpp"
#include "base/text/unicode.hpp"
#include "j8/daemon/usage/saturating.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::daemon::usage {

namespace {

// The columns go input, output, cache write, cache read, then the fast and flex multipliers. Cache
// write comes before cache read here, while a PriceRow takes them the other way round.
struct BuiltinRow {
  std::string_view key;
  double input, output, cache_write, cache_read, fast, flex;
  std::optional<LongContextPrice> long_context;
};

// In member order: input 6, output 22.5, cache write 7.5, cache read 0.6.
constexpr LongContextPrice kSonnetLong{6, 22.5, 7.5, 0.6};

// Row order does not matter, because the rows are copied into a map sorted by key. A cache write
// price of 0, as in the glm rows, makes cache writes cost nothing; a cache read price of 0 would
// instead fall back to the input price in price_usage.
const BuiltinRow kBuiltin[] = {
    {"claude-opus-4-5", 5, 25, 6.25, 0.5, 1, 1, {}},
    {"claude-opus-4-6", 5, 25, 6.25, 0.5, 6, 1, {}},
    {"claude-opus-4-7", 5, 25, 6.25, 0.5, 1, 1, {}},
    {"claude-opus-4-8", 5, 25, 6.25, 0.5, 1, 1, {}},
    {"claude-haiku-4-5", 1, 5, 1.25, 0.1, 1, 1, {}},
    {"claude-opus-4", 15, 75, 18.75, 1.5, 1, 1, {}},
    {"claude-sonnet-4-6", 3, 15, 3.75, 0.3, 1, 1, {}},
    {"claude-sonnet-4", 3, 15, 3.75, 0.3, 1, 1, kSonnetLong},
    {"claude-3-5-haiku", 0.8, 4, 1, 0.08, 1, 1, {}},
    {"claude-3-opus", 15, 75, 18.75, 1.5, 1, 1, {}},
    {"claude-3-sonnet", 3, 15, 3.75, 0.3, 1, 1, {}},
    {"claude-3-haiku", 0.25, 1.25, 0.3, 0.03, 1, 1, {}},
    {"gpt-5", 1.25, 10, 1.25, 0.125, 1, 1, {}},
    {"gpt-5.1", 1.25, 10, 1.25, 0.125, 1, 1, {}},
    {"gpt-5.1-codex", 1.25, 10, 1.25, 0.125, 1, 1, {}},
    {"gpt-5.2", 1.75, 14, 1.75, 0.175, 1, 1, {}},
    {"gpt-5.2-codex", 1.75, 14, 1.75, 0.175, 1, 1, {}},
    {"gpt-5.3-codex", 1.75, 14, 1.75, 0.175, 1, 1, {}},
    {"gpt-5.4", 2.5, 15, 2.5, 0.25, 1, 1, {}},
    {"gpt-5.4-mini", 0.75, 4.5, 0.75, 0.075, 1, 1, {}},
    {"gpt-5.4-nano", 0.2, 1.25, 0.2, 0.02, 1, 1, {}},
    {"gpt-5.5", 5, 30, 5, 0.5, 1, 1, {}},
    {"gpt-5.6-sol", 5, 30, 6.25, 0.5, 2, 1, {}},
    {"gpt-5.6-terra", 2.5, 15, 3.125, 0.25, 2, 1, {}},
    {"gpt-5.6-luna", 1, 6, 1.25, 0.1, 2, 1, {}},
    {"grok-4.3", 1.25, 2.5, 1.25, 0.125, 1, 1, {}},
    {"moonshot/kimi-k2.5", 0.6, 3, 0.75, 0.1, 1, 1, {}},
    {"moonshot/kimi-k2.6", 0.95, 4, 1.1875, 0.16, 1, 1, {}},
    {"glm-4.5", 0.6, 2.2, 0, 0.11, 1, 1, {}},
    {"glm-4.6", 0.6, 2.2, 0, 0.11, 1, 1, {}},
    {"glm-4.7", 0.6, 2.2, 0, 0.11, 1, 1, {}},
    {"glm-5", 1, 3.2, 0, 0.2, 1, 1, {}},
    {"glm-5-turbo", 1.2, 4, 0, 0.24, 1, 1, {}},
    {"glm-5.1", 1.4, 4.4, 0, 0.26, 1, 1, {}},
    {"claude-sonnet-4-5", 3, 15, 3.75, 0.3, 1, 1, kSonnetLong},
    {"claude-opus-4-1", 15, 75, 18.75, 1.5, 1, 1, {}},
    {"claude-3-7-sonnet", 3, 15, 3.75, 0.3, 1, 1, {}},
    {"gpt-5-mini", 0.25, 2, 0.25, 0.025, 1, 1, {}},
    {"gpt-5-nano", 0.05, 0.4, 0.05, 0.005, 1, 1, {}},
    {"gpt-5-codex", 1.25, 10, 1.25, 0.125, 1, 1, {}},
    {"gpt-5.1-codex-mini", 0.25, 2, 0.25, 0.025, 1, 1, {}},
    {"gpt-5.1-codex-max", 1.25, 10, 1.25, 0.125, 1, 1, {}},
};

// The message in validate_price_override spells this number out, so the two must change together.
constexpr double kPriceLimit = 10000;
// The prompt must exceed this count for the long tier: exactly 200,000 tokens still pay the base
// prices.
constexpr std::uint64_t kLongContextPrompt = 200'000;

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

std::string lowered(std::string_view name) { return text::ascii_lowercase(text::trim_white_space(name)); }

// "-YYYY-MM-DD" or "-YYYYMMDD" at the end goes.
std::string without_date(const std::string& n) {
  // Reads n without a bounds check, so the length tests below have to come before any call.
  auto all_digits = [&](std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i)
      if (!digit(n[i])) return false;
    return true;
  };
  const std::size_t len = n.size();
  // Strictly longer than the suffix, so a name that is nothing but a date is kept instead of
  // becoming empty. "gpt-5-2025-08-07" has 16 characters, the dash is found at 5, and "gpt-5" is
  // left.
  if (len > 11) {
    std::size_t at = len - 11;
    if (n[at] == '-' && all_digits(at + 1, 4) && n[at + 5] == '-' && all_digits(at + 6, 2) && n[at + 8] == '-' &&
        all_digits(at + 9, 2)) {
      return n.substr(0, at);
    }
  }
  // The same for the compact form: "claude-haiku-4-5-20251001" becomes "claude-haiku-4-5".
  if (len > 9) {
    std::size_t at = len - 9;
    if (n[at] == '-' && all_digits(at + 1, 8)) return n.substr(0, at);
  }
  return n;
}

// The long-context tier stays empty, so an override charges one flat price whatever the prompt
// size. A missing cache read price becomes the input price, which also brings the cache savings to
// zero.
ModelPrice from_override(const Override& o, double fast, double flex) {
  ModelPrice p;
  p.input = o.input;
  p.output = o.output;
  p.cache_write = o.cache_write.value_or(o.input);
  p.cache_read = o.cache_read.value_or(o.input);
  p.fast_multiplier = fast;
  p.flex_multiplier = flex;
  return p;
}

// Longest key wins; ties go to the first (or, `later`, the last) in byte order.
template <class Map>
const typename Map::value_type* best_match(const Map& m, std::string_view probe, bool later) {
  const typename Map::value_type* best = nullptr;
  for (const auto& entry : m) {
    if (!model_names_match(entry.first, probe)) continue;
    // The map iterates in byte order, so keeping the first of equal lengths or replacing it is all
    // the tie rule needs.
    if (!best || entry.first.size() > best->first.size() || (later && entry.first.size() == best->first.size())) {
      best = &entry;
    }
  }
  return best;
}


}  // namespace

std::string normalise_model_name(std::string_view name) {
  std::string s = lowered(name);
  // The order of the cuts matters. Brackets go first so that a slash inside them is not taken for
  // a provider prefix, and the colon is looked for after the prefix is gone, so a colon in the
  // prefix cannot cut off the model name.
  if (auto at = s.find('['); at != std::string::npos) s.resize(at);
  if (auto at = s.rfind('/'); at != std::string::npos) s.erase(0, at + 1);
  if (auto at = s.find(':'); at != std::string::npos) s.resize(at);
  constexpr std::string_view kLatest = "-latest";
  if (s.size() >= kLatest.size() && s.compare(s.size() - kLatest.size(), kLatest.size(), kLatest) == 0) {
    s.resize(s.size() - kLatest.size());
  }
  // White space, dashes and dots at both ends, until none is left.
  for (;;) {
    std::string_view t = text::trim_white_space(s);
    while (!t.empty() && (t.front() == '-' || t.front() == '.')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '-' || t.back() == '.')) t.remove_suffix(1);
    // Trimming dashes can expose white space and the other way round, so passes repeat until one
    // changes nothing. Each other pass shortens the string, so the loop ends.
    if (t.size() == s.size()) break;
    s = std::string(t);
  }
  return s;
}

std::string dashify_model_name(std::string_view text) {
  std::string s(text);
  for (auto& c : s)
    if (c == '.' || c == '@') c = '-';
  return s;
}

// Finds needle in hay as a whole token, and refuses a hit that would confuse two versions. "gpt-5"
// matches "gpt-5-mini" but not "gpt-5.4", since a lone number after the separator means another
// version. Eight digits count as a date instead, so "claude-opus-4-5" matches
// "claude-opus-4-5-20251101".
bool model_token_match(std::string_view hay, std::string_view needle) {
  for (std::size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) {
    // A letter or digit just before the hit means it starts inside a longer word; the search moves
    // on by one character.
    if (at > 0 && alnum(hay[at - 1])) continue;
    const std::size_t end = at + needle.size();
    if (end == hay.size()) return true;
    const char after = hay[end];
    if (alnum(after)) continue;
    // The version check below is needed only when the needle ends in a digit and a dash or dot
    // with more text follows. Otherwise the boundary alone is enough.
    if ((after != '-' && after != '.') || needle.empty() || !digit(needle.back()) || end + 1 == hay.size()) {
      return true;
    }
    std::size_t i = end + 1, digits = 0;
    while (i < hay.size() && digit(hay[i])) ++i, ++digits;
    if (digits == 0) return true;
    if (i == hay.size()) {
      if (digits == 8) return true;
      continue;
    }
    if (digits == 8 && !alnum(hay[i])) return true;
  }
  return false;
}

// Tries containment both ways, so a short probe can find a longer key as well. The second round
// treats dots and at signs as dashes, which lets "claude-opus-4.6" find "claude-opus-4-6".
bool model_names_match(std::string_view key, std::string_view probe) {
  if (model_token_match(probe, key) || model_token_match(key, probe)) return true;
  const std::string dk = dashify_model_name(key), dp = dashify_model_name(probe);
  return model_token_match(dp, dk) || model_token_match(dk, dp);
}

PriceTable PriceTable::builtin_table() {
  PriceTable t;
  t.as_of = "2026-10-14";
  t.source = "ccusage@aec02db1 (LiteLLM-compatible) + vendor list prices";
  for (const auto& r : kBuiltin) {
    ModelPrice p;
    p.long_context = r.long_context;
    p.input = r.input;
    p.output = r.output;
    p.cache_write = r.cache_write;
    p.cache_read = r.cache_read;
    p.fast_multiplier = r.fast;
    p.flex_multiplier = r.flex;
    t.builtin.emplace(std::string(r.key), p);
  }
  return t;
}

// Keys are normalised because resolve looks them up in that form: an override stored as
// "OpenAI/GPT-5" is found under "gpt-5".
PriceTable PriceTable::with_overrides(const records::PriceOverrides& overrides) {
  PriceTable t = builtin_table();
  // A later stored key that normalises the same replaces an earlier one.
  for (const auto& [key, o] : overrides) t.overrides[normalise_model_name(key)] = o;
  return t;
}

std::optional<ResolvedPrice> PriceTable::resolve(std::string_view model) const {
  const std::string low = lowered(model);
  const std::string norm = normalise_model_name(model);
  if (norm.empty() || norm == "<synthetic>" || norm == "synthetic") return std::nullopt;
  // Candidates run from the most literal to the most reduced: the normalised name, the name
  // without its date, then aliases of either.
  std::vector<std::string> cands{norm};
  if (std::string base = without_date(norm); base != norm) cands.push_back(std::move(base));
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"gpt-5.3-spark", "gpt-5.3-codex-spark"}, {"gpt-reserve", "gpt-5.6-luna"}, {"gpt-5.6", "gpt-5.6-sol"}};
  // The count is fixed before the loop, so aliases appended here are not themselves looked up as
  // aliases.
  for (std::size_t i = 0, n = cands.size(); i < n; ++i) {
    for (const auto& [from, to] : kAliases)
      if (cands[i] == from) cands.emplace_back(to);
  }
  // An override sets prices only, so the speed multipliers come from the built-in row of the same
  // key, or are 1 without one.
  auto multipliers_of = [&](const std::string& key) {
    auto it = builtin.find(key);
    return it == builtin.end() ? std::pair{1.0, 1.0} : std::pair{it->second.fast_multiplier, it->second.flex_multiplier};
  };
  // Exact override: the candidates, then the lowered name.
  std::vector<std::string> exact = cands;
  exact.push_back(low);
  for (const auto& c : exact) {
    if (auto it = overrides.find(c); it != overrides.end()) {
      auto [fast, flex] = multipliers_of(c);
      return ResolvedPrice{from_override(it->second, fast, flex), true};
    }
  }
  for (const auto& c : cands) {
    if (auto it = builtin.find(c); it != builtin.end()) return ResolvedPrice{it->second, false};
  }
  // Some built-in keys contain a slash, such as "moonshot/kimi-k2.5". Normalising removes that
  // prefix, so only this lowered name, cut at the bracket, can hit them exactly.
  std::string raw = low.substr(0, low.find('['));
  if (auto it = builtin.find(raw); it != builtin.end()) return ResolvedPrice{it->second, false};
  // The last candidate is the most reduced one. "gpt-5.3-spark" is probed as "gpt-5.3-codex-spark"
  // and so lands on the "gpt-5.3-codex" row.
  const std::string& probe = cands.back();
  if (const auto* o = best_match(overrides, probe, true)) return ResolvedPrice{from_override(o->second, 1, 1), true};
  if (const auto* b = best_match(builtin, probe, false)) return ResolvedPrice{b->second, false};
  return std::nullopt;
}

std::vector<records::PriceRow> PriceTable::rows() const {
  std::vector<records::PriceRow> out;
  auto row_of = [](const std::string& key, const ModelPrice& p, records::PriceSource src) {
    return records::PriceRow{key, p.input, p.output, p.cache_read, p.cache_write, src};
  };
  for (const auto& [key, p] : builtin) {
    if (auto o = overrides.find(key); o != overrides.end()) {
      out.push_back(row_of(key, from_override(o->second, 1, 1), records::PriceSource::override_));
    } else {
      out.push_back(row_of(key, p, records::PriceSource::table));
    }
  }
  // The second pass adds only the overrides whose key is not built in, so no key appears twice.
  for (const auto& [key, o] : overrides) {
    if (!builtin.contains(key)) out.push_back(row_of(key, from_override(o, 1, 1), records::PriceSource::override_));
  }
  return out;
}

std::optional<UsageCost> price_usage(const PriceTable& table, std::string_view model, const TokenCounts& c,
                                     Speed speed) {
  auto resolved = table.resolve(model);
  if (!resolved) return std::nullopt;
  const ModelPrice& p = resolved->price;
  // The tier depends on the whole prompt, cached and cache-written tokens included. With
  // claude-sonnet-4-5, 100,000 input and 150,000 cached tokens make 250,000, so input costs 6 and
  // cache reads 0.6 per million: $0.60 plus $0.09, with $0.81 saved.
  const std::uint64_t prompt = add_saturating(add_saturating(c.input, c.cached), c.cwrite);
  double in = p.input, out = p.output, cw = p.cache_write, cr = p.cache_read;
  if (p.long_context && prompt > kLongContextPrompt) {
    in = p.long_context->input;
    out = p.long_context->output;
    cw = p.long_context->cache_write;
    cr = p.long_context->cache_read;
  }
  double factor = 1;
  if (speed == Speed::fast || speed == Speed::ultrafast) factor = p.fast_multiplier;
  if (speed == Speed::flex) factor = p.flex_multiplier;
  // Prices are per million tokens, so the factor carries that scale together with the speed.
  factor *= 0.000001;
  // With no cache read price in either tier, cached tokens are charged as input and the savings
  // come out as zero.
  if (!(cr > 0) && !(p.cache_read > 0)) cr = in;
  UsageCost u;
  u.input = in * static_cast<double>(c.input) * factor;
  u.cache_read = cr * static_cast<double>(c.cached) * factor;
  u.cache_write = cw * static_cast<double>(c.cwrite) * factor;
  u.output = out * static_cast<double>(c.output) * factor;
  u.cache_savings = static_cast<double>(c.cached) * std::max(in - cr, 0.0) * factor;
  return u;
}

std::optional<std::string> validate_price_override(const Override& o) {
  // The finite test is needed because NaN compares false with both bounds and would otherwise
  // pass.
  auto bad = [](double v) { return !std::isfinite(v) || v < 0 || v > kPriceLimit; };
  auto message = [](std::string_view member) {
    return fmt::format("{} must be between 0 and 10000 USD per million tokens", member);
  };
  if (bad(o.input)) return message("input");
  if (bad(o.output)) return message("output");
  if (o.cache_read && bad(*o.cache_read)) return message("cache_read");
  if (o.cache_write && bad(*o.cache_write)) return message("cache_write");
  return std::nullopt;
}

}  // namespace j8::daemon::usage
