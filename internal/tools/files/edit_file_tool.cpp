// The work of `edit_file`; its row is in file_tools.cpp, its texts in specs/edit_file.*.

#include <algorithm>
#include <fmt/format.h>

#include "base/format.h"
#include "tools/files/file_access.h"
#include "tools/files/file_tools.h"
#include "tools/files/regex_replace.h"

namespace velmar::tools {

namespace {

// A final newline counts as opening one more line, so "c\n" gives 2 and empty text gives 1. The
// result line uses just the difference of two counts: going from "a\nb\nc\n" to "c\n" gives 2 - 4
// = -2.
int64_t LineCount(std::string_view text) { return static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1; }

// Hits don't overlap, because the search resumes after the whole needle: "aa" is found once in
// "aaa". The needle must not be empty, or pos would stop advancing and the loop would not end;
// RunEditFile rejects that case first.
size_t CountOccurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

// Steps through the text just as CountOccurrences does, so with all set the number of replacements
// equals the count reported to the caller. The new string goes in as it is; "$1" has no special
// meaning here.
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
  out.append(text.substr(last));
  return out;
}

}  // namespace

base::Result<std::string> detail::RunEditFile(ToolCall& call) {
  std::string path_arg, old_string, new_string;
  bool replace_all = false, regex = false;
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .String("path", &path_arg)
                             .String("old_string", &old_string)
                             .String("new_string", &new_string)
                             .Bool("replace_all", &replace_all)
                             .Bool("regex", &regex)
                             .Decoded());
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
    auto matches = detail::FindAllMatches(re, file.content);
    if (matches.empty()) {
      return base::Error::New(
          fmt::format("edit_file: regex {} matched 0 times in {}", base::Quote(old_string), file.path));
    }
    // Several matches without replace_all are no error in regex mode: the first one is edited. The
    // literal branch below refuses the same situation as ambiguous.
    if (replace_all || matches.size() == 1) {
      updated = detail::ReplaceAllMatches(re, file.content, new_string);
      count = matches.size();
    } else {
      // Only the first match; its replacement is expanded against the
      // matched text alone.
      auto [start, end] = matches.front();
      // With pattern a(\d) and replacement b$1, "a1 a2\n" first matches at [0, 2): the prefix is
      // empty, "a1" becomes "b1", and " a2\n" is appended unchanged.
      std::string_view matched = std::string_view(file.content).substr(start, end - start);
      updated = file.content.substr(0, start);
      updated += detail::ReplaceAllMatches(re, matched, new_string);
      updated.append(file.content, end, std::string::npos);
      count = 1;
    }
  } else {
    size_t occurrences = CountOccurrences(file.content, old_string);
    if (occurrences == 0) return base::Error::New(fmt::format("edit_file: old_string not found in {}", file.path));
    if (occurrences > 1 && !replace_all) {
      return base::Error::New(fmt::format(
          "edit_file: old_string appears {} times in {} — pass replace_all:true to edit all, regex:true to use a "
          "pattern, or include more context to make it unique",
          occurrences, file.path));
    }
    updated = ReplaceLiteral(file.content, old_string, new_string, replace_all);
    count = replace_all ? occurrences : 1;
  }

  // Every failed check has returned by now, so a refused edit leaves the file as it was. The mode
  // matters only if the file vanished after loading and has to be created again.
  VELMAR_RETURN_IF_ERROR_WRAP(detail::WriteInPlace(file.path, updated, file.mode), "edit_file: write");
  return fmt::format("edited {} [{}]: replaced {} occurrence(s) ({:+d} lines)", file.path,
                     regex ? "regex" : "literal", count, LineCount(updated) - LineCount(file.content));
}

}  // namespace velmar::tools
