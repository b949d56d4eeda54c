/*
 * Loads a JSON file in one pass over the raw text to measure nesting, then a parse, so that a
 * document refused for its depth never reaches the parser.
 */
#include "weftmap/json_file.h"

#include "base/files.h"
#include "base/json.h"
#include "base/json_decode.h"

namespace velmar::weftmap {

bool JsonNestedDeeperThan(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, whatever it is
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With max_depth 2, "[[[" returns true at the third bracket, while "[[]]" peaks at 2 and
      // passes.
      if (++depth > max_depth) return true;
    } else if (c == ']' || c == '}') {
      // Unbalanced brackets are not judged here; the parser rejects them.
      --depth;
    }
  }
  return false;
}

base::Result<base::OrderedJson> ReadJsonFile(const std::string& path) {
  std::string text = VELMAR_TRY(base::ReadFile(path));
  if (JsonNestedDeeperThan(text, kMaxJsonDepth)) return base::Error::New(path + ": JSON nested too deeply");
  std::string scratch;
  auto parsed = base::ParseOrderedJson(base::SubstituteInvalidText(text, scratch));
  if (!parsed.ok()) return base::Error::Wrap(path, parsed.error());
  return std::move(*parsed);
}

}  // namespace velmar::weftmap
