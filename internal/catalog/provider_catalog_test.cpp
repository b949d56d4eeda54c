/*
 * Pins the shipped catalog and the parser behind it. The first tests query the embedded document
 * through the look-up and cost functions, so a change to its models, prices, aliases or endpoints
 * fails an expectation here. The later ones feed small JSON documents to the parser and check what
 * it rejects and, for rule violations, the exact message.
 */
#include "catalog/provider_catalog.h"

#include <gtest/gtest.h>

namespace velmar::catalog {
namespace {

// Counts and the first and last ids are exact, so adding or removing models, or moving one at
// either end, means updating this test.
TEST(ProviderCatalog, EmbeddedDocumentLoads) {
  auto loaded = LoadEmbeddedCatalog();
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ(loaded->schema_version, 1);
  EXPECT_EQ(loaded->providers.size(), 6u);
  ASSERT_EQ(loaded->models.size(), 21u);
  EXPECT_EQ(loaded->models.front().id, "claude-sonnet-4-6");
  EXPECT_EQ(loaded->models.back().id, "mistral-7b-instruct-v0.3-4bit");
  const Provider& local = loaded->providers.at("local");
  EXPECT_EQ(local.label, "로컬 (OpenAI 호환)");
  EXPECT_EQ(local.key_label, "API Key (선택)");
  EXPECT_EQ(local.key_placeholder, "없으면 비워두세요");
  EXPECT_TRUE(local.endpoint_editable);
  EXPECT_TRUE(loaded->providers.at("grok").console_url.empty());  // null in the document
  // Compares addresses, not contents: both calls must return a reference to the same catalog
  // object.
  EXPECT_EQ(&MustLoadCatalog(), &MustLoadCatalog());
}

TEST(ProviderCatalog, LookUps) {
  struct Case {
    const char* provider;
    const char* default_model;
    const char* endpoint;
  };
  // "stub" and an empty name yield empty text, not a failure. Known providers such as openai have
  // an empty endpoint too, so an empty endpoint does not mean an unknown provider.
  const Case cases[] = {
      {"anthropic", "claude-sonnet-4-6", ""},
      {"openai", "gpt-4o-mini", ""},
      {"gemini", "gemini-2.0-flash", "https://generativelanguage.googleapis.com/v1beta/openai/"},
      {"deepseek", "deepseek-v4-flash", "https://api.deepseek.com/v1"},
      {"grok", "grok-4-1-fast-non-reasoning", "https://api.x.ai/v1"},
      {"local", "gemma-4-26b-a4b-it-8bit", "http://127.0.0.1:8080/v1"},
      {"stub", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DefaultModel(c.provider), c.default_model) << c.provider;
    EXPECT_EQ(DefaultEndpoint(c.provider), c.endpoint) << c.provider;
  }

  // An alias becomes its model's id, while an id or an unknown name comes back unchanged.
  EXPECT_EQ(ResolveAlias("deepseek-reasoner"), "deepseek-v4-pro");
  EXPECT_EQ(ResolveAlias("deepseek-chat"), "deepseek-v4-flash");
  EXPECT_EQ(ResolveAlias("gpt-4o"), "gpt-4o");
  EXPECT_EQ(ResolveAlias("no-such-model"), "no-such-model");

  const Model* m = LookupModel("deepseek-v4-pro");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->provider, "deepseek");
  ASSERT_TRUE(m->price.has_value());
  EXPECT_DOUBLE_EQ(m->price->input_cache_hit, 0.003625);
  EXPECT_EQ(LookupModel("deepseek-reasoner"), nullptr);  // aliases are not ids
  ASSERT_NE(LookupModel("gemini-1.5-pro"), nullptr);
  EXPECT_FALSE(LookupModel("gemini-1.5-pro")->price.has_value());
}

TEST(ProviderCatalog, Cost) {
  struct Case {
    const char* model;
    int64_t input;
    int64_t output;
    double usd;
  };
  // Prices are per million tokens: 2000 input at 0.15 and 500 output at 0.60 give 300 + 300 = 600,
  // and divided by 1e6 that is 0.0006 dollars. An unpriced or unknown model costs 0, so zero does
  // not prove a free call.
  const Case cases[] = {
      {"claude-sonnet-4-6", 1000000, 1000000, 18.0},
      {"deepseek-chat", 1000000, 1000000, 0.42},  // alias of deepseek-v4-flash
      {"gemini-2.0-flash", 1000000, 1000000, 0},  // no price
      {"unknown", 1000000, 1000000, 0},
      {"gpt-4o-mini", 2000, 500, (2000 * 0.15 + 500 * 0.60) / 1e6},
      {"claude-opus-4-7", 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(CostUSD(c.model, c.input, c.output), c.usd, 1e-12) << c.model;
  }
}

TEST(ProviderCatalog, ValidationMessages) {
  const std::string providers = R"("providers":{"a":{},"b":{"endpoint":"http://b"}})";
  struct Case {
    const char* name;
    std::string models;
    int version;
    const char* error;  // nullptr: valid
  };
  // Ids and aliases share one name space, and a clash message names the model that took the name
  // first. In the last row x, z and w are all defaults of a; the message names x and z, so the
  // second default is the one reported and w is not mentioned.
  const Case cases[] = {
      {"provider without models", "[]", 1, nullptr},
      {"defaults on two providers", R"([{"id":"x","provider":"a","default":true},{"id":"y","provider":"b","default":true}])", 1, nullptr},
      {"version 2", "[]", 2, "catalog: unsupported schema_version 2"},
      {"unknown provider", R"([{"id":"x","provider":"zz"}])", 1,
       R"(catalog: model "x" references unknown provider "zz")"},
      {"duplicate id", R"([{"id":"x","provider":"a"},{"id":"x","provider":"b"}])", 1,
       R"(catalog: duplicate model id "x" (also on "x"))"},
      {"id equals earlier alias", R"([{"id":"x","provider":"a","aliases":["y"]},{"id":"y","provider":"a"}])", 1,
       R"(catalog: duplicate model id "y" (also on "x"))"},
      {"alias equals earlier id", R"([{"id":"x","provider":"a"},{"id":"y","provider":"a","aliases":["x"]}])", 1,
       R"(catalog: alias "x" on model "y" already used by "x")"},
      {"alias equals own id", R"([{"id":"x","provider":"a","aliases":["x"]}])", 1,
       R"(catalog: alias "x" on model "x" already used by "x")"},
      {"two defaults", R"([{"id":"x","provider":"a","default":true},{"id":"y","provider":"a"},{"id":"z","provider":"a","default":true},{"id":"w","provider":"a","default":true}])", 1,
       R"(catalog: provider "a" has two default models ("x" and "z"))"},
  };
  for (const Case& c : cases) {
    std::string doc = "{\"schema_version\":" + std::to_string(c.version) + "," + providers + ",\"models\":" + c.models + "}";
    auto parsed = ParseCatalog(doc);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a valid result.
      EXPECT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().Message();
    } else {
      EXPECT_EQ(parsed.error().Message(), c.error) << c.name;
    }
  }
}

TEST(ProviderCatalog, StartUpFailureNamesTheCause) {
  // The loader puts its own prefix before the parser's full message, which is why "catalog:"
  // appears twice.
  auto loaded = detail::LoadCatalogDocument(R"({"schema_version":2})");
  EXPECT_EQ(loaded.error().Message(), "catalog: embedded catalog.json is invalid: catalog: unsupported schema_version 2");
}

TEST(ProviderCatalog, DecodingFailures) {
  // The rows go from text that is no JSON object, through wrong types at the top level, to wrong
  // types inside a provider, an alias list and a price. A version of 1.5 must fail and not be cut
  // to 1.
  const char* documents[] = {
      "",
      "not json",
      "[]",
      R"({"schema_version":"1"})",
      R"({"schema_version":1.5})",
      R"({"schema_version":1,"providers":[]})",
      R"({"schema_version":1,"providers":{"a":{"endpoint_editable":"yes"}}})",
      R"({"schema_version":1,"providers":{"a":{}},"models":[{"id":"x","provider":"a","aliases":"y"}]})",
      R"({"schema_version":1,"providers":{"a":{}},"models":[{"id":"x","provider":"a","price":{"output":"1"}}]})",
  };
  for (const char* doc : documents) {
    auto parsed = ParseCatalog(doc);
    EXPECT_FALSE(parsed.ok()) << doc;
  }
}

}  // namespace
}  // namespace velmar::catalog
