// Labels that reach a page or a terminal: control characters removed and the
// length bounded, so a hostile label can neither break a line nor grow a
// page without limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmar::weftmap {

inline constexpr size_t kMaxLabelChars = 256;

// U+0000..U+001F and U+007F removed, then cut to kMaxLabelChars characters
// (never inside one); invalid UTF-8 becomes U+FFFD first.
std::string SanitizeLabel(std::string_view label);

// & < > " ' as the entities &amp; &lt; &gt; &quot; &#x27;.
std::string EscapeHtml(std::string_view text);

}  // namespace velmar::weftmap
