// The application record of velmar-desktop, fixed at build time: identity,
// version (shared with the daemon), build settings for the updater and the
// default window icon as raw RGBA. Constant; read from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace velmar::desktop {

inline constexpr int kIconSize = 32;
inline constexpr size_t kIconBytes = kIconSize * kIconSize * 4;

struct AppConfig {
  std::string_view product_name;
  std::string_view version;
  std::string_view description;
  std::string_view package_name;
  std::string_view identifier;
  std::string_view authors;
  std::string_view updater_pubkey;     // empty: updates cannot be verified
  std::string_view release_base_url;   // empty: none configured
  std::string_view resource_dir_name;  // beside the executable
  std::string_view dev_daemon_path;    // empty unless the build offers it
  const std::array<uint8_t, kIconBytes>& icon_rgba;
};

const AppConfig& Config();

}  // namespace velmar::desktop
