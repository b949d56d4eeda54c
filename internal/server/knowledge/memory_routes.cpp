// GET /v1/memory and PUT /v1/memory/{kind}: the tenant's user and project
// memory files, read and replaced whole through the memory file store.
#include <string>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "memory/memory.h"
#include "runtime/tenant.h"
#include "server/core/http_replies.h"
#include "server/core/json_body_fields.h"
#include "server/knowledge/brain_routes.h"

namespace velmar::server::knowledge {

namespace {

// 1 << 20 is 1,048,576 bytes. It bounds the whole request body of the PUT, so the JSON around the
// text and its escapes count too.
constexpr size_t kMemoryBodyLimit = 1 << 20;

// The shape shared by both routes, with the path written before the body.
base::OrderedJson MemoryFileJSON(const std::string& path, const std::string& body) {
  base::OrderedJson j;
  j["path"] = path;
  j["body"] = body;
  return j;
}

// The tenant is resolved again at each request, and a failure there is answered with 500 before
// any file is touched.
void HandleGetMemory(KnowledgeServices& deps, httpserver::Request&, httpserver::ResponseWriter& rw) {
  base::Result<runtime::TenantContext> tenant = runtime::ResolveTenant(deps.workspace, deps.home_dir);
  if (!tenant.ok()) return WriteError(rw, 500, tenant.error().Message());
  const memory::Context files = memory::NewContextFor(*tenant);
  base::OrderedJson reply;
  // A file that cannot be read shows as empty; a FIFO or device
  // put in its place must not hold the request.
  reply["user"] = MemoryFileJSON(files.user.path, base::ReadRegularFile(files.user.path).value_or(""));
  reply["project"] = MemoryFileJSON(files.project.path, base::ReadRegularFile(files.project.path).value_or(""));
  WriteJSON(rw, reply);
}

// The kind is checked before the body is decoded, and the file is written only after both have
// passed, so a refused request leaves the old text as it was.
void HandlePutMemory(KnowledgeServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  base::Result<runtime::TenantContext> tenant = runtime::ResolveTenant(deps.workspace, deps.home_dir);
  if (!tenant.ok()) return WriteError(rw, 500, tenant.error().Message());
  const std::string kind = req.PathValue("kind");
  // The match is exact: "User" is refused. The choice of path below relies on this, because it
  // takes anything but "user" as the project file.
  if (kind != "user" && kind != "project") {
    return WriteError(rw, 400, "kind must be 'user' or 'project'");
  }
  std::string text;
  {
    base::Result<JsonBodyFields> body = JsonBodyFields::Decode(req, {"body"});
    // A body that does not decode and a field that cannot be read as text end in the same 400 with
    // the "decode: " prefix.
    base::Error err = body.ok() ? body->Text("body", &text) : body.error();
    if (err) return WriteError(rw, 400, "decode: " + err.Message());
  }
  const memory::Context files = memory::NewContextFor(*tenant);
  const memory::File file = memory::NewFile(kind == "user" ? files.user.path : files.project.path, kind);
  if (base::Error err = file.Save(text)) return WriteError(rw, 500, "save: " + err.Message());
  // Answers with the text as it was received; the file is not read back.
  WriteJSON(rw, MemoryFileJSON(file.path, text));
}

}  // namespace

// The rows are static because the returned span only points at them and is used after this
// function has returned.
std::span<const RouteRow<KnowledgeServices>> MemoryRoutes() {
  static constexpr RouteRow<KnowledgeServices> kRows[] = {
      {.method = "GET", .pattern = "/v1/memory", .scope = AuthScope::kAdmin, .serve = HandleGetMemory},
      {.method = "PUT",
       .pattern = "/v1/memory/{kind}",
       .scope = AuthScope::kAdmin,
       .serve = HandlePutMemory,
       .max_body_bytes = kMemoryBodyLimit},
  };
  return kRows;
}

}  // namespace velmar::server::knowledge
