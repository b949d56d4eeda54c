// One copy of equal texts that many long-lived holders keep: the prompt of
// each of a thousand agents hired from one class is one string in memory,
// not a thousand. ShareText hands out the copy that is alive already, or
// makes one; the copy goes when its last holder lets go of it.
// Thread-safety: any thread may call ShareText and drop what it returned.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velmar::base {

std::shared_ptr<const std::string> ShareText(std::string_view text);

}  // namespace velmar::base
