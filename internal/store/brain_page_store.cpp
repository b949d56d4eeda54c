/*
 * Stores and searches brain pages in the brain_pages table, turning each row into a BrainPage
 * through one shared scan. Reads and writes address a page by workspace and slug, and the WHERE
 * clause decides which states a call can touch: a zero deleted_at or archived_at means the mark is
 * not set. Tags are normalized and encoded as JSON text on the way in and decoded on the way out.
 * Field edits and timeline appends run as single statements that return the new row, while
 * unarchiving and restoring write first and then read the page back.
 */
#include "store/brain_page_store.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"
#include "store/encoding.h"

namespace velmar::store {

using base::Context;
using base::Error;

namespace {

// The order must match the targets of row.Scan in ScanBrainPage. SELECT and RETURNING both use
// this list, so a column added here needs a scan target at the same place.
constexpr const char* kBrainPageColumns =
    "id, workspace_id, slug, type, title, tags, body, timeline, source, owner_agent_id, confidence, created_at, "
    "updated_at, deleted_at, archived_at";
constexpr int kDefaultListLimit = 10;

// Full Unicode lower-casing; invalid bytes come out as U+FFFD.
std::string Lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result independent of the machine's settings; under Turkish rules,
  // for instance, "I" would become a dotless "ı" and slugs would differ.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Goes by the Unicode White_Space property, so a no-break space (U+00A0) or an ideographic space
// (U+3000) parts words too.
bool IsSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
using base::TrimSpace;


// Cuts at white space and drops empty pieces: "kafka  été" gives "kafka" and "été", as the second
// space finds no word to push.
std::vector<std::string> SplitWords(std::string_view s) {
  std::vector<std::string> out;
  std::string word;
  for (size_t pos = 0; pos < s.size();) {
    const base::DecodedRune r = base::DecodeRune(s, pos);
    if (IsSpace(r.rune)) {
      if (!word.empty()) out.push_back(std::move(word));
      // A moved-from string has unspecified content; clearing it makes it a proper empty word
      // again.
      word.clear();
    } else {
      word.append(s.substr(pos, r.size));
    }
    pos += r.size;
  }
  // The last word has no space after it to push it, so it is added here.
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// Lower-cases and trims before comparing, so {" Go ", "go", ""} becomes {"go"}. First occurrences
// keep their order. Create and Update both go through this, which keeps stored tags in one form.
std::vector<std::string> NormalizeTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& tag : tags) {
    std::string t(TrimSpace(Lower(tag)));
    // insert gives second == false for a tag already seen. It stores a copy, so t can still be
    // moved into the result afterwards.
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// The compact JSON array, with <, > and & escaped as the page format has them.
Result<std::string> EncodeTags(const std::vector<std::string>& normalized) {
  auto text = VELMAR_TRY_WRAP(MarshalStringList(normalized), "store: encode brain page tags");
  return base::EscapeHTMLInJSON(text);
}

// JSON null reads as no tags. Any other non-array, or a single item that is not a string, fails
// the whole decode instead of being skipped.
Result<std::vector<std::string>> DecodeTags(std::string_view text) {
  std::vector<std::string> out;
  auto parsed = VELMAR_TRY_WRAP(base::ParseJson(text), "store: decode brain page tags");
  if (parsed.is_null()) return out;
  if (!parsed.is_array()) return Error::New("store: decode brain page tags: not a JSON array");
  for (const base::Json& item : parsed) {
    if (!item.is_string()) return Error::New("store: decode brain page tags: not a JSON array of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<BrainPage> ScanBrainPage(const Row& row) {
  BrainPage p;
  std::string tags;
  // The columns hold 0 for "not set"; these locals take the raw numbers so that 0 can become an
  // absent optional below.
  int64_t deleted_at = 0;
  int64_t archived_at = 0;
  VELMAR_RETURN_IF_ERROR(row.Scan(&p.id, &p.workspace_id, &p.slug, &p.type, &p.title, &tags, &p.body, &p.timeline, &p.source,
                        &p.owner_agent_id, &p.confidence, &p.created_at, &p.updated_at, &deleted_at, &archived_at));
  // Empty text is not valid JSON, so an empty column is taken as no tags without parsing.
  if (!tags.empty()) p.tags = VELMAR_TRY(DecodeTags(tags));
  if (deleted_at > 0) p.deleted_at = deleted_at;
  if (archived_at > 0) p.archived_at = archived_at;
  return p;
}

}  // namespace

// Works on the lower-cased text rune by rune. In "  --Launch Plan!!  " the leading run adds
// nothing because the slug is still empty, the space gives one "-", and the "-" from "!!" is
// removed at the end, leaving "launch-plan".
std::string SlugifyBrainTitle(std::string_view title) {
  const std::string lower = Lower(title);
  std::string slug;
  for (size_t pos = 0; pos < lower.size();) {
    const base::DecodedRune r = base::DecodeRune(lower, pos);
    // An undecodable byte shows up as kRuneError with size 1 and is dropped. Only letters (L) and
    // decimal digits (Nd) stay, so "½" and combining marks act as separators.
    const bool keep = r.size > 0 && !(r.rune == base::kRuneError && r.size == 1) &&
                      (U_GET_GC_MASK(static_cast<UChar32>(r.rune)) & (U_GC_L_MASK | U_GC_ND_MASK)) != 0;
    if (keep) {
      // Copies the rune's whole byte sequence, so multi-byte letters stay intact.
      slug.append(lower, pos, r.size);
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
    // Moves on by at least one byte, so a size of 0 cannot stall the loop.
    pos += r.size == 0 ? 1 : r.size;
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug;
}

// Checks the workspace before the title, fills the defaults and inserts one row. The returned page
// is the object built here, not a row read back. A soft-deleted page still holds its slug, so
// reusing that slug in the workspace fails on the unique constraint.
Result<BrainPage> BrainPageStore::Create(const Context& ctx, const BrainPageCreateOptions& opts) {
  if (opts.workspace_id.empty()) return RequiredError("brain page", "workspace_id");
  if (opts.title.empty()) return RequiredError("brain page", "title");
  BrainPage p;
  p.workspace_id = opts.workspace_id;
  p.type = opts.type.empty() ? "project" : opts.type;
  p.slug = opts.slug;
  // A given slug is kept exactly as it is. Otherwise the title supplies it, and a title without
  // letters or digits, such as "🚀!!", falls through to an id.
  if (p.slug.empty()) p.slug = SlugifyBrainTitle(opts.title);
  if (p.slug.empty()) p.slug = NewID();
  p.title = opts.title;
  p.tags = NormalizeTags(opts.tags);
  const std::string tags = VELMAR_TRY(EncodeTags(p.tags));
  p.body = opts.body;
  p.timeline = opts.timeline;
  p.source = opts.source;
  p.owner_agent_id = opts.owner_agent_id;
  // Zero stands for "not given" here, so a confidence of 0 can be set through Update but not on
  // creation.
  p.confidence = opts.confidence == 0 ? 1.0 : opts.confidence;
  p.created_at = p.updated_at = base::NowUnixNanos();
  // A separate call, so a slug that fell back to an id differs from the page's own id.
  p.id = NewID();
  // deleted_at and archived_at are not listed and come from the table's defaults; the page is live
  // because they read as 0.
  VELMAR_TRY_WRAP(
      s_.Exec(ctx,
              "INSERT INTO brain_pages (id, workspace_id, slug, type, title, tags, body, timeline, source, "
              "owner_agent_id, confidence, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              p.id, p.workspace_id, p.slug, p.type, p.title, tags, p.body, p.timeline, p.source, p.owner_agent_id,
              p.confidence, p.created_at, p.updated_at),
      "store: create brain page");
  return p;
}

// The common query behind the three getters, which differ just in the two flags. Each flag left
// false adds a condition that hides pages with that mark.
Result<BrainPage> BrainPageStore::Read(const Context& ctx, const std::string& workspace_id, const std::string& slug,
                                       bool include_deleted, bool include_archived) {
  std::string sql = std::string("SELECT ") + kBrainPageColumns + " FROM brain_pages WHERE workspace_id = ? AND slug = ?";
  if (!include_deleted) sql += " AND deleted_at = 0";
  if (!include_archived) sql += " AND archived_at = 0";
  auto row = s_.QueryRow(ctx, sql, workspace_id, slug);
  // Must come before the general failure test; the other way round, an absent page would surface
  // as a wrapped query error and callers could not tell the two apart.
  if (base::Is(row.error(), kErrNoRows)) return Error::Of(kErrBrainPageNotFound);
  if (!row.ok()) return Error::Wrap("store: get brain page", row.error());
  return VELMAR_TRY_WRAP(ScanBrainPage(*row), "store: get brain page");
}

Result<BrainPage> BrainPageStore::Get(const Context& ctx, const std::string& workspace_id, const std::string& slug) {
  return Read(ctx, workspace_id, slug, false, false);
}

Result<BrainPage> BrainPageStore::GetIncludingArchived(const Context& ctx, const std::string& workspace_id,
                                                       const std::string& slug) {
  return Read(ctx, workspace_id, slug, false, true);
}

Result<BrainPage> BrainPageStore::GetIncludingDeleted(const Context& ctx, const std::string& workspace_id,
                                                      const std::string& slug) {
  return Read(ctx, workspace_id, slug, true, true);
}

Result<BrainPage> BrainPageStore::Update(const Context& ctx, const std::string& workspace_id,
                                         const std::string& slug, const BrainPageUpdateOptions& opts) {
  // Only the fields the call gives are written, in one statement: an edit
  // racing a timeline append or an edit of another field loses neither.
  std::string set = "updated_at = ?";
  // This value belongs to the first placeholder. Since updated_at is always in the SET list, a
  // call without fields is still valid SQL and just moves the time.
  std::vector<Param> params{Param(base::NowUnixNanos())};
  // Adds a column and its value together, which keeps placeholders and params in step. The column
  // name goes into the SQL text itself, so pass literals only; the value is bound.
  auto write = [&](const char* column, Param value) {
    set += fmt::format(", {} = ?", column);
    params.push_back(std::move(value));
  };
  if (opts.title) write("title", *opts.title);
  if (opts.type) write("type", *opts.type);
  // The stored list is replaced as a whole, and an encoding failure returns before the statement
  // runs.
  if (opts.tags) write("tags", VELMAR_TRY(EncodeTags(NormalizeTags(*opts.tags))));
  if (opts.body) write("body", *opts.body);
  if (opts.timeline) write("timeline", *opts.timeline);
  if (opts.source) write("source", *opts.source);
  if (opts.owner_agent_id) write("owner_agent_id", *opts.owner_agent_id);
  if (opts.confidence) write("confidence", *opts.confidence);
  // These two come last because WHERE follows SET. With body and confidence given, the parameters
  // are time, body, confidence, workspace, slug.
  params.emplace_back(workspace_id);
  params.emplace_back(slug);
  auto row = s_.QueryRowParams(ctx,
                               "UPDATE brain_pages SET " + set +
                                   " WHERE workspace_id = ? AND slug = ? AND deleted_at = 0 AND archived_at = 0 "
                                   "RETURNING " + kBrainPageColumns,
                               params);
  // RETURNING yields no row when the page is absent, archived or deleted, and the caller gets the
  // same error for the three.
  if (base::Is(row.error(), kErrNoRows)) return Error::Of(kErrBrainPageNotFound);
  if (!row.ok()) return Error::Wrap("store: update brain page", row.error());
  return VELMAR_TRY_WRAP(ScanBrainPage(*row), "store: update brain page");
}

// Trailing newlines of the stored timeline are removed before joining: "first\n\n" plus "  second
// \n" gives "first\nsecond", while an empty timeline becomes the entry alone. The trimmed entry is
// bound twice, once for each branch of the CASE.
Result<BrainPage> BrainPageStore::AppendTimeline(const Context& ctx, const std::string& workspace_id,
                                                 const std::string& slug, const std::string& entry) {
  const std::string trimmed(TrimSpace(entry));
  if (trimmed.empty()) return Error::Of(kErrInvalidInput, "store: brain page timeline entry required");
  // One statement, so concurrent appends to one page each keep their entry.
  auto row = s_.QueryRow(ctx,
                         std::string("UPDATE brain_pages SET timeline = CASE WHEN timeline = '' THEN ? "
                                     "ELSE rtrim(timeline, E'\\n') || E'\\n' || ? END, updated_at = ? "
                                     "WHERE workspace_id = ? AND slug = ? AND deleted_at = 0 AND archived_at = 0 "
                                     "RETURNING ") + kBrainPageColumns,
                         trimmed, trimmed, base::NowUnixNanos(), workspace_id, slug);
  if (base::Is(row.error(), kErrNoRows)) return Error::Of(kErrBrainPageNotFound);
  if (!row.ok()) return Error::Wrap("store: update brain page", row.error());
  return VELMAR_TRY_WRAP(ScanBrainPage(*row), "store: update brain page");
}

// Builds the query piece by piece; a condition with a placeholder must push its value at the same
// point, as values are matched by position.
Result<std::vector<BrainPage>> BrainPageStore::List(const Context& ctx, const BrainPageListOptions& opts) {
  if (opts.workspace_id.empty()) return RequiredError("brain page list", "workspace_id");
  std::string sql = std::string("SELECT ") + kBrainPageColumns + " FROM brain_pages WHERE workspace_id = ?";
  std::vector<Param> params{Param(opts.workspace_id)};
  if (!opts.include_deleted) sql += " AND deleted_at = 0";
  if (!opts.include_archived) sql += " AND archived_at = 0";
  if (!opts.type.empty()) {
    sql += " AND type = ?";
    params.emplace_back(opts.type);
  }
  if (!opts.owner_agent_id.empty()) {
    // Both forms have one placeholder, so one push serves either. Without an owner filter
    // include_global has no effect.
    sql += opts.include_global ? " AND (owner_agent_id = ? OR owner_agent_id = '')" : " AND owner_agent_id = ?";
    params.emplace_back(opts.owner_agent_id);
  }
  // The query is lower-cased to meet the lower(...) columns below.
  const std::vector<std::string> words = SplitWords(Lower(TrimSpace(opts.query)));
  if (!words.empty()) {
    // The parentheses matter: AND binds tighter than OR, so without them a word match would bypass
    // the workspace and state filters. Two words give eight LIKE terms and eight values.
    sql += " AND (";
    for (size_t i = 0; i < words.size(); ++i) {
      if (i) sql += " OR ";
      sql += "lower(title) LIKE ? OR lower(tags) LIKE ? OR lower(body) LIKE ? OR lower(timeline) LIKE ?";
      // A % or _ typed in the query keeps its LIKE meaning, so the word "%" matches every page the
      // other filters let through.
      const std::string pattern = "%" + words[i] + "%";
      for (int k = 0; k < 4; ++k) params.emplace_back(pattern);
    }
    sql += ")";
  }
  sql += " ORDER BY updated_at DESC LIMIT ?";
  params.emplace_back(opts.limit <= 0 ? kDefaultListLimit : opts.limit);
  auto rows = VELMAR_TRY_WRAP(s_.QueryParams(ctx, sql, params), "store: list brain pages");
  std::vector<BrainPage> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    // One row that cannot be decoded fails the whole list.
    auto page = VELMAR_TRY_WRAP(ScanBrainPage(row), "store: scan brain page");
    out.push_back(std::move(page));
  }
  return out;
}

// Requiring archived_at = 0 means a second call changes no row, keeps the first archive time and
// reports not found.
Error BrainPageStore::Archive(const Context& ctx, const std::string& workspace_id, const std::string& slug) {
  const int64_t now = base::NowUnixNanos();
  auto n = VELMAR_TRY_WRAP(
      s_.Exec(ctx,
              "UPDATE brain_pages SET archived_at = ?, updated_at = ? WHERE workspace_id = ? AND slug = ? "
              "AND deleted_at = 0 AND archived_at = 0",
              now, now, workspace_id, slug),
      "store: archive brain page");
  if (n == 0) return Error::Of(kErrBrainPageNotFound);
  return Error();
}

// Works on archived pages that are not deleted; a page carrying both marks must be restored first.
Result<BrainPage> BrainPageStore::Unarchive(const Context& ctx, const std::string& workspace_id,
                                            const std::string& slug) {
  auto n = VELMAR_TRY_WRAP(
      s_.Exec(ctx,
              "UPDATE brain_pages SET archived_at = 0, updated_at = ? WHERE workspace_id = ? AND slug = ? "
              "AND deleted_at = 0 AND archived_at <> 0",
              base::NowUnixNanos(), workspace_id, slug),
      "store: unarchive brain page");
  if (n == 0) return Error::Of(kErrBrainPageNotFound);
  return Get(ctx, workspace_id, slug);
}

// Does not look at archived_at, so an archived page can be deleted and keeps its archive mark for
// a later Restore.
Error BrainPageStore::Delete(const Context& ctx, const std::string& workspace_id, const std::string& slug) {
  const int64_t now = base::NowUnixNanos();
  auto n = VELMAR_TRY_WRAP(
      s_.Exec(ctx,
              "UPDATE brain_pages SET deleted_at = ?, updated_at = ? WHERE workspace_id = ? AND slug = ? "
              "AND deleted_at = 0",
              now, now, workspace_id, slug),
      "store: delete brain page");
  if (n == 0) return Error::Of(kErrBrainPageNotFound);
  return Error();
}

// Has no condition on deleted_at: a page that was not deleted also succeeds, with just updated_at
// moved.
Result<BrainPage> BrainPageStore::Restore(const Context& ctx, const std::string& workspace_id,
                                          const std::string& slug) {
  auto n = VELMAR_TRY_WRAP(
      s_.Exec(ctx, "UPDATE brain_pages SET deleted_at = 0, updated_at = ? WHERE workspace_id = ? AND slug = ?",
              base::NowUnixNanos(), workspace_id, slug),
      "store: restore brain page");
  if (n == 0) return Error::Of(kErrBrainPageNotFound);
  // The page may still be archived, and Get would then report it as not found.
  return GetIncludingArchived(ctx, workspace_id, slug);
}

}  // namespace velmar::store
