#include "server/core/http_replies.h"

#include <utility>

#include "agents/agent_store.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "departments/department_store.h"
#include "runtime/supervisor.h"
#include "store/database.h"
#include "store/store.h"

namespace velmar::server {

void WriteJSONText(httpserver::ResponseWriter& rw, std::string_view json_text) {
  rw.Header().Set("Content-Type", "application/json");
  std::string body = base::EscapeHTMLInJSON(json_text);
  body += '\n';
  rw.Write(std::move(body));
}

void WriteJSON(httpserver::ResponseWriter& rw, const base::OrderedJson& value) { WriteJSONText(rw, base::Dump(value)); }
void WriteJSON(httpserver::ResponseWriter& rw, const base::Json& value) { WriteJSONText(rw, base::Dump(value)); }

namespace {

constexpr std::string_view kStoreUnavailableBody = R"({"error":"database_unavailable"})";

void WriteStoreUnavailable(httpserver::ResponseWriter& rw) {
  rw.Header().Remove("Content-Length");
  rw.Header().Set("Content-Type", "application/json");
  rw.Header().Set("Retry-After", "5");
  rw.WriteHeader(503);
  std::string body(kStoreUnavailableBody);
  body += '\n';
  rw.Write(body);
}

}  // namespace

void WriteError(httpserver::ResponseWriter& rw, int status, std::string_view message) {
  // A store failure while the database is away is the server's outage, not
  // a fault of the request: the client is told to come back, without the
  // driver's text.
  if (status == 500 && !store::DatabaseReachable()) {
    WriteStoreUnavailable(rw);
    return;
  }
  rw.Header().Remove("Content-Length");
  rw.Header().Set("Content-Type", "text/plain; charset=utf-8");
  rw.Header().Set("X-Content-Type-Options", "nosniff");
  rw.WriteHeader(status);
  std::string body(message);
  body += '\n';
  rw.Write(body);
}

void StatusForError(httpserver::ResponseWriter& rw, const base::Error& err) {
  if (err.Is(store::kErrUnreachable)) {
    WriteStoreUnavailable(rw);
  } else if (err.Is(base::kErrCanceled)) {
    WriteError(rw, 499, "client canceled");
  } else if (err.Is(base::kErrDeadlineExceeded)) {
    WriteError(rw, 504, "deadline exceeded");
  } else if (IsBadInputError(err)) {
    WriteError(rw, 400, "bad request: " + err.Message());
  } else if (err.Is(runtime::kErrSupervisorClosed)) {
    WriteError(rw, 503, "service unavailable: " + err.Message());
  } else {
    WriteError(rw, 500, "internal error: " + err.Message());
  }
}

// A text the database cannot hold (a NUL byte) is the client's to mend, as
// much as a refused field.
bool IsBadInputError(const base::Error& err) {
  return err && (err.Is(store::kErrInvalidInput) || err.Is(store::kErrTextHoldsNul));
}

namespace {

// What a failed store call of a kind answers; the first row the error (or
// one of its causes) is of wins. Words in a text never pick a row.
struct StoreErrorRow {
  const base::ErrorKind* kind;
  int status;
  // The body: a fixed text, or (when empty) prefix and the error's own text.
  std::string_view text;
  std::string_view prefix = "";
};

constexpr std::string_view kBadRequestPrefix = "bad request: ";

// The outage row is answered by WriteStoreUnavailable, never by its text.
constexpr StoreErrorRow kStoreErrorStatuses[] = {
    {&store::kErrInvalidInput, 400, "", kBadRequestPrefix},
    {&store::kErrTextHoldsNul, 400, "", kBadRequestPrefix},
    {&store::kErrUnreachable, 503, ""},
    {&store::kErrInvalidCron, 400, ""},
    {&store::kErrInvalidAgentTaskTransition, 409, ""},
    {&store::kErrTurnQueueAlreadyProcessing, 409, R"({"error":"already_processing"})"},
    {&store::kErrNoRows, 404, ""},
    {&store::kErrAgentTaskNotFound, 404, ""},
    {&store::kErrAgentTaskRunNotFound, 404, ""},
    {&store::kErrBrainPageNotFound, 404, "brain page not found"},
    {&store::kErrGoalNotFound, 404, "not found"},
    {&store::kErrIssueNotFound, 404, "not found"},
    {&store::kErrLessonNotFound, 404, "not found"},
    {&store::kErrRoutineNotFound, 404, "not found"},
    {&store::kErrTurnQueueNotFound, 404, "not found"},
    {&departments::kErrDepartmentNotFound, 404, "department not found"},
    {&agents::kErrAgentNotFound, 404, "agent not found"},
};

const StoreErrorRow* StoreErrorRowOf(const base::Error& err) {
  for (const StoreErrorRow& row : kStoreErrorStatuses) {
    if (err.Is(*row.kind)) return &row;
  }
  return nullptr;
}

}  // namespace

int StoreErrorStatus(const base::Error& err, int otherwise) {
  const StoreErrorRow* row = StoreErrorRowOf(err);
  return row ? row->status : otherwise;
}

void WriteStoreError(httpserver::ResponseWriter& rw, const base::Error& err, std::string_view unlisted_prefix) {
  const StoreErrorRow* row = StoreErrorRowOf(err);
  if (row == nullptr) return WriteError(rw, 500, std::string(unlisted_prefix) + err.Message());
  if (row->kind == &store::kErrUnreachable) return WriteStoreUnavailable(rw);
  if (!row->text.empty()) return WriteError(rw, row->status, row->text);
  WriteError(rw, row->status, std::string(row->prefix) + err.Message());
}

void WriteStoreErrorByKind(httpserver::ResponseWriter& rw, const base::Error& err, int otherwise) {
  if (err.Is(store::kErrUnreachable)) return WriteStoreUnavailable(rw);
  WriteError(rw, StoreErrorStatus(err, otherwise), err.Message());
}

base::Result<base::Json> DecodeJSONObjectBody(const httpserver::Request& req) {
  if (req.BodyTooLarge()) return base::Error::New("http: request body too large");
  const std::string& body = req.Body();
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return base::Json::object();
  base::Json value = VELMAR_TRY(base::ParseJsonText(body));
  if (value.is_null()) return base::Json::object();
  if (!value.is_object())
    return base::Error::New("json: cannot unmarshal " + std::string(value.type_name()) + " into an object");
  return value;
}

}  // namespace velmar::server
