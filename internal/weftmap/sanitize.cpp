/*
 * Cleans label text and escapes text for HTML.
 */
#include "weftmap/sanitize.h"

#include "base/utf8.h"

namespace velmar::weftmap {

std::string SanitizeLabel(std::string_view label) {
  const std::string valid = base::ToValidUTF8(label);
  std::string kept;
  kept.reserve(valid.size());
  for (char c : valid) {
    const auto byte = static_cast<unsigned char>(c);
    // Runs before the cut, so dropped control characters do not use up the length limit.
    if (byte < 0x20 || byte == 0x7f) continue;
    kept.push_back(c);
  }
  return base::TruncateRunes(kept, kMaxLabelChars);
}

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // The input is read once, so the ampersands of inserted entities are not escaped again.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace velmar::weftmap
