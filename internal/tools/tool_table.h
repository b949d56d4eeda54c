// Tools as rows of a table. A family of tools (file_tools.h, search_tools.h,
// shell_tools.h, ...) builds a list of ToolRow: the tool's name, what it
// does for the permission policy, how its input is opened, and a handler
// that does only the tool's own work. MakeTool turns a row into the
// runtime::Tool the engine calls; its declaration (description and input
// schema) is read from the embedded files specs/<name>.description.txt and
// specs/<name>.schema.json (tool_texts.h).
//
// A row is fixed once built and the adapter holds nothing else, so calls of
// one tool may overlap; whatever a handler captures must allow that too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runtime/tool.h"

namespace velmar::tools {

namespace detail {
class InputFields;
}  // namespace detail

// How a tool answers a zero-length input, before its handler runs.
enum class EmptyInput {
  kDecoded,          // handed to the decoder, which refuses it (the usual rule)
  kEmptyInputError,  // "<name>: empty input"
  kPathRequired,     // the bare "file: path is required" (kErrPathRequired)
  kEmptyObject,      // counts as {}: for tools whose fields are all optional
  kNeverRead,        // the tool takes no input: its fields decode from {} whatever was sent
};

// How a decoding failure is worded: "<name>: <label>: <decoder message>".
enum class DecodeLabel {
  kInvalidInput,  // "<name>: invalid input: ..." (the usual label)
  kParseInput,    // "<name>: parse input: ..."
  kParse,         // "<name>: parse: ..."
};

// A row's capability. It has no default, so a row written without one does
// not compile.
struct RequiredCapability {
  RequiredCapability(runtime::Capability capability) : value(capability) {}  // NOLINT: rows write the bare enum
  runtime::Capability value;
};

class ToolCall;

// A field-by-field decoding of one call's input, ended by Decoded():
//   VELMAR_RETURN_IF_ERROR(call.Fields().String("path", &path).Bool("probe", &probe).Decoded());
// Decoded() answers the first failure already worded with the row's label,
// and the chain is [[nodiscard]], so a handler can neither word a decoding
// error itself nor drop one unchecked. Field rules: detail::InputFields.
class [[nodiscard]] FieldDecoder {
 public:
  FieldDecoder String(const char* key, std::string* out) &&;
  FieldDecoder Int(const char* key, int64_t* out) &&;
  FieldDecoder Double(const char* key, double* out) &&;
  FieldDecoder OptionalString(const char* key, std::optional<std::string>* out) &&;
  FieldDecoder Bool(const char* key, bool* out) &&;
  FieldDecoder OptionalBool(const char* key, std::optional<bool>* out) &&;
  FieldDecoder Number(const char* key, double* out) &&;
  FieldDecoder OptionalNumber(const char* key, std::optional<double>* out) &&;
  FieldDecoder Strings(const char* key, std::vector<std::string>* out) &&;
  FieldDecoder OptionalStrings(const char* key, std::optional<std::vector<std::string>>* out) &&;
  FieldDecoder StringMap(const char* key, std::vector<std::pair<std::string, std::string>>* out) &&;
  // No error when every field so far decoded.
  [[nodiscard]] base::Error Decoded() const;

 private:
  friend class ToolCall;
  FieldDecoder(detail::InputFields* fields, const ToolCall* call) : fields_(fields), call_(call) {}

  detail::InputFields* fields_;
  const ToolCall* call_;
};

struct ToolRow;

// One call of a row's tool, as its handler sees it. Lives for the call only.
class ToolCall {
 public:
  ToolCall(const base::Context& ctx, const std::string& input, const ToolRow& row);
  ~ToolCall();
  ToolCall(const ToolCall&) = delete;
  ToolCall& operator=(const ToolCall&) = delete;

  const base::Context& ctx() const { return ctx_; }
  // The raw input the model sent (possibly empty).
  const std::string& input() const { return input_; }
  // The input's fields; the input is parsed on the first call.
  FieldDecoder Fields();

 private:
  friend class FieldDecoder;

  const base::Context& ctx_;
  const std::string& input_;
  const ToolRow& row_;
  std::unique_ptr<detail::InputFields> fields_;
};

// The tool's own work: decodes its fields, checks them, does the work.
using ToolHandler = std::function<base::Result<std::string>(ToolCall& call)>;

struct ToolRow {
  std::string name;
  RequiredCapability capability;
  EmptyInput empty_input = EmptyInput::kDecoded;
  DecodeLabel decode_label = DecodeLabel::kInvalidInput;
  ToolHandler handler;
  // The name of the row's texts in specs/ when it is not the row's name: a
  // variant of a tool (the knowledge-aware write_file) declares itself with
  // texts of its own, specs/<spec_name>.description.txt and .schema.json.
  std::string spec_name{};

  const std::string& SpecName() const { return spec_name.empty() ? name : spec_name; }
};

// The row as a runtime::Tool: Spec() from the embedded texts, Capability()
// from the row, Execute() the common input rules and then the handler.
std::shared_ptr<runtime::Tool> MakeTool(ToolRow row);
// Every row as a tool, in order.
std::vector<std::shared_ptr<runtime::Tool>> MakeTools(std::vector<ToolRow> rows);
// The tool of the row named name, or null when no row has that name.
std::shared_ptr<runtime::Tool> MakeToolNamed(std::vector<ToolRow> rows, std::string_view name);

}  // namespace velmar::tools
