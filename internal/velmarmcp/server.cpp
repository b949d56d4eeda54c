#include "velmarmcp/server.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/utf8.h"
#include "tools/control/control_tools.h"

namespace velmar::velmarmcp {

namespace {

// Reads lines through a buffer of 4096 bytes. A line longer than the cap is
// skipped to its end and reported as too long.
class RequestLineReader {
 public:
  explicit RequestLineReader(int fd) : fd_(fd) {}

  enum class Outcome { kLine, kTooLong, kEnd };

  // kLine: *line holds the line with its line feed. kEnd: the input ended (a
  // last line without a line feed is dropped). A read failure is the error.
  base::Result<Outcome> Next(std::string* line) {
    line->clear();
    bool too_long = false;
    for (;;) {
      if (pos_ == len_) {
        ssize_t n;
        do {
          n = ::read(fd_, buf_, sizeof buf_);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return base::ErrnoError("read", "standard input", errno);
        if (n == 0) return Outcome::kEnd;
        pos_ = 0;
        len_ = static_cast<size_t>(n);
      }
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      const size_t take = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
      if (!too_long && line->size() + take > kMaxRequestLineBytes) {
        too_long = true;
        line->clear();
        line->shrink_to_fit();
      }
      if (!too_long) line->append(start, take);
      pos_ += take;
      if (nl != nullptr) return too_long ? Outcome::kTooLong : Outcome::kLine;
    }
  }

 private:
  int fd_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
};

struct Request {
  std::optional<int64_t> id;  // none: a notification
  std::string method;
  std::string_view params;  // raw; empty when absent
};

const char* JsonTypeName(std::string_view raw) {
  switch (raw.empty() ? 'n' : raw.front()) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

base::Error Mismatch(std::string_view raw, const char* field, const char* want) {
  return base::Error::New(fmt::format("json: cannot unmarshal {} into {} of type {}", JsonTypeName(raw), field, want));
}

base::Result<std::string> DecodeText(std::string_view raw, const char* field) {
  if (raw == "null") return std::string();
  if (raw.front() != '"') return Mismatch(raw, field, "string");
  const base::Json text = VELMAR_TRY(base::ParseJson(raw));
  return text.get<std::string>();
}

// text: valid UTF-8. Any JSON decoder's view of a request: the last of
// repeated keys wins, unknown keys are ignored, "jsonrpc" is not checked.
base::Result<Request> DecodeRequest(std::string_view text) {
  const std::string_view json = base::TrimSpace(text);
  if (json.empty() || !base::IsValidJson(json)) return base::JsonSyntaxError(json);
  Request req;
  if (json == "null") return req;
  base::Result<std::vector<base::RawMember>> members = base::RawObjectMembers(json);
  if (!members.ok()) return Mismatch(json, "request", "object");
  for (const base::RawMember& m : *members) {
    if (m.key == "id") {
      if (m.value == "null") {
        req.id.reset();
        continue;
      }
      int64_t id = 0;
      auto [ptr, ec] = std::from_chars(m.value.data(), m.value.data() + m.value.size(), id);
      if (ec != std::errc() || ptr != m.value.data() + m.value.size()) {
        if (JsonTypeName(m.value) == std::string_view("number")) {
          return base::Error::New(fmt::format("json: cannot unmarshal number {} into id of type int64", m.value));
        }
        return Mismatch(m.value, "id", "int64");
      }
      req.id = id;
    } else if (m.key == "method") {
      req.method = VELMAR_TRY(DecodeText(m.value, "method"));
    } else if (m.key == "jsonrpc") {
      VELMAR_TRY(DecodeText(m.value, "jsonrpc"));
    } else if (m.key == "params") {
      req.params = m.value;
    }
  }
  return req;
}

std::string ReplyLine(int64_t id, std::string_view result_json) {
  std::string out;
  out.reserve(result_json.size() + 40);
  out += R"({"jsonrpc":"2.0","id":)";
  out += std::to_string(id);
  out += R"(,"result":)";
  out += result_json;
  out += "}\n";
  return out;
}

std::string ErrorLine(int64_t id, int code, std::string_view message) {
  base::JsonWriter w;
  w.BeginObject().Key("jsonrpc").String("2.0").Key("id").Int(id);
  w.Key("error").BeginObject().Key("code").Int(code).Key("message").String(message).EndObject();
  w.EndObject();
  return w.Take() + "\n";
}

// The structured form of a successful answer: a JSON object as it is, a
// JSON array wrapped as {"items": [...]}; none for anything else. MCP
// clients require structuredContent to be an object, and some derive one
// from the text when the server gives none (an array then fails them).
std::optional<std::string> StructuredContent(std::string_view text) {
  const std::string_view json = base::TrimSpace(text);
  if (json.empty() || (json.front() != '{' && json.front() != '[')) return std::nullopt;
  base::Result<std::string> compact = base::CompactJson(json);
  if (!compact.ok()) return std::nullopt;
  if (json.front() == '{') return std::move(*compact);
  return "{\"items\":" + *compact + "}";
}

// One text content item; the text is always there (also ""), which is what
// MCP clients check replies against. A success whose text is a JSON object
// or array also carries it as structuredContent.
std::string ToolResult(std::string_view text, bool is_error) {
  base::JsonWriter w;
  w.BeginObject().Key("content").BeginArray();
  w.BeginObject().Key("type").String("text").Key("text").String(text).EndObject();
  w.EndArray();
  if (is_error) {
    w.Key("isError").Bool(true);
  } else if (std::optional<std::string> structured = StructuredContent(text)) {
    w.Key("structuredContent").Raw(*structured);
  }
  w.EndObject();
  return w.Take();
}

std::string ToolsListResult() {
  base::JsonWriter w;
  w.BeginObject().Key("tools").BeginArray();
  for (const ToolDef& tool : Tools()) {
    w.BeginObject();
    w.Key("name").String(tool.name).Key("description").String(tool.description);
    w.Key("inputSchema").Raw(tool.input_schema);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

constexpr std::string_view kInitializeResult =
    R"({"capabilities":{"tools":{}},"protocolVersion":"2025-03-26",)"
    R"("serverInfo":{"name":"velmar-control-plane","version":"0.1.0"}})";

// Writes every byte unless the stream fails; failures are not reported.
void WriteAllIgnoringErrors(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

class Server {
 public:
  Server(const Config& config, int output_fd, const RunOptions& options)
      : plane_(NormalizeConfig(config), options.control), out_fd_(output_fd), log_fd_(options.log_fd) {}

  void HandleLine(std::string_view line) {
    std::string scratch;
    base::Result<Request> req = DecodeRequest(base::SubstituteInvalidText(line, scratch));
    if (!req.ok()) {
      LogBadJson(req.error().Message());
      return;
    }
    if (!req->id) return;  // a notification
    const int64_t id = *req->id;
    if (req->method == "initialize") {
      Send(ReplyLine(id, kInitializeResult));
    } else if (req->method == "tools/list") {
      if (tools_list_.empty()) tools_list_ = ToolsListResult();
      Send(ReplyLine(id, tools_list_));
    } else if (req->method == "tools/call") {
      base::Result<std::string> text = plane_.CallTool(req->params);
      Send(ReplyLine(id, text.ok() ? ToolResult(*text, false) : ToolResult(text.error().Message(), true)));
    } else {
      Send(ErrorLine(id, -32601, "method not found: " + req->method));
    }
  }

  void LogBadJson(std::string_view why) {
    WriteAllIgnoringErrors(log_fd_, fmt::format("velmar-mcp: bad json: {}\n", why));
  }

 private:
  void Send(const std::string& line) {
    std::lock_guard<std::mutex> lock(write_mu_);
    WriteAllIgnoringErrors(out_fd_, line);
  }

  ControlPlane plane_;
  int out_fd_;
  int log_fd_;
  std::string tools_list_;  // built at the first tools/list
  std::mutex write_mu_;     // one reply at a time on the output
};

}  // namespace

std::vector<ToolDef> Tools() {
  std::vector<ToolDef> out;
  for (tools::MCPControlToolSpec& spec : tools::VelmarMCPControlTools()) {
    out.push_back(ToolDef{std::move(spec.name), std::move(spec.description), std::move(spec.input_schema)});
  }
  return out;
}

base::Error Run(const Config& config, int input_fd, int output_fd, const RunOptions& options) {
  Server server(config, output_fd, options);
  RequestLineReader reader(input_fd);
  std::string line;
  for (;;) {
    const RequestLineReader::Outcome outcome = VELMAR_TRY(reader.Next(&line));
    switch (outcome) {
      case RequestLineReader::Outcome::kEnd: return {};
      case RequestLineReader::Outcome::kTooLong:
        server.LogBadJson(fmt::format("line longer than {} bytes", kMaxRequestLineBytes));
        break;
      case RequestLineReader::Outcome::kLine: server.HandleLine(line); break;
    }
  }
}

}  // namespace velmar::velmarmcp
