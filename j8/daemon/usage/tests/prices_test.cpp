/*
 * Checks the way from a model name, as an agent writes it, to a price row and on to the cost of a
 * usage record. Names are normalised first, then looked up among user overrides and built-in rows,
 * and price_usage applies the row found to the four token counts and the speed. A name that
 * resolves to no row gives an empty result all the way through, never a price of zero. Overrides
 * are checked for range and may leave out their cache prices.
 */
#include <gtest/gtest.h>

#include "j8/daemon/usage/prices.hpp"

namespace j8::daemon::usage {
namespace {

struct ResolveCase {
  const char* name;
  const char* want;  // the built-in row it resolves to; "" for none
};

TEST(PriceTable, ResolvesAgentModelNames) {
  const PriceTable t = PriceTable::builtin_table();
  // Letter case, a provider prefix, a date, "-latest" and a bracketed tag must not hide the row. A
  // date must not be taken for a minor version either: claude-opus-4-20250514 is claude-opus-4,
  // not claude-opus-4-1. The empty wants guard the other side: claude-3-5-sonnet-20241022 may not
  // borrow the price of claude-3-5-haiku.
  const ResolveCase cases[] = {
      {"claude-sonnet-4-5-20250929", "claude-sonnet-4-5"},
      {"claude-opus-4-20250514", "claude-opus-4"},
      {"claude-opus-4-1-20250805", "claude-opus-4-1"},
      {"claude-opus-4-6[1m]", "claude-opus-4-6"},
      {"CLAUDE-OPUS-4-6[1M]", "claude-opus-4-6"},
      {"openai/gpt-5.2", "gpt-5.2"},
      {"gpt-5.2-latest", "gpt-5.2"},
      {"moonshot/kimi-k2.5", "moonshot/kimi-k2.5"},
      {"kimi-k2.5", "moonshot/kimi-k2.5"},
      {"anthropic.claude-3-5-haiku-20241022-v1:0", "claude-3-5-haiku"},
      {"claude-opus-4-5@20251101", "claude-opus-4-5"},
      {"gpt-5.6", "gpt-5.6-sol"},
      {"gpt-reserve", "gpt-5.6-luna"},
      {"gpt-5.3-spark", "gpt-5.3-codex"},
      {"gpt-5.3-codex-spark", "gpt-5.3-codex"},
      {"gpt-5-mini", "gpt-5-mini"},
      {"opus", "claude-opus-4-1"},
      {"sonnet", "claude-3-7-sonnet"},
      {"haiku", "claude-3-5-haiku"},
      {"claude-3-5-sonnet-20241022", ""},
      {"<synthetic>", ""},
      {"Synthetic", ""},
      {"", ""},
      {"  - . ", ""},
      {"[1m]claude-opus-4", ""},
  };
  for (const auto& c : cases) {
    auto r = t.resolve(c.name);
    if (*c.want == 0) {
      EXPECT_FALSE(r) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    // at() throws when the wanted row is not in the built-in table, so a renamed row fails the
    // test here. The checks compare prices, not names, so two rows with the same four figures
    // would look alike.
    const auto& want = t.builtin.at(c.want);
    EXPECT_EQ(r->price.input, want.input) << c.name;
    EXPECT_EQ(r->price.output, want.output) << c.name;
    EXPECT_EQ(r->price.cache_write, want.cache_write) << c.name;
    EXPECT_EQ(r->price.fast_multiplier, want.fast_multiplier) << c.name;
    EXPECT_FALSE(r->from_override) << c.name;
  }
}

TEST(PriceTable, OverridesWinWithTheRightMultipliers) {
  // The fields are input, output, cache read and cache write, in USD per million tokens. The key
  // is normalised when the table is built, so the tag and capitals are gone in the check below.
  records::PriceOverrides o{{"Claude-Opus-4-6[1m]", {7, 30, std::nullopt, std::nullopt}}};
  const PriceTable t = PriceTable::with_overrides(o);
  ASSERT_TRUE(t.overrides.contains("claude-opus-4-6"));
  auto exact = t.resolve("claude-opus-4-6-20260101");
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->from_override);
  EXPECT_EQ(exact->price.input, 7);
  // The override has no multiplier of its own. Under the exact model name it takes the 6 of the
  // built-in row; found as a part of a longer name, as further down, it gets 1.
  EXPECT_EQ(exact->price.fast_multiplier, 6);
  // No cache prices: both are the input price.
  EXPECT_EQ(exact->price.cache_read, 7);
  EXPECT_EQ(exact->price.cache_write, 7);
  auto matched = t.resolve("my-claude-opus-4-6-proxy");
  ASSERT_TRUE(matched);
  EXPECT_TRUE(matched->from_override);
  EXPECT_EQ(matched->price.fast_multiplier, 1);
}

TEST(PriceTable, RowsListOverridesOfUnknownModelsLast) {
  records::PriceOverrides o{{"gpt-5", {2, 3, 0.5, std::nullopt}}, {"zz-local", {1, 1, std::nullopt, std::nullopt}}};
  auto rows = PriceTable::with_overrides(o).rows();
  // The gpt-5 override takes the place of its built-in row and zz-local adds one, so 43 stands for
  // 42 built-in rows. The number has to follow when a built-in row is added or removed.
  ASSERT_EQ(rows.size(), 43u);
  EXPECT_EQ(rows.back().model, "zz-local");
  EXPECT_EQ(rows.back().source, records::PriceSource::override_);
  for (const auto& r : rows) {
    if (r.model == "gpt-5") {
      EXPECT_EQ(r.source, records::PriceSource::override_);
      EXPECT_EQ(r.cache_read, 0.5);
      // Just the cache read price was given, so cache write falls back to the input price of 2.
      EXPECT_EQ(r.cache_write, 2);
    }
  }
}

struct CostCase {
  const char* model;
  // Order: uncached input, cache read, cache write, output.
  TokenCounts counts;
  Speed speed;
  double input, cache_read, cache_write, output, savings;
};

TEST(PriceUsage, PricesRecords) {
  records::PriceOverrides o{{"free-cache", {2, 4, 0, std::nullopt}}};
  const PriceTable t = PriceTable::with_overrides(o);
  // Cached tokens count towards the long-context tier: 150'000 + 60'000 is 210'000, over the
  // limit. The whole record is then priced at the higher rates: 0.15 M at 6 is 0.9, 0.06 M at 0.6
  // is 0.036, 1 M output is 22.5, and the saving is 0.06 M times 5.4, or 0.324. At exactly 200'000
  // the lower input price of 3 still holds. Fast and ultrafast both multiply 5 by 6, flex does
  // not.
  const CostCase cases[] = {
      // The long-context tier needs more than 200,000 prompt tokens.
      {"claude-sonnet-4-5", {250'000, 0, 0, 0}, Speed::standard, 1.5, 0, 0, 0, 0},
      {"claude-sonnet-4-5", {200'000, 0, 0, 0}, Speed::standard, 0.6, 0, 0, 0, 0},
      {"claude-sonnet-4-5", {150'000, 60'000, 0, 1'000'000}, Speed::standard, 0.9, 0.036, 0, 22.5, 0.324},
      {"claude-opus-4-6", {1'000'000, 0, 0, 0}, Speed::fast, 30, 0, 0, 0, 0},
      {"claude-opus-4-6", {1'000'000, 0, 0, 0}, Speed::ultrafast, 30, 0, 0, 0, 0},
      {"claude-opus-4-6", {1'000'000, 0, 0, 0}, Speed::flex, 5, 0, 0, 0, 0},
      // A zero cache-read price reads at the input price.
      {"free-cache", {0, 1'000'000, 0, 0}, Speed::standard, 0, 2, 0, 0, 0},
      {"glm-4.5", {0, 0, 1'000'000, 0}, Speed::standard, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto u = price_usage(t, c.model, c.counts, c.speed);
    ASSERT_TRUE(u) << c.model;
    EXPECT_DOUBLE_EQ(u->input, c.input) << c.model;
    EXPECT_DOUBLE_EQ(u->cache_read, c.cache_read) << c.model;
    EXPECT_DOUBLE_EQ(u->cache_write, c.cache_write) << c.model;
    EXPECT_DOUBLE_EQ(u->output, c.output) << c.model;
    EXPECT_DOUBLE_EQ(u->cache_savings, c.savings) << c.model;
  }
  EXPECT_FALSE(price_usage(t, "claude-3-5-sonnet-20241022", {1, 1, 1, 1}, Speed::standard));
}

TEST(PriceOverride, Checks) {
  EXPECT_EQ(validate_price_override({3, -1, std::nullopt, std::nullopt}),
            "output must be between 0 and 10000 USD per million tokens");
  EXPECT_EQ(validate_price_override({3, 15, std::nullopt, 10000.5}),
            "cache_write must be between 0 and 10000 USD per million tokens");
  // Both bounds are allowed values.
  EXPECT_EQ(validate_price_override({0, 10000, std::nullopt, std::nullopt}), std::nullopt);
  // NaN compares false with either bound, so a test for below 0 or above 10000 alone would let it
  // through.
  EXPECT_TRUE(validate_price_override({std::nan(""), 1, std::nullopt, std::nullopt}));
}

TEST(ModelNames, NormaliseAndTokens) {
  EXPECT_EQ(normalise_model_name(" Acme/Model-A[1m] "), "model-a");
  EXPECT_EQ(normalise_model_name("openai/gpt-5.2:thinking"), "gpt-5.2");
  // Dashes and dots are stripped at both ends, which is also why "  - . " resolves to nothing in
  // the table above.
  EXPECT_EQ(normalise_model_name("-.gpt-5.-"), "gpt-5");
  EXPECT_EQ(normalise_model_name("GPT-5-Latest"), "gpt-5");
  EXPECT_TRUE(model_token_match("claude-opus-4-20250514", "claude-opus-4"));
  // A short number after the match is a different version, while the eight-digit date above is
  // not.
  EXPECT_FALSE(model_token_match("claude-opus-4-1", "claude-opus-4"));
  // This match means gpt-5-mini also fits the gpt-5 row, so a lookup has to prefer the row of its
  // own name.
  EXPECT_TRUE(model_token_match("gpt-5-mini", "gpt-5"));
  EXPECT_FALSE(model_token_match("xgpt-5", "gpt-5"));
}

}  // namespace
}  // namespace j8::daemon::usage
