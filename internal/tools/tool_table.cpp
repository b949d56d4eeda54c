/*
 * Turns ToolRow declarations into tools the engine can run. MakeTool wraps a row in a RowTool,
 * whose Execute settles empty input, builds a ToolCall and passes it to the row's handler. A
 * handler reads its arguments by chaining calls on Fields() and ends with Decoded(), which labels
 * the first decoding error with the tool's name. The chain works on one InputFields owned by the
 * ToolCall, so decoded state lasts for a single execution.
 */
#include "tools/tool_table.h"

#include "tools/tool_input.h"
#include "tools/tool_texts.h"

namespace velmar::tools {

namespace {

std::string_view DecodeLabelText(DecodeLabel label) {
  switch (label) {
    case DecodeLabel::kParseInput: return "parse input";
    case DecodeLabel::kParse: return "parse";
    case DecodeLabel::kInvalidInput: break;
  }
  return "invalid input";
}

// The one adapter from a row to the engine's Tool. The texts are looked up
// once; a row without texts declares empty ones (CheckToolTexts, run at
// start, refuses that).
class RowTool : public runtime::Tool {
 public:
  explicit RowTool(ToolRow row) : row_(std::move(row)), texts_(FindToolTexts(row_.SpecName())) {}

  runtime::ToolSpec Spec() const override {
    return runtime::ToolSpec{row_.name, std::string(texts_.description), std::string(texts_.schema)};
  }

  std::optional<runtime::Capability> Capability() const override { return row_.capability.value; }

  base::Result<std::string> Execute(const base::Context& ctx, const std::string& input) override {
    // Two settings answer an empty input here, before the handler runs: one with the tool's name
    // in the message, the other with the fixed path error. The rest go on to the handler.
    if (input.empty()) {
      switch (row_.empty_input) {
        case EmptyInput::kEmptyInputError: return base::Error::New(row_.name + ": empty input");
        case EmptyInput::kPathRequired: return base::Error::Of(kErrPathRequired);
        case EmptyInput::kDecoded:
        case EmptyInput::kEmptyObject:
        case EmptyInput::kNeverRead: break;  // the decoding sees to these
      }
    }
    ToolCall call(ctx, input, row_);
    return row_.handler(call);
  }

 private:
  // Must stay declared before texts_: members are initialised in declaration order, and the text
  // lookup reads row_ after the constructor argument has been moved into it.
  const ToolRow row_;
  const ToolTexts texts_;
};

}  // namespace

// Like the setters below, it can be called only on a temporary and returns the decoder by value to
// carry the chain on. The result or error lands in the InputFields of the ToolCall, so a decoder
// must not outlive its call.
FieldDecoder FieldDecoder::String(const char* key, std::string* out) && {
  fields_->String(key, out);
  return *this;
}

FieldDecoder FieldDecoder::Int(const char* key, int64_t* out) && {
  fields_->Int(key, out);
  return *this;
}

FieldDecoder FieldDecoder::Double(const char* key, double* out) && {
  fields_->Double(key, out);
  return *this;
}

FieldDecoder FieldDecoder::OptionalString(const char* key, std::optional<std::string>* out) && {
  fields_->OptionalString(key, out);
  return *this;
}

FieldDecoder FieldDecoder::StringMap(const char* key, std::vector<std::pair<std::string, std::string>>* out) && {
  fields_->StringMap(key, out);
  return *this;
}

FieldDecoder FieldDecoder::Bool(const char* key, bool* out) && {
  fields_->Bool(key, out);
  return *this;
}

FieldDecoder FieldDecoder::OptionalBool(const char* key, std::optional<bool>* out) && {
  fields_->OptionalBool(key, out);
  return *this;
}

FieldDecoder FieldDecoder::Number(const char* key, double* out) && {
  fields_->Number(key, out);
  return *this;
}

FieldDecoder FieldDecoder::OptionalNumber(const char* key, std::optional<double>* out) && {
  fields_->OptionalNumber(key, out);
  return *this;
}

FieldDecoder FieldDecoder::Strings(const char* key, std::vector<std::string>* out) && {
  fields_->Strings(key, out);
  return *this;
}

FieldDecoder FieldDecoder::OptionalStrings(const char* key, std::optional<std::vector<std::string>>* out) && {
  fields_->OptionalStrings(key, out);
  return *this;
}

// Belongs at the end of the chain, since error() knows just the fields read so far. A row
// tool_help labelled kInvalidInput puts "tool_help: invalid input" in front of the cause.
base::Error FieldDecoder::Decoded() const {
  const ToolRow& row = call_->row_;
  return base::Error::Wrap(row.name + ": " + std::string(DecodeLabelText(row.decode_label)), fields_->error());
}

ToolCall::ToolCall(const base::Context& ctx, const std::string& input, const ToolRow& row)
    : ctx_(ctx), input_(input), row_(row) {}

// Defined here because destroying the owned InputFields needs its complete type, which
// tool_input.h provides.
ToolCall::~ToolCall() = default;

FieldDecoder ToolCall::Fields() {
  // Parses on the first use; a later call continues on the same InputFields, including any error
  // it already holds.
  if (!fields_) {
    // An input that is not read, or an empty one that stands for no fields,
    // decodes as an empty object; anything else goes to the decoder as sent.
    const bool as_empty_object =
        row_.empty_input == EmptyInput::kNeverRead || (row_.empty_input == EmptyInput::kEmptyObject && input_.empty());
    fields_ = std::make_unique<detail::InputFields>(as_empty_object ? std::string_view("{}") : input_);
  }
  return FieldDecoder(fields_.get(), this);
}

std::shared_ptr<runtime::Tool> MakeTool(ToolRow row) { return std::make_shared<RowTool>(std::move(row)); }

std::vector<std::shared_ptr<runtime::Tool>> MakeTools(std::vector<ToolRow> rows) {
  std::vector<std::shared_ptr<runtime::Tool>> tools;
  tools.reserve(rows.size());
  for (ToolRow& row : rows) tools.push_back(MakeTool(std::move(row)));
  return tools;
}

// Takes the first row of that name and drops the others. The result is null when no row matches.
std::shared_ptr<runtime::Tool> MakeToolNamed(std::vector<ToolRow> rows, std::string_view name) {
  for (ToolRow& row : rows) {
    if (row.name == name) return MakeTool(std::move(row));
  }
  return nullptr;
}

}  // namespace velmar::tools
