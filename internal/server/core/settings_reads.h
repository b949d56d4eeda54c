// What the serve mode reads afresh at each call: the workspace id of the
// store calls and the switches of the settings file. Any thread.
#pragma once

#include <string>

namespace velmar::server {

// The configured workspace, else the resolved one, else the current folder.
std::string WorkspaceIDOf(const std::string& configured, const std::string& resolved);
// Read from the settings file at every call; false when the path is empty
// or the file fails to load.
bool AutoBrainExtractionEnabled(const std::string& settings_path);
bool AutoSelfImprovementEnabled(const std::string& settings_path);
// The settings' egress policy mode, "balanced" when the path is empty, the
// file fails to load or the mode is unknown.
std::string LoadEgressPolicyMode(const std::string& settings_path);

}  // namespace velmar::server
