/*
 * Holds the base tool list to a fixed order, fixed capabilities and fixed declaration texts. One
 * test checks the form of the specs in three permission modes, another compares chosen schema
 * texts written out here, and the last compares names, descriptions and schemas with a recorded
 * file. A deliberate change to a tool's declaration therefore has to be made in the recorded file,
 * and in the literals here if it touches them.
 */
#include "tools/files/default_tools.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "testsupport/testsupport.h"

namespace velmar::tools {
namespace {

TEST(Default, SevenToolsInOrderWithCapabilitiesAndSchemas) {
  const std::pair<const char*, runtime::Capability> want[] = {
      {"bash", runtime::CapExec},         {"read_file", runtime::CapRead},  {"write_file", runtime::CapWrite},
      {"edit_file", runtime::CapWrite},   {"insert_at_line", runtime::CapWrite},
      {"glob_search", runtime::CapRead},  {"grep_search", runtime::CapRead},
  };
  // The same expectations run under each mode, so a tool that appeared, vanished or moved with the
  // mode would fail.
  for (runtime::PermissionMode mode :
       {runtime::ModeReadOnly, runtime::ModeWorkspaceWrite, runtime::ModeDangerFullAccess}) {
    auto tools = Default(mode, "/workspace");
    // Must stop the test on a mismatch, because the loop below uses the tool index to read the
    // seven entries of want.
    ASSERT_EQ(tools.size(), 7u);
    for (size_t i = 0; i < tools.size(); ++i) {
      runtime::ToolSpec spec = tools[i]->Spec();
      SCOPED_TRACE(spec.name);
      EXPECT_EQ(spec.name, want[i].first);
      EXPECT_EQ(tools[i]->Capability(), want[i].second);
      EXPECT_FALSE(spec.description.empty());
      // The schema is compact valid JSON: an object whose required keys are properties.
      EXPECT_EQ(*base::CompactJson(spec.input_schema), spec.input_schema);
      // Parsed so that the structure can be checked: each required key must be declared, and each
      // property needs both a type and a description.
      base::Json schema = *base::ParseJson(spec.input_schema);
      EXPECT_EQ(schema["type"], "object");
      for (const auto& key : schema["required"]) EXPECT_TRUE(schema["properties"].contains(key.get<std::string>()));
      for (const auto& [key, prop] : schema["properties"].items()) {
        EXPECT_TRUE(prop.contains("type") && prop.contains("description")) << key;
      }
    }
  }
}

// Tools are picked by position, 0 for bash, 2 for write_file and 6 for grep_search, so this test
// depends on the order checked above.
TEST(Default, SchemaTextsGivenWordForWord) {
  auto tools = Default(runtime::ModeDangerFullAccess, "");
  EXPECT_EQ(tools[0]->Spec().input_schema,
            R"({"type":"object","properties":{"command":{"type":"string","description":"The bash command to execute."},)"
            R"("timeout_seconds":{"type":"integer","description":"Max execution time in seconds. Default 30.","default":30}},)"
            R"("required":["command"]})");
  EXPECT_EQ(tools[2]->Spec().input_schema,
            R"({"type":"object","properties":{"path":{"type":"string","description":"Absolute or cwd-relative path."},)"
            R"("content":{"type":"string","description":"File content. UTF-8."},)"
            R"("mkdir":{"type":"boolean","description":"Create parent directories if missing. Default true."}},)"
            R"("required":["path","content"]})");
  // Parsed rather than compared as text, since only the context description and the required list
  // are checked here.
  base::Json grep = *base::ParseJson(tools[6]->Spec().input_schema);
  EXPECT_EQ(grep["properties"]["context"]["description"], "Lines of context before and after each match (default 0).");
  EXPECT_EQ(grep["required"], base::Json::array({"pattern"}));
}

// The declarations as the model has always seen them, kept in a file taken
// from the build before the texts moved to specs/: a description or schema
// that changes by one byte fails here.
TEST(Default, SpecsEqualTheRecordedTextsByteForByte) {
  const std::string golden =
      VELMAR_MUST(base::ReadFile(testsupport::SourcePath("internal/tools/files/testdata/base_tool_specs.golden.json")))
          .value();
  const base::Json want = VELMAR_MUST(base::ParseJson(golden)).value();
  auto tools = Default(runtime::ModeWorkspaceWrite, "/workspace");
  // Stops before the loop if the counts differ, as each tool is compared with the recorded entry
  // at the same index.
  ASSERT_EQ(tools.size(), want.size());
  for (size_t i = 0; i < tools.size(); ++i) {
    runtime::ToolSpec spec = tools[i]->Spec();
    SCOPED_TRACE(spec.name);
    EXPECT_EQ(spec.name, want[i]["name"].get<std::string>());
    EXPECT_EQ(spec.description, want[i]["description"].get<std::string>());
    EXPECT_EQ(spec.input_schema, want[i]["input_schema"].get<std::string>());
  }
}

}  // namespace
}  // namespace velmar::tools
