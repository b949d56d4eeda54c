#include "base/product_version.h"

// The build gives the product version; a library built without it would
// report a version no release has, so it does not build.
#ifndef VELMAR_PRODUCT_VERSION
#error "VELMAR_PRODUCT_VERSION is not defined for velmar_base"
#endif

namespace velmar::base {

std::string_view ProductVersion() { return VELMAR_PRODUCT_VERSION; }

}  // namespace velmar::base
