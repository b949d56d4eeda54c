/*
 * Edits a text file by loading it whole, building the new content in memory and writing it back in
 * one step at the end. Execute checks the arguments first, then loads the file, then takes either
 * the regex or the literal path; both leave the new text and a count for the shared write and
 * report. Each refusal returns before the write, so a failed match or a bad pattern leaves the
 * file as it was.
 */
#include "tools/edit_file_tool.h"

#include <algorithm>
#include <fmt/format.h>

#include "base/format.h"
#include "tools/file_access.h"
#include "tools/regex_replace.h"
#include "tools/tool_input.h"

namespace velmar::tools {

namespace {

constexpr std::string_view kEditFileDescription =
    "기존 텍스트 파일에서 부분 문자열이나 정규식 매치를 바꿉니다. "
    "기본은 글자 그대로 일치하는 literal 모드이고, regex:true 이면 RE2 정규식을 써서 공백이나 줄바꿈이 조금 달라도 맞출 수 있습니다. "
    "literal 모드에서 일치하는 곳이 둘 이상이면 replace_all:true 가 필요합니다. "
    "바이너리 파일과 10 MiB 를 넘는 파일은 거부합니다.";

constexpr std::string_view kEditFileInputSchema =
    R"({"type":"object","properties":{)"
    R"("path":{"type":"string","description":"Absolute or cwd-relative path to an existing text file."},)"
    R"("old_string":{"type":"string","description":"Text to replace (literal match by default; )"
    R"(regex:true 이면 RE2 패턴으로 해석). Must be non-empty."},)"
    R"("new_string":{"type":"string","description":"Replacement text. regex:true 일 때는 $1 또는 ${name} 으로 캡처 그룹을 참조할 수 있습니다."},)"
    R"("replace_all":{"type":"boolean","description":"If true, replace every occurrence. literal 모드에서 일치하는 곳이 여러 개일 때 필요합니다."},)"
    R"("regex":{"type":"boolean","description":"true 이면 old_string 을 RE2 정규식으로 읽습니다. 공백이나 줄바꿈 차이를 허용하는 매칭에 씁니다."}},)"
    R"("required":["path","old_string","new_string"]})";

// Counts line breaks plus one, so "a\n" has two lines and empty text has one. Only differences are
// reported, where the extra one cancels out.
int64_t LineCount(std::string_view text) { return static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1; }

// Matches do not overlap: "aa" is found once in "aaa" and twice in "aaaa". The needle must not be
// empty, or the search would stay at one position forever; Execute refuses that earlier.
size_t CountOccurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

// Steps through the text exactly as CountOccurrences does, so the count reported is the number
// replaced. Inserted text is not searched again: replacing "a" by "aa" ends.
std::string ReplaceLiteral(std::string_view text, std::string_view old_string, std::string_view new_string,
                           bool all) {
  std::string out;
  size_t last = 0;
  for (size_t pos = text.find(old_string); pos != std::string_view::npos;
       pos = text.find(old_string, pos + old_string.size())) {
    out.append(text.substr(last, pos - last));
    out.append(new_string);
    last = pos + old_string.size();
    if (!all) break;
  }
  // Appends what follows the last replacement, or the whole text if nothing matched.
  out.append(text.substr(last));
  return out;
}

}  // namespace

runtime::ToolSpec EditFileTool::Spec() const {
  return runtime::ToolSpec{"edit_file", std::string(kEditFileDescription), std::string(kEditFileInputSchema)};
}

std::optional<runtime::Capability> EditFileTool::Capability() const { return runtime::CapWrite; }

base::Result<std::string> EditFileTool::Execute(const base::Context&, const std::string& input) {
  // Empty input is answered as a missing path rather than as a JSON error.
  if (input.empty()) return base::Error::Of(kErrPathRequired);
  std::string path_arg, old_string, new_string;
  bool replace_all = false, regex = false;
  detail::InputFields fields(input);
  fields.String("path", &path_arg)
      .String("old_string", &old_string)
      .String("new_string", &new_string)
      .Bool("replace_all", &replace_all)
      .Bool("regex", &regex);
  if (fields.error()) return base::Error::Wrap("edit_file: parse input", fields.error());
  if (old_string.empty()) return base::Error::New("edit_file: old_string is required and must be non-empty");
  if (old_string == new_string) {
    return base::Error::New("edit_file: old_string and new_string are identical — nothing to do");
  }
  detail::EditableFile file = VELMAR_TRY(detail::LoadEditableText("edit_file", path_arg));

  std::string updated;
  size_t count = 0;
  if (regex) {
    RE2 re(old_string, detail::ToolRegexOptions());
    if (!re.ok()) {
      return base::Error::New(fmt::format("edit_file: invalid regex {}: {}", base::Quote(old_string), re.error()));
    }
    // All matches are collected even if one is to be replaced, because their number decides which
    // way the replacement goes.
    auto matches = detail::FindAllMatches(re, file.content);
    if (matches.empty()) {
      return base::Error::New(
          fmt::format("edit_file: regex {} matched 0 times in {}", base::Quote(old_string), file.path));
    }
    // With a single match, replacing all and replacing the first are the same, so that case needs
    // no cutting.
    if (replace_all || matches.size() == 1) {
      updated = detail::ReplaceAllMatches(re, file.content, new_string);
      count = matches.size();
    } else {
      // Only the first match; its replacement is expanded against the
      // matched text alone.
      auto [start, end] = matches.front();
      std::string_view matched = std::string_view(file.content).substr(start, end - start);
      updated = file.content.substr(0, start);
      updated += detail::ReplaceAllMatches(re, matched, new_string);
      updated.append(file.content, end, std::string::npos);
      count = 1;
    }
  } else {
    size_t occurrences = CountOccurrences(file.content, old_string);
    if (occurrences == 0) return base::Error::New(fmt::format("edit_file: old_string not found in {}", file.path));
    // Literal mode refuses an ambiguous text, while regex mode without replace_all edits the first
    // match. With three occurrences of "x", the literal call fails and the regex call reports one
    // replacement.
    if (occurrences > 1 && !replace_all) {
      return base::Error::New(fmt::format(
          "edit_file: old_string appears {} times in {} — pass replace_all:true to edit all, regex:true to use a "
          "pattern, or include more context to make it unique",
          occurrences, file.path));
    }
    updated = ReplaceLiteral(file.content, old_string, new_string, replace_all);
    // Without replace_all exactly one occurrence is left at this point, as none and several were
    // refused above.
    count = replace_all ? occurrences : 1;
  }

  if (base::Error err = detail::WriteInPlace(file.path, updated, file.mode)) {
    return base::Error::Wrap("edit_file: write", err);
  }
  // The line change carries a sign: turning "a" into "a\nb" shows +1, and an edit within one line
  // shows +0.
  return fmt::format("edited {} [{}]: replaced {} occurrence(s) ({:+d} lines)", file.path,
                     regex ? "regex" : "literal", count, LineCount(updated) - LineCount(file.content));
}

}  // namespace velmar::tools
