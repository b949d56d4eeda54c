// The reply conventions of every route: JSON bodies, plain-text errors and
// the status of a failed turn. Plain functions of the response; any thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json_text.h"
#include "httpserver/request.h"
#include "httpserver/response.h"

namespace velmar::server {

// Content-Type "application/json" and the value followed by one newline,
// with <, > and & inside texts escaped as \u003c, \u003e, \u0026 (and
// U+2028, U+2029). The status stays as set before (200 when none was).
void WriteJSON(httpserver::ResponseWriter& rw, const base::OrderedJson& value);
void WriteJSON(httpserver::ResponseWriter& rw, const base::Json& value);
// The same for JSON text that is already encoded.
void WriteJSONText(httpserver::ResponseWriter& rw, std::string_view json_text);

// Every error reply: the status, Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff" and the message with one newline.
void WriteError(httpserver::ResponseWriter& rw, int status, std::string_view message);

// The reply of a failed turn: 499 "client canceled", 504 "deadline
// exceeded", 503 "service unavailable: ..." for a closed supervisor, else
// 500 "internal error: ...".
void StatusForError(httpserver::ResponseWriter& rw, const base::Error& err);

// The status of a failed store call by its kind, from the one table of
// kinds (bad input and NUL-holding text 400, database unreachable 503,
// invalid transitions 409, every not-found kind 404), else otherwise.
int StoreErrorStatus(const base::Error& err, int otherwise = 500);

// The reply of a failed store call, status and text from the one table of
// kinds: 400 "bad request: <text>" when the store refused the input itself
// (a required field empty, a value outside its list), the 503 outage reply
// when the database is unreachable, the fixed text of a kind that has one
// ("department not found", "agent not found", "not found" for issues, goals,
// lessons, routines and queued turns), else the error's own text. An error
// of no listed kind answers 500 with unlisted_prefix and its text. The one
// place where a store's refusal becomes the client's error.
void WriteStoreError(httpserver::ResponseWriter& rw, const base::Error& err,
                     std::string_view unlisted_prefix = "internal error: ");
// The unlisted prefix of the routes that answer with the store's text alone.
inline constexpr std::string_view kStoreTextOnly = "";
// The agent-task routes' form of it: the status of the kind table
// (otherwise when no row matches), the error's own text as body, the 503
// outage reply when the database is unreachable.
void WriteStoreErrorByKind(httpserver::ResponseWriter& rw, const base::Error& err, int otherwise = 500);
// Whether err is such a refusal of the input (a text holding a NUL byte
// included).
bool IsBadInputError(const base::Error& err);

// The body of a request decoded as one JSON object: an empty body is an
// empty object; a body over the route's cap, text that is not JSON, or a
// value that is not an object (null counts as empty) fails with the
// decoder's message.
base::Result<base::Json> DecodeJSONObjectBody(const httpserver::Request& req);

}  // namespace velmar::server
