/*
 * Chooses the starting prompt for a speech engine and finds the transcript that belongs to an
 * audio or video item. Transcribe downloads the item first if it is a URL, derives the transcript
 * path from the local file's stem, and succeeds only if that file already exists. TranscribeAll
 * runs it item by item and turns each error into a printed warning, so one failure does not end
 * the batch.
 */
#include "weftmap/transcribe.h"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/files.h"
#include "weftmap/console.h"
#include "weftmap/ingest.h"

namespace velmar::weftmap {

namespace {

namespace fs = std::filesystem;

constexpr size_t kPromptGodNodes = 10;
constexpr size_t kPromptLabels = 5;

}  // namespace

bool IsUrl(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://") || text.starts_with("www.");
}

std::string BuildWhisperPrompt(const std::vector<GodNode>& god_nodes) {
  if (god_nodes.empty()) return std::string(kTranscriptFallbackPrompt);
  // Read only when there are god nodes; an empty value counts as unset.
  if (const char* set = std::getenv("WEFTMAP_WHISPER_PROMPT"); set != nullptr && *set != '\0') return set;
  std::vector<std::string> labels;
  for (size_t i = 0; i < god_nodes.size() && i < kPromptGodNodes; ++i) {
    // Unlabelled nodes still use up one of the ten places: if eight of the first ten have no
    // label, the prompt names two, whatever follows.
    if (!god_nodes[i].label.empty()) labels.push_back(god_nodes[i].label);
  }
  if (labels.empty()) return std::string(kTranscriptFallbackPrompt);
  std::string joined;
  for (size_t i = 0; i < labels.size() && i < kPromptLabels; ++i) {
    if (i > 0) joined += ", ";
    joined += labels[i];
  }
  return fmt::format("Technical discussion about {}. {}", joined, kTranscriptFallbackPrompt);
}

base::Result<std::string> Transcribe(const std::string& file_or_url, const std::string& folder,
                                     const std::optional<std::string>& prompt, bool force) {
  (void)prompt;
  const std::string out_dir = folder.empty() ? "weftmap-out/transcripts" : folder;
  VELMAR_RETURN_IF_ERROR(base::MkdirAll(out_dir, 0755));
  std::string audio = file_or_url;
  if (IsUrl(file_or_url)) {
    // The download has to come first, because the transcript is named after the file it yields,
    // not after the URL.
    audio = VELMAR_TRY(DownloadAudio(file_or_url, (fs::path(out_dir) / "downloads").string()));
  }
  const std::string transcript = (fs::path(out_dir) / (fs::path(audio).stem().string() + ".txt")).string();
  std::error_code ec;
  // The error code overload keeps a failed check from throwing; it then counts as not found. With
  // force set, an existing transcript is passed over and the call ends in the error below.
  if (fs::exists(transcript, ec) && !force) return transcript;
  return base::Error::New(
      "transcription needs a speech-to-text engine for Whisper models, which velmar-weftmap does not include");
}

std::vector<std::string> TranscribeAll(const std::vector<std::string>& items, const std::string& folder,
                                       const std::optional<std::string>& prompt) {
  std::vector<std::string> done;
  for (const std::string& item : items) {
    base::Result<std::string> t = Transcribe(item, folder, prompt);
    if (t.ok()) {
      done.push_back(*t);
    } else {
      PrintLine(fmt::format("  warning: could not transcribe {}: {}", item, t.error().Message()));
    }
  }
  return done;
}

}  // namespace velmar::weftmap
