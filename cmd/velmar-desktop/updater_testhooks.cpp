// velmar-desktop-testhooks only: the updater's release base and key come
// from desktop-test.json in the program's own folder, and plain http to a
// loopback address is allowed, so tests can serve releases on 127.0.0.1.
// The shipping program is built from updater_settings.cpp instead.
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "desktop/setup.h"
#include "desktop/updater.h"

namespace velmar::desktop_gtk {

desktop::UpdaterConfig UpdaterSettings() {
  desktop::UpdaterConfig c = desktop::ShippingUpdaterConfig();
  c.allow_loopback_http = true;
  std::optional<std::string> exe = desktop::RunningExecutable();
  if (!exe) return c;
  std::ifstream in(exe->substr(0, exe->find_last_of('/')) + "/desktop-test.json");
  std::stringstream text;
  text << in.rdbuf();
  base::Result<base::Json> j = base::ParseJson(text.str());
  if (!j.ok() || !j->is_object()) return c;
  if (auto it = j->find("release_base"); it != j->end() && it->is_string()) c.release_base = it->get<std::string>();
  if (auto it = j->find("pubkey"); it != j->end() && it->is_string()) c.pubkey = it->get<std::string>();
  if (auto it = j->find("max_bytes"); it != j->end() && it->is_number_unsigned()) c.max_bytes = it->get<uint64_t>();
  return c;
}

}  // namespace velmar::desktop_gtk
