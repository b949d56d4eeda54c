/*
 * Serves the HTTP routes that list, create, change, archive and delete pages of the brain store,
 * plus a Markdown copy of an agent's pages kept on disk. Each handler first resolves the tenant's
 * workspace, then checks path values and decodes a body where it has one, and after that calls the
 * store and writes the reply. The helpers that return an optional or an error together with a
 * response writer have already answered the request when they fail, so the caller must return
 * without writing more. Handlers use the store without a null check and depend on the needs column
 * of the route table for it.
 */
#include "server/knowledge/brain_routes.h"

#include <array>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"
#include "runtime/tenant.h"
#include "server/core/http_replies.h"
#include "server/core/json_body_fields.h"
#include "server/knowledge/brain_markdown.h"

namespace velmar::server::knowledge {

namespace {

// The text a client gets with the 503 when the daemon runs without a brain store.
constexpr std::string_view kBrainStoreUnavailable = "brain memory store unavailable";
// 1 << 20 is 1,048,576 bytes, so 1 MiB. The Markdown import has its own, larger limit in the route
// table.
constexpr size_t kBrainBodyLimit = 1 << 20;
constexpr int kBrainListDefaultLimit = 50;
// The largest limit accepted, not a clamp: a request for 201 gets the default of 50, not 200.
constexpr int kBrainListMaxLimit = 200;
// Bounds how many pages one rendered mirror holds; the caller of that route has no parameter to
// change it.
constexpr int kBrainMirrorPageLimit = 200;

// The workspace id of every store call, or the reply already written.
std::optional<std::string> BrainTenantWorkspace(const KnowledgeServices& deps, httpserver::ResponseWriter& rw) {
  base::Result<runtime::TenantContext> tenant = runtime::ResolveTenant(deps.workspace, deps.home_dir);
  if (!tenant.ok()) {
    WriteError(rw, 500, tenant.error().Message());
    return std::nullopt;
  }
  return tenant->workspace;
}

void WriteBrainPage(httpserver::ResponseWriter& rw, const store::BrainPage& page) {
  WriteJSONText(rw, BrainPageResponseJSON(page));
}

// The trimmed {slug}, or the 400 already written.
std::optional<std::string> BrainSlug(const httpserver::Request& req, httpserver::ResponseWriter& rw) {
  std::string slug(base::TrimSpace(req.PathValue("slug")));
  if (slug.empty()) {
    WriteError(rw, 400, "slug required");
    return std::nullopt;
  }
  return slug;
}

// The fields of a create or update request; every one absent when the key
// is missing or null.
struct BrainPageRequestFields {
  std::optional<std::string> slug, type, title, body, timeline, source, owner_agent_id;
  std::optional<std::vector<std::string>> tags;
  std::optional<double> confidence;
};

// Decodes into optionals so that the handlers can tell a field that was not sent from one sent
// empty. The list of keys given to Decode is also the list of keys allowed: without with_slug a
// "slug" key is refused as an unknown field, because a change takes the slug from the path and
// cannot rename a page.
base::Result<BrainPageRequestFields> DecodeBrainPageRequest(const httpserver::Request& req, bool with_slug) {
  base::Result<JsonBodyFields> body =
      with_slug ? JsonBodyFields::Decode(req, {"slug", "type", "title", "tags", "body", "timeline", "source",
                                               "owner_agent_id", "confidence"})
                : JsonBodyFields::Decode(
                      req, {"type", "title", "tags", "body", "timeline", "source", "owner_agent_id", "confidence"});
  if (!body.ok()) return body.error();
  BrainPageRequestFields f;
  // Asked for only when the key was in the allowed list above; the two conditions have to stay in
  // step.
  if (with_slug) VELMAR_RETURN_IF_ERROR(body->Text("slug", &f.slug));
  VELMAR_RETURN_IF_ERROR(body->Text("type", &f.type));
  VELMAR_RETURN_IF_ERROR(body->Text("title", &f.title));
  VELMAR_RETURN_IF_ERROR(body->TextList("tags", &f.tags));
  VELMAR_RETURN_IF_ERROR(body->Text("body", &f.body));
  VELMAR_RETURN_IF_ERROR(body->Text("timeline", &f.timeline));
  VELMAR_RETURN_IF_ERROR(body->Text("source", &f.source));
  VELMAR_RETURN_IF_ERROR(body->Text("owner_agent_id", &f.owner_agent_id));
  VELMAR_RETURN_IF_ERROR(body->Number("confidence", &f.confidence));
  return f;
}

// Creates a page, or overwrites the page that already has the slug. A new page answers 201, an
// overwrite 200. Title, slug and type are trimmed, while the body is only tested for being blank
// and is stored with its outer spaces.
void HandleCreateBrainPage(KnowledgeServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  std::optional<std::string> ws = BrainTenantWorkspace(deps, rw);
  if (!ws) return;
  base::Result<BrainPageRequestFields> f = DecodeBrainPageRequest(req, true);
  if (!f.ok()) return WriteError(rw, 400, "decode: " + f.error().Message());
  const std::string title(base::TrimSpace(f->title.value_or("")));
  const std::string body = f->body.value_or("");
  if (title.empty() || base::TrimSpace(body).empty()) return WriteError(rw, 400, "title and body required");
  const std::string slug(base::TrimSpace(f->slug.value_or("")));
  const std::string type(base::TrimSpace(f->type.value_or("")));
  const std::string timeline = f->timeline.value_or("");
  const std::string source = f->source.value_or("");
  const double confidence = f->confidence.value_or(0);

  // A blank slug cannot name an existing page, so the lookup is skipped and the empty slug goes on
  // to Create.
  if (!slug.empty()) {
    // Archived pages are included so that a slug held by one takes the overwrite path and fails
    // there, instead of reaching Create as if the slug were unused.
    base::Result<store::BrainPage> existing = deps.brain_store->GetIncludingArchived(req.Context(), *ws, slug);
    if (!existing.ok() && !existing.error().Is(store::kErrBrainPageNotFound)) {
      return WriteError(rw, 500, "brain page lookup: " + existing.error().Message());
    }
    if (existing.ok()) {
      store::BrainPageUpdateOptions up;
      up.title = title;
      // An unset option leaves the stored value alone, so a blank type keeps the page's type. Tags
      // differ: an empty list that was sent is set and clears them, and only a missing or null
      // list keeps them.
      if (!type.empty()) up.type = type;
      if (f->tags) up.tags = *f->tags;
      up.body = body;
      // Here an empty string means keep, so an overwrite cannot clear the timeline or the source;
      // the PATCH route passes an empty string on to the store.
      up.timeline = timeline.empty() ? existing->timeline : timeline;
      up.source = source.empty() ? existing->source : source;
      // Unlike the fields around it the owner is always set: a request without owner_agent_id
      // turns the page into one without an owner.
      up.owner_agent_id = f->owner_agent_id.value_or("");
      // A missing confidence was read as 0 above, so 0 and negative values keep the stored one.
      // With 0.5 stored, a request without the field leaves 0.5, and one with 0.8 sets 0.8.
      up.confidence = confidence > 0 ? confidence : existing->confidence;
      base::Result<store::BrainPage> changed = deps.brain_store->Update(req.Context(), *ws, slug, up);
      if (!changed.ok()) {
        // An archived page is not live: the store does not find it, and the
        // overwrite answers that as its own failure, not as a missing page.
        if (changed.error().Is(store::kErrBrainPageNotFound)) {
          return WriteError(rw, 500, "brain page update: " + changed.error().Message());
        }
        return WriteStoreError(rw, changed.error(), "brain page update: ");
      }
      return WriteBrainPage(rw, *changed);
    }
  }
  store::BrainPageCreateOptions opts;
  opts.workspace_id = *ws;
  opts.slug = slug;
  opts.type = type;
  opts.title = title;
  opts.tags = f->tags.value_or(std::vector<std::string>{});
  opts.body = body;
  opts.timeline = timeline;
  opts.source = source;
  opts.owner_agent_id = f->owner_agent_id.value_or("");
  opts.confidence = confidence;
  base::Result<store::BrainPage> made = deps.brain_store->Create(req.Context(), opts);
  if (!made.ok()) return WriteStoreError(rw, made.error(), "brain page create: ");
  // The status has to go out before the body, or the reply would carry the default 200.
  rw.WriteHeader(201);
  WriteBrainPage(rw, *made);
}

// Archives or restores one page, chosen by the action in the body, and answers with the page as it
// stands afterwards. Nothing reaches the store unless confirm is the JSON value true.
void HandleArchiveBrainPage(KnowledgeServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  std::optional<std::string> ws = BrainTenantWorkspace(deps, rw);
  if (!ws) return;
  std::optional<std::string> slug = BrainSlug(req, rw);
  if (!slug) return;
  std::optional<std::string> action;
  std::optional<bool> confirm;
  // A body that does not parse confirms nothing.
  if (base::Result<JsonBodyFields> body = JsonBodyFields::Decode(req); body.ok()) {
    // A field of the wrong type is dropped as if it had not been sent, so {"confirm":"yes"} ends
    // in the 400 below and not in a decode error.
    if (body->Text("action", &action)) action.reset();
    if (body->Boolean("confirm", &confirm)) confirm.reset();
  }
  if (!confirm.value_or(false)) return WriteError(rw, 400, "confirm=true required");
  std::string verb(base::TrimSpace(action.value_or("")));
  // The action is matched without regard to case or outer spaces: " ARCHIVE " becomes "archive".
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(verb.begin(), verb.end(), verb.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (verb.empty()) verb = "archive";
  if (verb == "archive") {
    if (base::Error err = deps.brain_store->Archive(req.Context(), *ws, *slug)) {
      return WriteStoreError(rw, err, "brain page archive: ");
    }
    // Archive gives back only an error, so the page is read again for the reply. The plain Get
    // would answer not found, as the page has just been archived.
    base::Result<store::BrainPage> page = deps.brain_store->GetIncludingArchived(req.Context(), *ws, *slug);
    if (!page.ok()) return WriteStoreError(rw, page.error(), "brain page archive: ");
    return WriteBrainPage(rw, *page);
  }
  if (verb == "restore") {
    base::Result<store::BrainPage> page = deps.brain_store->Unarchive(req.Context(), *ws, *slug);
    if (!page.ok()) return WriteStoreError(rw, page.error(), "brain page restore: ");
    return WriteBrainPage(rw, *page);
  }
  WriteError(rw, 400, "action must be archive or restore");
}

// Makes the managed folders below the workspace one by one; a link in
// place of any of them is refused, so the mirror never lands outside.
base::Error MakeBrainMirrorFolders(std::string_view workspace, std::string_view agent_id) {
  // Only the workspace path itself is made with its parents and without the link check; the
  // folders below it get one step each. For agent a1 dir grows from the workspace to .velmar, then
  // brain, agents and a1.
  VELMAR_RETURN_IF_ERROR(base::MkdirAll(std::string(workspace), base::kPrivateDirMode));
  std::string dir(workspace);
  for (std::string_view part :
       {std::string_view(".velmar"), std::string_view("brain"), std::string_view("agents"), agent_id}) {
    dir = runtime::JoinPath({dir, part});
    // An existing entry is no failure yet, since mkdir reports EEXIST for a folder, a file and a
    // link alike. The checks below tell them apart.
    if (::mkdir(dir.c_str(), base::kPrivateDirMode) != 0 && errno != EEXIST) {
      return base::ErrnoError("mkdir", dir, errno);
    }
    struct stat st {};
    // lstat looks at the entry itself. stat would follow a link and report the folder behind it,
    // and the link test would never match.
    if (::lstat(dir.c_str(), &st) != 0) return base::ErrnoError("lstat", dir, errno);
    if (S_ISLNK(st.st_mode)) return base::Error::New("open " + dir + ": refusing to follow a symbolic link");
    if (!S_ISDIR(st.st_mode)) return base::Error::New("mkdir " + dir + ": not a directory");
  }
  return base::Error();
}

// Puts text in the mirror file, creating its folders first. On failure the 500 is already written,
// and the returned error only tells the caller to stop. The path must lie in the folder made for
// the same agent_id, as BrainMirrorPath builds it.
base::Error WriteBrainMirror(std::string_view workspace, std::string_view agent_id, const std::string& path,
                             std::string_view text, httpserver::ResponseWriter& rw) {
  if (base::Error err = MakeBrainMirrorFolders(workspace, agent_id)) {
    WriteError(rw, 500, "brain mirror mkdir: " + err.Message());
    return err;
  }
  if (base::Error err = base::WriteFileAtomic(path, text, base::kPrivateFileMode)) {
    WriteError(rw, 500, "brain mirror write: " + err.Message());
    return err;
  }
  return base::Error();
}

// The trimmed {id} when it may name the mirror's folder, or the 400 written.
std::optional<std::string> MirrorAgentID(const httpserver::Request& req, httpserver::ResponseWriter& rw) {
  std::string id(base::TrimSpace(req.PathValue("id")));
  if (id.empty()) {
    WriteError(rw, 400, "agent id required");
    return std::nullopt;
  }
  // The id becomes one folder name in the mirror path, so names such as ".." or "a/b" are refused
  // before any path is built.
  if (!IsSafeMirrorAgentID(id)) {
    WriteError(rw, 400, "invalid agent id");
    return std::nullopt;
  }
  return id;
}

// Renders the agent's pages from the store, writes them to the mirror file and answers with the
// path and the same text. Although it is a GET it replaces the file, so edits made on disk but not
// imported through the PUT route are lost.
void HandleGetAgentBrainMarkdown(KnowledgeServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  std::optional<std::string> ws = BrainTenantWorkspace(deps, rw);
  if (!ws) return;
  std::optional<std::string> id = MirrorAgentID(req, rw);
  if (!id) return;
  store::BrainPageListOptions opts;
  opts.workspace_id = *ws;
  opts.owner_agent_id = *id;
  // Pages without an owner are part of every agent's mirror, next to the agent's own.
  opts.include_global = true;
  opts.limit = kBrainMirrorPageLimit;
  base::Result<std::vector<store::BrainPage>> pages = deps.brain_store->List(req.Context(), opts);
  if (!pages.ok()) return WriteStoreError(rw, pages.error(), "brain pages: ");
  const std::string document = RenderBrainMarkdown(*id, *pages);
  const std::string path = BrainMirrorPath(*ws, *id);
  if (WriteBrainMirror(*ws, *id, path, document, rw)) return;
  base::OrderedJson out;
  out["path"] = path;
  out["body"] = document;
  WriteJSON(rw, out);
}

// Imports an edited mirror: each section updates the page named by its slug, then the document is
// written to the mirror file as it was sent, not rendered again from the store. Sections never
// create pages.
void HandlePutAgentBrainMarkdown(KnowledgeServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  std::optional<std::string> ws = BrainTenantWorkspace(deps, rw);
  if (!ws) return;
  std::optional<std::string> id = MirrorAgentID(req, rw);
  if (!id) return;
  std::string document;
  {
    base::Result<JsonBodyFields> body = JsonBodyFields::Decode(req, {"body"});
    // Either source of failure, a body that does not decode or a "body" of the wrong type, ends in
    // the same 400.
    base::Error err = body.ok() ? body->Text("body", &document) : body.error();
    if (err) return WriteError(rw, 400, "decode: " + err.Message());
  }
  int64_t imported = 0;
  for (const BrainMarkdownSection& s : ParseBrainMarkdown(document)) {
    store::BrainPageUpdateOptions up;
    up.title = s.title;
    up.body = s.body;
    up.timeline = s.timeline;
    up.source = s.source;
    up.owner_agent_id = s.owner_agent_id;
    // A section with no positive confidence is stored with 1.0, whatever the page had before.
    up.confidence = s.confidence > 0 ? s.confidence : 1.0;
    up.tags = s.tags;  // only with a tags line; the type is never changed here
    base::Result<store::BrainPage> changed = deps.brain_store->Update(req.Context(), *ws, s.slug, up);
    if (!changed.ok()) {
      // A section for an unknown page is skipped and not counted, so one stale slug does not stop
      // the import. Other failures return before the mirror file is written.
      if (changed.error().Is(store::kErrBrainPageNotFound)) continue;
      return WriteError(rw, 500, "brain page import: " + changed.error().Message());
    }
    ++imported;
  }
  const std::string path = BrainMirrorPath(*ws, *id);
  if (WriteBrainMirror(*ws, *id, path, document, rw)) return;
  base::OrderedJson out;
  out["path"] = path;
  out["body"] = document;
  // Left out when no page was updated, so clients must read a missing key as 0.
  if (imported != 0) out["imported_count"] = imported;
  WriteJSON(rw, out);
}

}  // namespace

// Tags come out as an array even when there are none. The optional archived_at is written last, so
// the keys before it keep their places whether the page is archived or not.
std::string BrainPageResponseJSON(const store::BrainPage& p) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("id").String(p.id);
  w.Key("workspace_id").String(p.workspace_id);
  w.Key("slug").String(p.slug);
  w.Key("type").String(p.type);
  w.Key("title").String(p.title);
  w.Key("tags").BeginArray();
  for (const std::string& t : p.tags) w.String(t);
  w.EndArray();
  w.Key("body").String(p.body);
  w.Key("timeline").String(p.timeline);
  w.Key("source").String(p.source);
  w.Key("owner_agent_id").String(p.owner_agent_id);
  w.Key("confidence").Double(p.confidence);
  w.Key("created_at").String(base::FormatRFC3339Nano(p.created_at, base::Zone::kLocal));
  w.Key("updated_at").String(base::FormatRFC3339Nano(p.updated_at, base::Zone::kLocal));
  if (p.archived_at) w.Key("archived_at").String(base::FormatRFC3339Nano(*p.archived_at, base::Zone::kLocal));
  w.EndObject();
  return w.Take();
}

// Must name the same folder chain that MakeBrainMirrorFolders creates; changing one without the
// other would leave the file without a folder.
std::string BrainMirrorPath(std::string_view workspace, std::string_view agent_id) {
  return runtime::JoinPath({workspace, ".velmar/brain/agents", agent_id, "memory.md"});
}

int ParseRouteListLimit(std::string_view text, int fallback, int max) {
  text = base::TrimSpace(text);
  // std::from_chars takes a minus sign but no plus sign, so one plus is removed here: " +20 " is
  // read as 20.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  int v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // The ptr test refuses trailing text such as "12x", and ec covers both text without digits and
  // numbers too large for int. The fallback is returned as given, without a check against max.
  if (text.empty() || ec != std::errc() || ptr != end || v < 1 || v > max) return fallback;
  return v;
}

namespace {

void HandleListBrainPages(KnowledgeServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  std::optional<std::string> ws = BrainTenantWorkspace(deps, rw);
  if (!ws) return;
  store::BrainPageListOptions opts;
  opts.workspace_id = *ws;
  opts.query = req.QueryValue("q");
  opts.type = req.QueryValue("type");
  opts.owner_agent_id = req.QueryValue("agent_id");
  // The two flags have opposite defaults and are compared exactly: pages without an owner are left
  // out only for "false", archived pages are included only for "true". "False" and "1" therefore
  // change nothing.
  opts.include_global = req.QueryValue("include_global") != "false";
  opts.include_archived = req.QueryValue("include_archived") == "true";
  opts.limit = ParseRouteListLimit(req.QueryValue("limit"), kBrainListDefaultLimit, kBrainListMaxLimit);
  base::Result<std::vector<store::BrainPage>> pages = deps.brain_store->List(req.Context(), opts);
  if (!pages.ok()) return WriteStoreError(rw, pages.error(), "brain pages: ");
  // Joins the finished page texts by hand, with a comma before each one but the first; no pages
  // gives "[]".
  std::string list = "[";
  for (size_t i = 0; i < pages->size(); ++i) {
    if (i) list += ',';
    list += BrainPageResponseJSON((*pages)[i]);
  }
  list += ']';
  WriteJSONText(rw, list);
}

void HandleGetBrainPage(KnowledgeServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  std::optional<std::string> ws = BrainTenantWorkspace(deps, rw);
  if (!ws) return;
  std::optional<std::string> slug = BrainSlug(req, rw);
  if (!slug) return;
  // An archived page is reported as not found unless the query asks for it with exactly "true".
  base::Result<store::BrainPage> page = req.QueryValue("include_archived") == "true"
                                            ? deps.brain_store->GetIncludingArchived(req.Context(), *ws, *slug)
                                            : deps.brain_store->Get(req.Context(), *ws, *slug);
  if (!page.ok()) return WriteStoreError(rw, page.error(), "brain page get: ");
  WriteBrainPage(rw, *page);
}

// Changes only the fields that were sent. The optionals pass straight to the store, so a missing
// or null field is left alone, while an empty string or an empty list is passed on as a new value.
void HandlePatchBrainPage(KnowledgeServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  std::optional<std::string> ws = BrainTenantWorkspace(deps, rw);
  if (!ws) return;
  std::optional<std::string> slug = BrainSlug(req, rw);
  if (!slug) return;
  base::Result<BrainPageRequestFields> f = DecodeBrainPageRequest(req, false);
  if (!f.ok()) return WriteError(rw, 400, "decode: " + f.error().Message());
  store::BrainPageUpdateOptions up;
  up.type = f->type;
  up.title = f->title;
  up.tags = f->tags;
  up.body = f->body;
  up.timeline = f->timeline;
  up.source = f->source;
  up.owner_agent_id = f->owner_agent_id;
  up.confidence = f->confidence;
  base::Result<store::BrainPage> changed = deps.brain_store->Update(req.Context(), *ws, *slug, up);
  if (!changed.ok()) return WriteStoreError(rw, changed.error(), "brain page update: ");
  WriteBrainPage(rw, *changed);
}

void HandleDeleteBrainPage(KnowledgeServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  std::optional<std::string> ws = BrainTenantWorkspace(deps, rw);
  if (!ws) return;
  std::optional<std::string> slug = BrainSlug(req, rw);
  if (!slug) return;
  if (base::Error err = deps.brain_store->Delete(req.Context(), *ws, *slug)) {
    return WriteStoreError(rw, err, "brain page delete: ");
  }
  // Success carries no body, as the 204 status demands.
  rw.WriteHeader(204);
}

}  // namespace

// The returned span points into the static table below, so it stays valid after the call.
std::span<const RouteRow<KnowledgeServices>> BrainRoutes() {
  // Shared by all rows: without a store the request is answered with the 503 text and the handler
  // is not run. A new row that touches brain_store needs it too.
  static constexpr std::array<Need, 2> kNeedsBrainStore = Needs(kBrainStore, kBrainStoreUnavailable);
  // Rows whose handler decodes a body set max_body_bytes; the GET and DELETE rows leave it at its
  // default.
  static constexpr RouteRow<KnowledgeServices> kRows[] = {
      {.method = "GET",
       .pattern = "/v1/brain-pages",
       .scope = AuthScope::kAdmin,
       .needs = kNeedsBrainStore,
       .serve = HandleListBrainPages},
      {.method = "POST",
       .pattern = "/v1/brain-pages",
       .scope = AuthScope::kAdmin,
       .needs = kNeedsBrainStore,
       .serve = HandleCreateBrainPage,
       .max_body_bytes = kBrainBodyLimit},
      {.method = "GET",
       .pattern = "/v1/brain-pages/{slug}",
       .scope = AuthScope::kAdmin,
       .needs = kNeedsBrainStore,
       .serve = HandleGetBrainPage},
      {.method = "PATCH",
       .pattern = "/v1/brain-pages/{slug}",
       .scope = AuthScope::kAdmin,
       .needs = kNeedsBrainStore,
       .serve = HandlePatchBrainPage,
       .max_body_bytes = kBrainBodyLimit},
      {.method = "POST",
       .pattern = "/v1/brain-pages/{slug}/archive",
       .scope = AuthScope::kAdmin,
       .needs = kNeedsBrainStore,
       .serve = HandleArchiveBrainPage,
       .max_body_bytes = kBrainBodyLimit},
      {.method = "DELETE",
       .pattern = "/v1/brain-pages/{slug}",
       .scope = AuthScope::kAdmin,
       .needs = kNeedsBrainStore,
       .serve = HandleDeleteBrainPage},
      {.method = "GET",
       .pattern = "/v1/agents/{id}/brain/markdown",
       .scope = AuthScope::kAdmin,
       .needs = kNeedsBrainStore,
       .serve = HandleGetAgentBrainMarkdown},
      {.method = "PUT",
       .pattern = "/v1/agents/{id}/brain/markdown",
       .scope = AuthScope::kAdmin,
       .needs = kNeedsBrainStore,
       .serve = HandlePutAgentBrainMarkdown,
       .max_body_bytes = kBrainMirrorBodyLimit},
  };
  return kRows;
}

}  // namespace velmar::server::knowledge
