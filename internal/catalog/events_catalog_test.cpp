/*
 * Checks the built-in events document against fixed expectations and runs small hand-written
 * documents through the parser. The first test ties down size, entry count and the entries at both
 * ends, so an edit to the embedded document has to be matched here. The other two separate rule
 * violations, where the exact message matters, from decoding failures, where only the refusal
 * does.
 */
#include "catalog/events_catalog.h"

#include <set>

#include <gtest/gtest.h>

namespace velmar::catalog {
namespace {

TEST(EventsCatalog, EmbeddedDocumentValidates) {
  std::string_view doc = EmbeddedEventsCatalogDocument();
  EXPECT_EQ(doc.size(), 8463u);  // the web copy is compared byte for byte
  // Fatal on failure, because back() on an empty view is undefined.
  ASSERT_FALSE(doc.empty());
  EXPECT_EQ(doc.back(), '\n');

  auto loaded = LoadEmbeddedEventsCatalog();
  // Also fatal: the lines below dereference the result, which holds a catalogue only when the load
  // succeeded.
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ(loaded->schema_version, 1);
  ASSERT_EQ(loaded->events.size(), 59u);
  // A set drops repeats, so 59 types left from 59 entries shows that they are all distinct.
  std::set<std::string> types;
  for (const auto& e : loaded->events) types.insert(e.type);
  EXPECT_EQ(types.size(), 59u);

  const auto& first = loaded->events.front();
  EXPECT_EQ(first.type, "turn.started");
  EXPECT_EQ(first.icon, "▶");
  EXPECT_EQ(first.label, "작업 시작");
  EXPECT_EQ(first.color, "text-blue-400");
  const auto& last = loaded->events.back();
  EXPECT_EQ(last.type, "budget.exceeded");
  EXPECT_EQ(last.label, "비용 임계치 초과");

  // Equal addresses show that both calls return the same object and not a fresh parse.
  EXPECT_EQ(&MustLoadEventsCatalog(), &MustLoadEventsCatalog());
  EXPECT_EQ(MustLoadEventsCatalog().events.size(), 59u);
}

TEST(EventsCatalog, ValidationMessages) {
  struct Case {
    const char* name;
    const char* document;
    const char* error;  // nullptr: valid
  };
  // Several cases break two rules at once to fix the order of the checks. In "first failure wins",
  // entry "a" lacks a colour and the next has an empty type; the message names "a" because entries
  // are checked fully, one after another.
  const Case cases[] = {
      {"empty list", R"({"schema_version":1,"events":[]})", nullptr},
      {"unknown keys ignored", R"({"schema_version":1,"x":2,"events":[{"type":"a","icon":"i","label":"l","color":"c","y":1}]})", nullptr},
      {"version 2", R"({"schema_version":2,"events":[]})", "events: unsupported schema_version 2"},
      {"version wider than int", R"({"schema_version":4294967297,"events":[]})",
       "events: unsupported schema_version 4294967297"},
      {"version missing", R"({"events":[]})", "events: unsupported schema_version 0"},
      {"empty type", R"({"schema_version":1,"events":[{"type":"","icon":"i","label":"l","color":"c"}]})",
       "events: empty type in catalog"},
      {"duplicate", R"({"schema_version":1,"events":[{"type":"turn.started","icon":"i","label":"l","color":"c"},{"type":"turn.started","icon":"i","label":"l","color":"c"}]})",
       "events: duplicate type \"turn.started\" in catalog"},
      {"duplicate beats missing icon", R"({"schema_version":1,"events":[{"type":"turn.started","icon":"i","label":"l","color":"c"},{"type":"turn.started","label":"l","color":"c"}]})",
       "events: duplicate type \"turn.started\" in catalog"},
      {"empty label", R"({"schema_version":1,"events":[{"type":"a.b","icon":"i","label":"","color":"c"}]})",
       "events: \"a.b\" missing icon/label/color"},
      {"first failure wins", R"({"schema_version":1,"events":[{"type":"a","icon":"i","label":"l"},{"type":""}]})",
       "events: \"a\" missing icon/label/color"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseEventsCatalog(c.document);
    if (c.error == nullptr) {
      EXPECT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().Message();
    } else {
      // The whole text is compared, so rewording a message in the parser means changing its row
      // here.
      EXPECT_EQ(parsed.error().Message(), c.error) << c.name;
    }
  }
}

TEST(EventsCatalog, DecodingFailures) {
  // Each of these is refused before validation: broken JSON, a version that is a string or a
  // fraction, events as an object, a numeric type, and an array as the root.
  const char* documents[] = {
      "not json",
      R"({"schema_version":"1","events":[]})",
      R"({"schema_version":1.5,"events":[]})",
      R"({"schema_version":1,"events":{}})",
      R"({"schema_version":1,"events":[{"type":3}]})",
      R"([1])",
  };
  for (const char* doc : documents) {
    auto parsed = ParseEventsCatalog(doc);
    EXPECT_FALSE(parsed.ok()) << doc;
    EXPECT_FALSE(parsed.has_value()) << doc;
  }
}

}  // namespace
}  // namespace velmar::catalog
