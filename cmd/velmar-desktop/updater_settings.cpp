// The shipping program's updater settings: the build's key, release base
// and size cap, nothing read at run time.
#include "desktop/updater.h"

namespace velmar::desktop_gtk {

desktop::UpdaterConfig UpdaterSettings() { return desktop::ShippingUpdaterConfig(); }

}  // namespace velmar::desktop_gtk
