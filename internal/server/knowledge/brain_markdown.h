// The brain Markdown mirror: one agent's brain pages rendered as a single
// editable document (<workspace>/.velmar/brain/agents/<id>/memory.md), and
// the parse of an edited document back into page sections. Each page is a
// "## title" heading, a "<!-- brain-page ... -->" metadata block, a
// "tags:" line and the "### Body" and "### Timeline" parts.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/brain_page_store.h"

namespace velmar::server::knowledge {

// Mirror documents (and their PUT bodies) are read up to this size.
inline constexpr size_t kBrainMirrorBodyLimit = 2 * 1024 * 1024;

// One page as an edited mirror document gives it.
struct BrainMarkdownSection {
  std::string slug;
  std::string type;
  std::string title;
  std::optional<std::vector<std::string>> tags;  // absent: the section had no tags line
  std::string body;
  std::string timeline;
  std::string source;
  std::string owner_agent_id;
  double confidence = 0;
};

// The document, pages in the order given; it ends with exactly one line
// break.
std::string RenderBrainMarkdown(std::string_view agent_id, const std::vector<store::BrainPage>& pages);

// The sections of a document that carry a slug, in document order. A
// heading counts as a page only when its next non-blank line opens the
// metadata block, so "## " lines inside a body stay part of it; a section
// whose metadata block is not closed or that has no "### Body" line is
// dropped (it changes no page).
std::vector<BrainMarkdownSection> ParseBrainMarkdown(std::string_view document);

// An agent id that may name the mirror's folder: one that may name an agent
// record (base::json_folder::IsSafeID: not empty, ".", "..", no "/", "\" or
// NUL, and short enough for a file name).
bool IsSafeMirrorAgentID(std::string_view id);

}  // namespace velmar::server::knowledge
