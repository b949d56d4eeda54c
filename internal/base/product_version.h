// The product version, one for every program of a build (the daemon reports
// it, the desktop shell's application record carries it).
#pragma once

#include <string_view>

namespace velmar::base {

// The build's product version (VELMAR_PRODUCT_VERSION of the configure).
std::string_view ProductVersion();

}  // namespace velmar::base
