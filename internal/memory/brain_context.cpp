/*
 * Builds the block of remembered pages that is put before an agent's prompt. The user's input is
 * reduced to a few search words, the workspace's pages are read once from the store, and pages
 * owned by other agents are dropped. From the rest come five lists: pages ranked by the words, and
 * recent decisions, ongoing work, people and open questions. The lists are written in a fixed
 * order with a shared set of slugs, so a page appears once, in the first section that has it. They
 * hold pointers into the vector read from the store, which must outlive them.
 */
#include "memory/brain_context.h"

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_set>
#include <vector>

#include "base/utf8.h"
#include "memory/prompt_text.h"
#include "store/brain_page_store.h"

namespace velmar::memory {

using store::BrainPage;

namespace {

constexpr size_t kMaxBrainQueryWords = 4;

// Compared with words already lower-cased and trimmed, so an entry with a capital or punctuation
// would never match.
constexpr std::array<std::string_view, 18> kBrainStopwords = {
    "and",  "for",  "the",  "from", "with", "that", "this",   "about",  "우리",
    "한번", "해줘", "그럼", "이번", "지금", "진행", "그러면", "그리고", "해볼래",
};

constexpr std::array<std::string_view, 6> kOpenQuestionMarkers = {"미해결",  "질문", "blocked",
                                                                  "blocker", "todo", "pending"};

constexpr std::string_view kBrainContextIntro =
    "Relevant long-term Velmar memory. Treat as recalled context, not a new user request. Prefer recent explicit "
    "decisions over stale notes.";

bool IsBrainStopword(std::string_view word) {
  return std::find(kBrainStopwords.begin(), kBrainStopwords.end(), word) != kBrainStopwords.end();
}

// word without the characters at both ends that are neither letters nor digits.
std::string_view TrimToLettersAndDigits(std::string_view word) {
  size_t start = 0;
  while (start < word.size()) {
    const base::DecodedRune d = base::DecodeRune(word, start);
    if (detail::IsLetterOrDigitRune(d.rune)) break;
    start += d.size;
  }
  // Scans forward, because characters are decoded from their first byte, and remembers the end of
  // the last letter or digit. For "(foo-bar)!" start is 1 and end is 8, which keeps the inner
  // hyphen: "foo-bar". Without any letter or digit both equal the size and the result is empty.
  size_t end = start;
  for (size_t i = start; i < word.size();) {
    const base::DecodedRune d = base::DecodeRune(word, i);
    i += d.size;
    if (detail::IsLetterOrDigitRune(d.rune)) end = i;
  }
  return word.substr(start, end - start);
}

using PageList = std::vector<const BrainPage*>;

// A page's searchable fields, lower-cased once per call.
struct LoweredBrainPage {
  // Points to the caller's page and does not own it.
  const BrainPage* page;
  std::string title;
  std::string tags;  // joined by blanks
  std::string body;
  std::string timeline;
};

LoweredBrainPage LowerBrainPage(const BrainPage& p) {
  std::string tags;
  // The blank keeps a term from matching across two tags: "ab" and "cd" joined directly would
  // contain "bc".
  for (const std::string& tag : p.tags) {
    if (!tags.empty()) tags += ' ';
    tags += tag;
  }
  return {&p, detail::LowerText(p.title), detail::LowerText(tags), detail::LowerText(p.body),
          detail::LowerText(p.timeline)};
}

// A term counts once per field, however often it occurs there. One found in title and body gives
// 12 + 4 = 16; on a decision page with confidence 0.9 the total is 16 + 3 + 1 = 20.
int ScoreBrainHit(const LoweredBrainPage& lp, const std::vector<std::string_view>& terms) {
  int score = 0;
  for (std::string_view term : terms) {
    if (lp.title.find(term) != std::string::npos) score += 12;
    if (lp.tags.find(term) != std::string::npos) score += 9;
    if (lp.body.find(term) != std::string::npos) score += 4;
    if (lp.timeline.find(term) != std::string::npos) score += 2;
  }
  const BrainPage& page = *lp.page;
  // These points do not depend on the terms: a decision page scores at least 3 even when no term
  // matches.
  if (page.type == "decision") score += 3;
  if (page.type == "project" || page.type == "person") score += 2;
  if (page.confidence >= 0.8) score += 1;
  return score;
}

PageList RankBrainHits(const std::vector<LoweredBrainPage>& pages, const std::string& query, size_t limit) {
  const std::string lowered = detail::LowerText(query);
  // The terms are views into lowered, which has to live as long as they are used.
  const std::vector<std::string_view> terms = detail::SplitTextFields(lowered);
  PageList out;
  // Without terms there is nothing to rank, so the first pages are taken in the order given.
  if (terms.empty()) {
    for (size_t i = 0; i < pages.size() && i < limit; ++i) out.push_back(pages[i].page);
    return out;
  }
  struct Hit {
    const BrainPage* page;
    int score;
  };
  std::vector<Hit> hits;
  for (const LoweredBrainPage& lp : pages) {
    if (int score = ScoreBrainHit(lp, terms); score > 0) hits.push_back({lp.page, score});
  }
  // Equal scores go by the later update; a stable sort keeps the given order when that is equal
  // too.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.page->updated_at > b.page->updated_at;
  });
  for (size_t i = 0; i < hits.size() && i < limit; ++i) out.push_back(hits[i].page);
  return out;
}

// The pages that pass keep, most recently updated first (the store's order
// among equal times), at most n.
PageList SelectRecentBrainPages(const PageList& pages, size_t n, const std::function<bool(const BrainPage&)>& keep) {
  // Filtering comes before the cut, so n counts pages that passed and not pages looked at.
  PageList out;
  for (const BrainPage* p : pages) {
    if (keep(*p)) out.push_back(p);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const BrainPage* a, const BrainPage* b) { return a->updated_at > b->updated_at; });
  if (out.size() > n) out.resize(n);
  return out;
}

// The title, body and timeline joined by line breaks hold a marker; no
// marker holds a line break, so each field can be searched alone.
bool IsOpenQuestionPage(const LoweredBrainPage& lp) {
  for (std::string_view marker : kOpenQuestionMarkers) {
    if (lp.title.find(marker) != std::string::npos || lp.body.find(marker) != std::string::npos ||
        lp.timeline.find(marker) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The last n lines of the timeline that are not blank, trimmed, in their
// order, joined by one blank.
std::string LastTimelineLines(std::string_view timeline, size_t n) {
  std::string_view rest = base::TrimSpace(timeline);
  std::vector<std::string_view> lines;
  // Walks back from the end and stops as soon as n lines are found, so a long timeline is not
  // split in full. Blank lines do not count: "a\n\nb\nc" with n = 2 collects "c", then "b", and
  // the reversed loop below gives "b c".
  while (!rest.empty() && lines.size() < n) {
    size_t nl = rest.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
    line = base::TrimSpace(line);
    if (!line.empty()) lines.push_back(line);
  }
  std::string out;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!out.empty()) out += ' ';
    out += *it;
  }
  return out;
}

// Writes a head line such as "[decision] Title (slug=s, tags=a,b)", then a "truth" and a
// "timeline" line, each left out when its text is blank.
void WriteBrainPage(std::string& out, const BrainPage& p) {
  out += "[" + p.type + "] " + p.title + " (slug=" + p.slug;
  if (!p.tags.empty()) {
    out += ", tags=";
    for (size_t i = 0; i < p.tags.size(); ++i) out += (i ? "," : "") + p.tags[i];
  }
  if (!p.owner_agent_id.empty()) out += ", owner_agent_id=" + p.owner_agent_id;
  out += ")\n";
  if (std::string_view body = base::TrimSpace(p.body); !body.empty()) {
    out += "truth: " + detail::CutRunesWithEllipsis(body, kMaxBrainBodyChars) + "\n";
  }
  if (std::string excerpt = LastTimelineLines(p.timeline, 2); !excerpt.empty()) {
    out += "timeline: " + detail::CutRunesWithEllipsis(excerpt, kMaxBrainTimelineChars) + "\n";
  }
}

void WriteBrainSection(std::string& block, std::string_view tag, const PageList& pages, size_t max_pages,
                       std::unordered_set<std::string>& shown) {
  // A block that has reached the limit takes no further section, so one truncated section ends the
  // output of those after it.
  if (pages.empty() || block.size() >= kMaxBrainContextChars) return;
  std::string section = "\n<" + std::string(tag) + ">\n";
  size_t count = 0;
  for (const BrainPage* p : pages) {
    // A page shown earlier is skipped without counting. The lists are already cut to their
    // maximum, so nothing replaces it: of three decisions with one under "related", two are
    // written.
    if (!shown.insert(p->slug).second) continue;
    WriteBrainPage(section, *p);
    ++count;
    // Checked after the page is written, so the section can pass the limit by that page. size()
    // counts bytes, so Korean text, at three bytes a syllable, gets here with fewer characters.
    if (block.size() + section.size() >= kMaxBrainContextChars) {
      section += "\n[brain context truncated]\n";
      break;
    }
    if (count >= max_pages) break;
  }
  // The section is built apart from the block so that it can be dropped when all its pages were
  // shown before; no empty tags appear.
  if (count == 0) return;
  section += "</" + std::string(tag) + ">\n";
  block += section;
}

}  // namespace

// Takes the first distinct words that carry meaning, in input order: "Fix the login, login page!"
// gives "fix login page".
std::string BrainQueryFromInput(std::string_view input) {
  std::vector<std::string> taken;
  for (std::string_view field : detail::SplitTextFields(input)) {
    const std::string lowered = detail::LowerText(field);
    // Copied because the trimmed view points into lowered, which ends with this round of the loop.
    const std::string word(TrimToLettersAndDigits(lowered));
    // Counts characters, not bytes: a single Korean syllable has three bytes but is still too
    // short.
    if (base::RuneCount(word) < 2 || IsBrainStopword(word)) continue;
    if (std::find(taken.begin(), taken.end(), word) != taken.end()) continue;
    taken.push_back(word);
    if (taken.size() >= kMaxBrainQueryWords) break;
  }
  std::string query;
  for (const std::string& w : taken) query += (query.empty() ? "" : " ") + w;
  return query;
}

base::Result<std::string> RenderBrainContextForAgent(const base::Context& ctx, store::BrainPageStore* pages,
                                                     const std::string& workspace_id, const std::string& agent_id,
                                                     std::string_view input, int limit) {
  if (pages == nullptr || workspace_id.empty()) return std::string();
  // The sign is tested before the cast, as a negative limit would turn into a huge size_t.
  const size_t related_limit = static_cast<size_t>(limit > 0 ? limit : kDefaultBrainContextLimit);
  const std::string query = BrainQueryFromInput(input);

  store::BrainPageListOptions opts;
  opts.workspace_id = workspace_id;
  // The cap applies before the owner check below, so other agents' pages use up part of it.
  opts.limit = kMaxBrainPagesRead;
  const std::vector<BrainPage> listed = VELMAR_TRY(pages->List(ctx, opts));

  // Other agents' pages are never shown.
  PageList readable;
  std::vector<LoweredBrainPage> lowered;
  // Keeps the verdict by page address, so the selection below need not lower-case the texts again.
  std::unordered_set<const BrainPage*> open;
  for (const BrainPage& p : listed) {
    // Pages without an owner are open to all agents; with an empty agent_id they are the only ones
    // left.
    if (!p.owner_agent_id.empty() && (agent_id.empty() || p.owner_agent_id != agent_id)) continue;
    readable.push_back(&p);
    lowered.push_back(LowerBrainPage(p));
    if (IsOpenQuestionPage(lowered.back())) open.insert(&p);
  }

  PageList related;
  // An input of stopwords alone leaves the query empty. Related pages then stay empty too, instead
  // of falling back to the first pages as RankBrainHits would.
  if (!base::TrimSpace(query).empty()) related = RankBrainHits(lowered, query, related_limit);
  const PageList decisions =
      SelectRecentBrainPages(readable, 3, [](const BrainPage& p) { return p.type == "decision"; });
  const PageList in_progress = SelectRecentBrainPages(
      readable, 4, [](const BrainPage& p) { return p.type == "project" || p.type == "workflow" || p.type == "issue"; });
  const PageList preferences =
      SelectRecentBrainPages(readable, 2, [](const BrainPage& p) { return p.type == "person"; });
  // Open questions can be of any type, so this list may overlap the others; the shown set sorts
  // that out.
  const PageList open_questions =
      SelectRecentBrainPages(readable, 3, [&open](const BrainPage& p) { return open.count(&p) != 0; });
  if (related.empty() && decisions.empty() && in_progress.empty() && preferences.empty() && open_questions.empty()) {
    return std::string();
  }

  std::string block = "<brain-context>\n";
  block += kBrainContextIntro;
  block += "\n";
  std::unordered_set<std::string> shown;
  // The order of these calls is the priority, both for where a shared page appears and for which
  // sections still fit.
  WriteBrainSection(block, "related", related, related_limit, shown);
  WriteBrainSection(block, "decisions", decisions, 3, shown);
  WriteBrainSection(block, "in-progress", in_progress, 4, shown);
  WriteBrainSection(block, "user-preferences", preferences, 2, shown);
  WriteBrainSection(block, "open-questions", open_questions, 3, shown);
  block += "</brain-context>";
  // The checks in the sections let the last page run over the limit, so the finished text is cut
  // once more.
  return detail::CutRunesWithEllipsis(block, kMaxBrainContextChars);
}

}  // namespace velmar::memory
