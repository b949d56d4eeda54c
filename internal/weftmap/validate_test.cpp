/*
 * Table-driven checks of the validator for extraction records. A case turns a JSON text into a
 * record with Record and compares the complete message list, so wording, order and number of
 * messages are all pinned. The later tests pin how AssertValid folds such a list into one error,
 * and QuotedLiteral on its own, whose quoting style also shows in the ids inside the messages. The
 * tests share no state.
 */
#include "weftmap/validate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "weftmap/test_graph_text.h"

namespace velmar::weftmap {
namespace {

using testing::Record;
using Messages = std::vector<std::string>;

TEST(ValidateExtraction, EveryMessage) {
  const std::string kFileTypes = "['code', 'concept', 'document', 'image', 'paper', 'rationale']";
  const std::string kConfidences = "['AMBIGUOUS', 'EXTRACTED', 'INFERRED']";
  // A smallest node and edge that draw no message. The cases splice them into longer texts, so a
  // case reports just the defect it adds; the edge points at node "a" on both ends and therefore
  // needs node_a beside it.
  const std::string node_a = R"({"id": "a", "label": "A", "file_type": "code", "source_file": "a.py"})";
  const std::string edge_aa =
      R"({"source": "a", "target": "a", "relation": "calls", "confidence": "EXTRACTED", "source_file": "a.py"})";
  struct Case {
    const char* name;
    std::string record;
    Messages want;
  };
  // Messages come with nodes before edges, then by index, then by field. An "edges" value of null
  // counts as missing even when "links" is there, while "links" alone stands in for an absent
  // "edges". With no node id to compare against, unknown edge ends draw no message, as the last
  // case shows.
  const Case cases[] = {
      {"not an object", "[]", {"Extraction must be a JSON object"}},
      {"text", R"("nodes")", {"Extraction must be a JSON object"}},
      {"empty object", "{}", {"Missing required key 'nodes'", "Missing required key 'edges'"}},
      {"lists of the wrong kind", R"({"nodes": {}, "edges": 5})", {"'nodes' must be a list", "'edges' must be a list"}},
      {"valid", R"({"nodes": [)" + node_a + R"(], "edges": [)" + edge_aa + "]}", {}},
      {"links read as edges", R"({"nodes": [)" + node_a + R"(], "links": [)" + edge_aa + "]}", {}},
      {"edges null is missing, links not consulted",
       R"({"nodes": [], "edges": null, "links": []})",
       {"Missing required key 'edges'"}},
      {"nodes that are no objects or lack fields",
       R"({"nodes": [5, {"label": "x", "file_type": "code", "source_file": ""}, {"id": "b"}], "edges": []})",
       {"Node 0 must be an object", "Node 1 (id='?') missing required field 'id'",
        "Node 2 (id='b') missing required field 'label'", "Node 2 (id='b') missing required field 'file_type'",
        "Node 2 (id='b') missing required field 'source_file'"}},
      {"invalid file type",
       R"({"nodes": [{"id": "v", "label": "V", "file_type": "video", "source_file": "v.mp4"}], "edges": []})",
       {"Node 0 (id='v') has invalid file_type 'video' - must be one of " + kFileTypes}},
      {"ids as quoted literals",
       R"({"nodes": [{"id": "it's"}, {"id": "tab\there"}, {"id": 7}], "edges": []})",
       {"Node 0 (id=\"it's\") missing required field 'label'",
        "Node 0 (id=\"it's\") missing required field 'file_type'",
        "Node 0 (id=\"it's\") missing required field 'source_file'",
        "Node 1 (id='tab\\there') missing required field 'label'",
        "Node 1 (id='tab\\there') missing required field 'file_type'",
        "Node 1 (id='tab\\there') missing required field 'source_file'", "Node 2 (id=7) missing required field 'label'",
        "Node 2 (id=7) missing required field 'file_type'", "Node 2 (id=7) missing required field 'source_file'"}},
      {"edges",
       R"({"nodes": [)" + node_a + R"(], "edges": ["x",
           {"source": "a", "target": "a", "confidence": "EXTRACTED", "source_file": ""},
           {"source": "a", "target": "a", "relation": "r", "confidence": "SURE", "source_file": ""},
           {"source": "x", "target": "Y.z", "relation": "r", "confidence": "INFERRED", "source_file": ""}]})",
       {"Edge 0 must be an object", "Edge 1 missing required field 'relation'",
        "Edge 2 has invalid confidence 'SURE' - must be one of " + kConfidences,
        "Edge 3 source 'x' does not match any node id", "Edge 3 target 'Y.z' does not match any node id"}},
      {"dangling ends are only named when nodes have ids",
       R"({"nodes": [{"label": "no id"}], "edges": [
           {"source": "x", "target": "y", "relation": "r", "confidence": "AMBIGUOUS", "source_file": ""}]})",
       {"Node 0 (id='?') missing required field 'id'", "Node 0 (id='?') missing required field 'file_type'",
        "Node 0 (id='?') missing required field 'source_file'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidateExtraction(Record(c.record)), c.want);
  }
}

TEST(ValidateExtraction, AssertValidListsEveryMessage) {
  EXPECT_TRUE(AssertValid(Record(R"({"nodes": [], "edges": []})")).ok());
  // Problems from both lists are gathered before failing: the bare 1 and the object under "edges"
  // give one message each, hence "2 error(s)" and two bullet lines.
  const base::Error err = AssertValid(Record(R"({"nodes": [1], "edges": {}})"));
  EXPECT_EQ(err.Message(),
            "Extraction JSON has 2 error(s):\n  \u2022 Node 0 must be an object\n  \u2022 'edges' must be a list");
}

TEST(ValidateExtraction, QuotedLiteralEscapes) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "'plain'"},
      {"it's", "\"it's\""},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"line\nfeed\r\t", "'line\\nfeed\\r\\t'"},
      {std::string("nul\0bel\x07", 8), "'nul\\x00bel\\x07'"},
      {"분석 Café", "'분석 Café'"},
      {"nbsp\u00a0zwsp\u200b", "'nbsp\\xa0zwsp\\u200b'"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuotedLiteral(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace velmar::weftmap
