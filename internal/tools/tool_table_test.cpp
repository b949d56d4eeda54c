/*
 * Runs rows through MakeTool and compares the answer, the error wording and the number of handler
 * runs with a table of expected values. The checks on declaration texts are tested the same way: a
 * row or text with one known fault must give one exact message. Messages are compared whole, so a
 * change of wording in the adapter, the decoder or the text checks shows up here. The rule that a
 * row names its capability is held at compile time by two static_asserts.
 */
#include "tools/tool_table.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tools/tool_input.h"
#include "tools/tool_texts.h"

namespace velmar::tools {
namespace {

// A row that leaves out its capability must not compile.
template <typename Row>
concept RowBuildsWithoutCapability = requires {
  Row{.name = "x", .handler = nullptr};
};
// The counterpart that must hold. Without it the negative check would also pass if a row could not
// be built from such initialisers for some unrelated reason.
template <typename Row>
concept RowBuildsWithCapability = requires {
  Row{.name = "x", .capability = runtime::CapRead, .handler = nullptr};
};
// The row type reaches the concept as a template parameter, so an ill-formed initialiser makes the
// concept false instead of stopping the build.
static_assert(!RowBuildsWithoutCapability<ToolRow>);
static_assert(RowBuildsWithCapability<ToolRow>);

TEST(ToolTable, CommonInputRulesComeFromTheRow) {
  // handler_runs separates the two places an error can come from: false means the adapter answered
  // before the handler, true means the handler was entered, even when its decoding then failed.
  struct Case {
    EmptyInput empty_input;
    DecodeLabel label;
    std::string input;
    std::string want;  // the answer, or the error's message
    bool handler_runs;
  };
  const Case cases[] = {
      // A zero-length input.
      {EmptyInput::kEmptyInputError, DecodeLabel::kParseInput, "", "probe: empty input", false},
      {EmptyInput::kPathRequired, DecodeLabel::kParseInput, "", "file: path is required", false},
      {EmptyInput::kEmptyObject, DecodeLabel::kInvalidInput, "", "path= n=0", true},
      {EmptyInput::kNeverRead, DecodeLabel::kInvalidInput, "", "path= n=0", true},
      {EmptyInput::kDecoded, DecodeLabel::kInvalidInput, "", "probe: invalid input: json: invalid JSON: empty input",
       true},
      // Any other input is decoded, except where it is never read.
      {EmptyInput::kEmptyInputError, DecodeLabel::kParseInput, R"({"path":"a","n":2,"other":[]})", "path=a n=2", true},
      {EmptyInput::kPathRequired, DecodeLabel::kParseInput, "{}", "path= n=0", true},
      {EmptyInput::kEmptyObject, DecodeLabel::kInvalidInput, "[1]",
       "probe: invalid input: json: cannot unmarshal array into an object", true},
      {EmptyInput::kNeverRead, DecodeLabel::kInvalidInput, "not json", "path= n=0", true},
      {EmptyInput::kNeverRead, DecodeLabel::kInvalidInput, R"({"path":"a"})", "path= n=0", true},
      {EmptyInput::kDecoded, DecodeLabel::kInvalidInput, "null", "path= n=0", true},
      // The three labels of a decoding failure.
      {EmptyInput::kDecoded, DecodeLabel::kInvalidInput, R"({"n":1.5})",
       "probe: invalid input: json: cannot unmarshal number 1.5 into field \"n\" of type int", true},
      {EmptyInput::kEmptyInputError, DecodeLabel::kParseInput, R"({"path":true})",
       "probe: parse input: json: cannot unmarshal bool into field \"path\" of type string", true},
      {EmptyInput::kEmptyInputError, DecodeLabel::kParse, "{",
       "probe: parse: json: invalid JSON at byte 2: unexpected end of input", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(
        fmt::format("rule {} label {} input {}", static_cast<int>(c.empty_input), static_cast<int>(c.label), c.input));
    // Declared inside the loop because the handler captures it by reference: a case starts from
    // zero, and the counter outlives the tool that uses it.
    int runs = 0;
    auto tool = MakeTool({.name = "probe",
                          .capability = runtime::CapRead,
                          .empty_input = c.empty_input,
                          .decode_label = c.label,
                          .handler = [&runs](ToolCall& call) -> base::Result<std::string> {
                            // Counted before decoding, so a refused input still counts as a run.
                            // With kDecoded and "" the decoder reports the error, yet runs is 1.
                            ++runs;
                            std::string path;
                            int64_t n = 0;
                            VELMAR_RETURN_IF_ERROR(call.Fields().String("path", &path).Int("n", &n).Decoded());
                            return fmt::format("path={} n={}", path, n);
                          }});
    base::Result<std::string> r = tool->Execute(base::Context(), c.input);
    // One column serves both outcomes: the answer when the call succeeded, otherwise the error's
    // message.
    EXPECT_EQ(r.ok() ? *r : r.error().Message(), c.want);
    EXPECT_EQ(runs, c.handler_runs ? 1 : 0);
    // Limited to zero-length input, since under the same rule "{}" reaches the handler and
    // succeeds, which leaves no error to look at.
    if (c.empty_input == EmptyInput::kPathRequired && c.input.empty()) {
      EXPECT_TRUE(base::Is(r.error(), kErrPathRequired));  // the kind, not only its words
    }
  }
}

TEST(ToolTable, ARowIsAToolWithItsEmbeddedTextsAndCapability) {
  // Returns the raw input and never calls Fields(), so nothing is parsed in this test.
  auto handler = [](ToolCall& call) -> base::Result<std::string> { return call.input(); };
  // The name must be one with files in specs/, because the expected description and schema are
  // looked up under it.
  auto tool = MakeTool({.name = "grep_search", .capability = runtime::CapExec, .handler = handler});
  const runtime::ToolSpec spec = tool->Spec();
  EXPECT_EQ(spec.name, "grep_search");
  EXPECT_EQ(spec.description, FindToolTexts("grep_search").description);
  EXPECT_EQ(spec.input_schema, FindToolTexts("grep_search").schema);
  // The file's final line feed is not part of the text.
  EXPECT_NE(spec.input_schema.back(), '\n');
  EXPECT_EQ(tool->Capability(), runtime::CapExec);
  // "raw" is not JSON, yet it comes back unchanged: under the default rule the adapter leaves
  // decoding to the handler.
  EXPECT_EQ(*tool->Execute(base::Context(), "raw"), "raw");

  EXPECT_EQ(MakeToolNamed({{.name = "a", .capability = runtime::CapRead, .handler = handler}}, "b"), nullptr);
  // The second row has another capability than the first, so a list in the wrong order would fail
  // here.
  ASSERT_EQ(MakeTools({{.name = "a", .capability = runtime::CapRead, .handler = handler},
                       {.name = "b", .capability = runtime::CapWrite, .handler = handler}})
                .at(1)
                ->Capability(),
            runtime::CapWrite);
}

TEST(ToolTexts, EveryFamilyPassesAndFaultsAreNamed) {
  EXPECT_TRUE(CheckToolTexts().ok()) << CheckToolTexts().Message();

  // A handler that does nothing but is not null, so that a row using it gets past the handler
  // check to the fault under test.
  auto handler = [](ToolCall&) -> base::Result<std::string> { return std::string(); };
  const std::pair<ToolRow, std::string> rows[] = {
      {{.name = "", .capability = runtime::CapRead, .handler = handler}, "tools: a row has no name"},
      {{.name = "read_file", .capability = runtime::CapRead, .handler = nullptr},
       "tools: \"read_file\" has no handler"},
      {{.name = "no_such_tool", .capability = runtime::CapRead, .handler = handler},
       "tools: \"no_such_tool\": specs/no_such_tool.description.txt is missing or empty"},
  };
  for (const auto& [row, want] : rows) EXPECT_EQ(CheckToolTexts({row}).Message(), want);

  const std::string schema = R"({"type":"object","properties":{}})";
  const std::string schema_and_line_feed = schema + "\n";  // named: ToolTexts holds views
  const std::string at = "tools: \"t\": specs/t.schema.json";
  // An empty message stands for success. The other entries follow the order of the checks, and a
  // text is at fault in one respect only, so an earlier check cannot answer for a later one.
  const std::pair<ToolTexts, std::string> texts[] = {
      {{"Reads.", schema}, ""},
      {{"", schema}, "tools: \"t\": specs/t.description.txt is missing or empty"},
      {{"Reads.\n", schema}, "tools: \"t\": specs/t.description.txt has white space around its text"},
      {{"Reads \xff", schema}, "tools: \"t\": specs/t.description.txt is not valid UTF-8"},
      {{"Reads.", ""}, at + " is missing or empty"},
      {{"Reads.", "[1]"}, at + ": not a JSON object"},
      {{"Reads.", R"({"type":"object",})"}, at + ": json: invalid JSON at byte 18: unexpected character \"}\""},
      {{"Reads.", R"({"type": "object"})"}, at + ": not written compactly (it is sent to the model as it stands)"},
      {{"Reads.", schema_and_line_feed}, at + ": not written compactly (it is sent to the model as it stands)"},
  };
  for (const auto& [given, want] : texts) {
    SCOPED_TRACE(std::string(given.schema));
    // Calls the detail overload, which takes the texts as arguments, so "t" needs no files in
    // specs/.
    EXPECT_EQ(detail::CheckToolTexts("t", given).Message(), want);
  }
}

}  // namespace
}  // namespace velmar::tools
