// The tray menu and the global shortcut as the shell decides them, without
// GTK: the menu's rows, what an item's id does, the tray icon (a PNG in a
// private folder, since an indicator takes its icon by name), and when a
// hidden window could never come back so that closing it must quit.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmar::desktop {

// One row of the tray menu; a separator has an empty id. The accelerator is
// GTK's accelerator text (shown only; it acts while the menu is open).
struct TrayMenuRow {
  std::string_view id;
  std::string_view text;
  std::string_view accelerator;
};
std::span<const TrayMenuRow> TrayMenuRows();

enum class MenuAction { kNothing, kNavigateAgents, kNavigateSettings, kQuitFlow };
// What activating the item with this id does.
MenuAction HandleMenuEvent(std::string_view id);

// An indicator has no tooltip: the tooltip text becomes its title.
inline constexpr std::string_view kTrayTitle = "벨마르 — AI 비즈니스 파트너";
inline constexpr std::string_view kTrayIndicatorId = "velmar-desktop";
inline constexpr std::string_view kTrayIconName = "velmar-tray";
inline constexpr int kTrayIconSize = 16;

inline constexpr std::string_view kShortcutAccelerator = "<Shift><Super>space";
inline constexpr std::string_view kShortcutUnavailable = "global shortcut Shift+Super+Space unavailable";
inline constexpr std::string_view kNoWayBack = "no tray and no global shortcut; closing the window quits";

// Closing only hides the window while something can show it again.
inline bool CloseQuits(bool tray_host_registered, bool shortcut_registered) {
  return !tray_host_registered && !shortcut_registered;
}

// The 16x16 icon, every pixel RGBA (90, 55, 180, 255), as PNG bytes.
std::string TrayIconPng();

// Writes the icon as <folder>/velmar-tray.png, the folder being
// <home>/.velmar/runtime/tray (0700, ours, no link); the folder's path.
base::Result<std::string> WriteTrayIcon(const std::string& home);

}  // namespace velmar::desktop
