// Transcripts of audio and video for the corpus. No command reaches these
// operations, and the speech-to-text engine is not part of this program:
// a transcript already on disk is returned, anything else fails naming the
// missing engine.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "weftmap/analyze.h"

namespace velmar::weftmap {

inline constexpr std::string_view kTranscriptFallbackPrompt = "Use proper punctuation and paragraph breaks.";

// Starts with "http://", "https://" or "www.".
bool IsUrl(std::string_view text);

// The engine's initial prompt: the fallback without god nodes; else
// $WEFTMAP_WHISPER_PROMPT when set and not empty; else "Technical discussion
// about <first 5 of the first 10 labelled god nodes>. " + the fallback.
std::string BuildWhisperPrompt(const std::vector<GodNode>& god_nodes);

// The transcript file <folder>/<audio stem>.txt (folder default
// weftmap-out/transcripts). URLs are downloaded into <folder>/downloads
// first.
base::Result<std::string> Transcribe(const std::string& file_or_url, const std::string& folder = "",
                                     const std::optional<std::string>& prompt = std::nullopt, bool force = false);

// Each item in turn; a failure prints "  warning: could not transcribe
// <item>: <cause>" and the rest go on. The transcripts made, in order.
std::vector<std::string> TranscribeAll(const std::vector<std::string>& items, const std::string& folder = "",
                                       const std::optional<std::string>& prompt = std::nullopt);

}  // namespace velmar::weftmap
