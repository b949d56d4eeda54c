// The two update commands of the page: velmar_fetch_update asks the daemon
// whether an update may be fetched, reads the release feed and keeps what it
// offers in PendingUpdate; velmar_install_update downloads that archive into
// a private staging folder beside the install folder, checks its minisign
// signature, extracts it, swaps it in (the old tree kept as the one backup)
// and restarts. Every failure leaves the install folder as it was and
// removes the staging folder.
//
// Thread-safety: both commands run on the caller's (worker) thread and may
// run at once; PendingUpdate is the only state they share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/app_state.h"
#include "desktop/main_window.h"

namespace velmar::desktop {

inline constexpr std::string_view kUpdatePlatform = "linux";
inline constexpr std::string_view kUpdateArch = "x86_64";
inline constexpr std::string_view kUpdateTarget = "linux-x86_64";
inline constexpr uint64_t kDefaultUpdateMaxBytes = uint64_t{256} << 20;
inline constexpr size_t kMaxFeedBytes = size_t{1} << 20;

struct UpdaterConfig {
  std::string release_base;  // "https://host[:port]"
  std::string pubkey;        // base64 of the minisign public-key file
  uint64_t max_bytes = kDefaultUpdateMaxBytes;
  bool allow_loopback_http = false;  // tests only
  std::string product_version;
  // The folder that is replaced; empty: the folder of /proc/self/exe.
  std::string install_dir;
  // Bounds; tests shorten them.
  std::chrono::milliseconds preflight_phase{10000};
  std::chrono::seconds feed_timeout{30};
  std::chrono::seconds download_connect_timeout{30};
  std::chrono::seconds download_stall_time{30};
  long download_stall_bytes = 1024;
  // Tests take the fallback of a filesystem without RENAME_EXCHANGE.
  bool swap_without_exchange = false;
};

// The configuration the build settings give (key, release base, size cap).
UpdaterConfig ShippingUpdaterConfig();

// "/v1/update/latest?channel=...&platform=...&arch=...&current_version=..."
std::string PreflightPath(std::string_view channel, std::string_view version);
// The release endpoint with its placeholders filled.
std::string ReleaseEndpoint(std::string_view base, std::string_view channel, std::string_view version);

// SemVer 2.0 precedence: <0, 0, >0; nothing when either is not a version.
std::optional<int> CompareSemver(std::string_view a, std::string_view b);

// What a release's signed trusted comment binds it to: words separated by
// spaces, among them "version:<version>" and "file:<archive file name>"
// once each (others, such as minisign's "timestamp:...", are ignored).
struct SignedRelease {
  std::string version;
  std::string file;
};
// The error text names what is missing or repeated.
base::Result<SignedRelease> ParseReleaseComment(std::string_view trusted_comment);
// Empty when the signed release is the update the feed offered (the same
// version text and the download's file name) and newer than the running
// version; else why not.
std::string ReleaseBindingProblem(const SignedRelease& signed_release, const UpdateInfo& offered,
                                  std::string_view running_version);

// The daemon's error code of a refused preflight's body.
std::string PreflightErrorCode(std::string_view body);

// Result: the UpdateInfo JSON text or "null"; error: the code text.
NativeOutcome FetchUpdate(const UpdaterConfig& config, const DaemonRuntime& runtime, PendingUpdate& pending,
                          std::string_view channel);

// Sends one InstallEvent's JSON text to the page; a gone page is ignored.
using InstallEventSink = std::function<void(const std::string& event_json)>;
// Starts the new program (execv from the main thread); returns only on
// failure, with its reason. Tests return success instead of exec'ing.
using RestartFn = std::function<base::Error(const std::string& new_executable)>;

// On success the restart has been called and succeeded (with execv it never
// returns); the result is then "null".
NativeOutcome InstallUpdate(const UpdaterConfig& config, PendingUpdate& pending, const InstallEventSink& send,
                            const RestartFn& restart);

// What the bridge needs to run the two commands, registered once by the
// program after its setup; until then both answer "updater_unconfigured".
struct UpdateCommandEnv {
  UpdaterConfig config;
  const DaemonRuntime* runtime = nullptr;
  PendingUpdate* pending = nullptr;
  // Sends a message on the page's channel.
  std::function<void(long long channel, const std::string& message_json)> send;
  RestartFn restart;
};
void SetUpdateCommandEnv(UpdateCommandEnv env);
// Runs velmar_fetch_update or velmar_install_update from a checked call.
NativeOutcome RunUpdateCommand(const NativeCall& call);

}  // namespace velmar::desktop
