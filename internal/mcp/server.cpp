/*
 * Carries out the MCP exchanges initialize, tools/list and tools/call over a child process's
 * StdioClient and turns the replies into plain structures. New starts the child, Initialize does
 * the handshake, and only then are tools listed and called. The decoders read typed fields from
 * the parsed JSON and, beside it, cut input schemas and resources out of the raw text so that
 * these keep the server's spelling. Null results and null members count as empty, while a wrong
 * type ends the decoding with an error.
 */
#include "mcp/server.h"

#include "base/format.h"
#include "mcp/decode_error.h"
#include "base/json_decode.h"
#include "mcp/raw_json.h"

namespace velmar::mcp {

using base::Error;
using base::Json;

namespace {

using detail::TypeError;

// The result of a call as a JSON value; an absent result is an error, a
// null one an empty record.
base::Result<Json> ParseResult(const std::string& raw) {
  if (raw.empty()) return Error::New("unexpected end of JSON input");
  return base::ParseJsonText(raw);
}

// Reads member key of object j as a string into out (absent or null: left).
Error StringMember(const Json& j, const char* key, const std::string& where, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Error();
  // The error names the full path, for example ToolDef.name.
  if (!it->is_string()) return TypeError(*it, where + "." + key, "string");
  out = it->get<std::string>();
  return Error();
}

// A raw member kept as compact text; null counts as absent.
std::string RawMember(const std::vector<detail::RawMember>& members, const char* key) {
  std::optional<std::string_view> raw = detail::RawMemberValue(members, key);
  if (!raw || *raw == "null") return "";
  // Text that cannot be compacted gives an empty string as well, so callers treat it like an
  // absent member.
  return base::CompactJson(*raw).value_or("");
}

// A text that is no object gives an empty list. Wrong types are reported from the parsed value, so
// the raw side needs no errors of its own.
std::vector<detail::RawMember> MembersOf(std::string_view text) {
  return detail::RawObjectMembers(text).value_or(std::vector<detail::RawMember>{});
}

std::vector<std::string_view> ElementsOf(const std::vector<detail::RawMember>& members, const char* key) {
  std::optional<std::string_view> raw = detail::RawMemberValue(members, key);
  if (!raw) return {};
  return detail::RawArrayElements(*raw).value_or(std::vector<std::string_view>{});
}

Error DecodeInitialize(const std::string& raw, ServerInfo& info, Json& capabilities) {
  Json j = VELMAR_TRY(ParseResult(raw));
  if (j.is_null()) return Error();
  if (!j.is_object()) return TypeError(j, "InitializeResult", "object");
  // Read only to check that it is a string; the value is not kept.
  std::string version;
  VELMAR_RETURN_IF_ERROR(StringMember(j, "protocolVersion", "InitializeResult", version));
  if (auto it = j.find("capabilities"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return TypeError(*it, "InitializeResult.capabilities", "object");
    capabilities = *it;
  }
  if (auto it = j.find("serverInfo"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return TypeError(*it, "InitializeResult.serverInfo", "object");
    VELMAR_RETURN_IF_ERROR(StringMember(*it, "name", "InitializeResult.serverInfo", info.name));
    VELMAR_RETURN_IF_ERROR(StringMember(*it, "version", "InitializeResult.serverInfo", info.version));
  }
  return Error();
}

Error DecodeToolsPage(const std::string& raw, std::vector<ToolDef>& tools, std::string& next_cursor) {
  Json j = VELMAR_TRY(ParseResult(raw));
  // Cleared before anything else, so a page without nextCursor ends the loop in ListTools instead
  // of repeating the previous cursor.
  next_cursor.clear();
  if (j.is_null()) return Error();
  if (!j.is_object()) return TypeError(j, "ListToolsResult", "object");
  VELMAR_RETURN_IF_ERROR(StringMember(j, "nextCursor", "ListToolsResult", next_cursor));
  auto it = j.find("tools");
  if (it == j.end() || it->is_null()) return Error();
  if (!it->is_array()) return TypeError(*it, "ListToolsResult.tools", "[]ToolDef");
  // These are the same elements as in the parsed array, so index i means the same tool in both.
  // Taking the last of duplicated tools keys on the raw side keeps the two in step.
  std::vector<std::string_view> raw_tools = ElementsOf(MembersOf(raw), "tools");
  for (size_t i = 0; i < it->size(); ++i) {
    const Json& t = (*it)[i];
    ToolDef def;
    // A null element still yields a tool, with all its fields empty.
    if (!t.is_null()) {
      if (!t.is_object()) return TypeError(t, "ListToolsResult.tools", "ToolDef");
      VELMAR_RETURN_IF_ERROR(StringMember(t, "name", "ToolDef", def.name));
      VELMAR_RETURN_IF_ERROR(StringMember(t, "description", "ToolDef", def.description));
      // If the raw scan gave fewer elements, the schema stays empty, which later leads to the
      // default schema.
      if (i < raw_tools.size()) def.input_schema = RawMember(MembersOf(raw_tools[i]), "inputSchema");
    }
    tools.push_back(std::move(def));
  }
  return Error();
}

// is_error and content are changed only by what the reply holds, so the caller must start with
// false and an empty list.
Error DecodeCallResult(const std::string& raw, std::vector<ContentItem>& content, bool& is_error) {
  Json j = VELMAR_TRY(ParseResult(raw));
  if (j.is_null()) return Error();
  if (!j.is_object()) return TypeError(j, "CallToolResult", "object");
  if (auto it = j.find("isError"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return TypeError(*it, "CallToolResult.isError", "bool");
    is_error = it->get<bool>();
  }
  auto it = j.find("content");
  if (it == j.end() || it->is_null()) return Error();
  if (!it->is_array()) return TypeError(*it, "CallToolResult.content", "[]ContentItem");
  // Paired by index with the parsed array, as in DecodeToolsPage.
  std::vector<std::string_view> raw_items = ElementsOf(MembersOf(raw), "content");
  for (size_t i = 0; i < it->size(); ++i) {
    const Json& c = (*it)[i];
    ContentItem item;
    if (!c.is_null()) {
      if (!c.is_object()) return TypeError(c, "CallToolResult.content", "ContentItem");
      VELMAR_RETURN_IF_ERROR(StringMember(c, "type", "ContentItem", item.type));
      VELMAR_RETURN_IF_ERROR(StringMember(c, "text", "ContentItem", item.text));
      VELMAR_RETURN_IF_ERROR(StringMember(c, "data", "ContentItem", item.data));
      VELMAR_RETURN_IF_ERROR(StringMember(c, "mimeType", "ContentItem", item.mime_type));
      if (i < raw_items.size()) item.resource = RawMember(MembersOf(raw_items[i]), "resource");
    }
    content.push_back(std::move(item));
  }
  return Error();
}

}  // namespace

// Items are joined by single newlines: a text item hi followed by an image with data QQ== gives
// hi, a newline and {"type":"image","data":"QQ=="}. An empty list gives an empty string.
std::string FlattenContent(const std::vector<ContentItem>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back('\n');
    const ContentItem& item = items[i];
    if (item.type == "text") {
      out += item.text;
      continue;
    }
    base::JsonWriter w;
    // type is written even when it is empty; the other fields appear only when they hold
    // something.
    w.BeginObject().Key("type").String(item.type);
    if (!item.text.empty()) w.Key("text").String(item.text);
    if (!item.data.empty()) w.Key("data").String(item.data);
    if (!item.mime_type.empty()) w.Key("mimeType").String(item.mime_type);
    if (!item.resource.empty()) w.Key("resource").Raw(item.resource);
    w.EndObject();
    out += w.str();
  }
  return out;
}

// On success the child is running, but no handshake has been done; Initialize must come next.
base::Result<std::shared_ptr<Server>> Server::New(const base::Context& ctx, const StdioConfig& config) {
  if (config.command.empty()) return Error::New("mcp: server " + base::Quote(config.name) + ": command is empty");
  std::unique_ptr<StdioClient> client = VELMAR_TRY(StdioClient::Start(ctx, config.command, config.args, config.env));
  std::shared_ptr<Server> server(new Server());
  server->name_ = config.name;
  server->client_ = std::move(client);
  return server;
}

Server::~Server() = default;

Error Server::Initialize(const base::Context& ctx) {
  const std::string who = "mcp: server " + base::Quote(name_);
  base::JsonWriter params;
  params.BeginObject()
      .Key("protocolVersion").String(kProtocolVersion)
      .Key("capabilities").BeginObject().EndObject()
      .Key("clientInfo").BeginObject()
          .Key("name").String(kClientName)
          .Key("version").String(kClientVersion)
      .EndObject()
      .EndObject();
  std::string raw =
      VELMAR_TRY_WRAP(client_->Call(ctx, "initialize", params.Take(), timeouts_.initialize), who + " initialize");
  // The server's protocol revision and capabilities are kept, not checked:
  // servers on other revisions work in practice.
  ServerInfo info;
  // An object rather than null, so a server that names no capabilities is stored as having an
  // empty set.
  Json capabilities = Json::object();
  VELMAR_RETURN_IF_ERROR_WRAP(DecodeInitialize(raw, info, capabilities), who + " decode initialize result");
  // Stored only once the whole result has been decoded, so a bad reply leaves both fields as they
  // were.
  info_ = std::move(info);
  capabilities_ = std::move(capabilities);
  // MCP expects this notification after the initialize reply and before normal requests, so
  // failing to send it fails the handshake.
  VELMAR_RETURN_IF_ERROR_WRAP(client_->Notify(ctx, "notifications/initialized", std::string("{}")),
                              who + " initialized notification");
  return Error();
}

base::Result<std::vector<ToolDef>> Server::ListTools(const base::Context& ctx) {
  const std::string who = "mcp: server " + base::Quote(name_);
  std::vector<ToolDef> tools;
  std::string cursor;
  // An empty cursor means both nothing asked yet and no further page; this flag tells the two
  // apart.
  bool first = true;
  while (first || !cursor.empty()) {
    std::string params = "{}";
    if (!first) {
      base::JsonWriter w;
      w.BeginObject().Key("cursor").String(cursor).EndObject();
      params = w.Take();
    }
    first = false;
    // No count limits the pages: the loop ends with a page that has no cursor or with an error,
    // such as ctx running out. An error discards the pages already read.
    std::string raw =
        VELMAR_TRY_WRAP(client_->Call(ctx, "tools/list", params, timeouts_.list_tools), who + " tools/list");
    VELMAR_RETURN_IF_ERROR_WRAP(DecodeToolsPage(raw, tools, cursor), who + " decode tools/list");
  }
  return tools;
}

base::Result<std::string> Server::CallTool(const base::Context& ctx, const std::string& tool,
                                           const std::string& arguments) {
  const std::string who = "mcp: server " + base::Quote(name_);
  base::JsonWriter params;
  params.BeginObject().Key("name").String(tool);
  // The text is placed into the request as it is, so the caller must pass valid JSON. Empty
  // arguments leave the member out.
  if (!arguments.empty()) params.Key("arguments").Raw(arguments);
  params.EndObject();
  std::string raw = VELMAR_TRY_WRAP(client_->Call(ctx, "tools/call", params.Take(), timeouts_.call_tool),
                                    who + " call " + base::Quote(tool));
  std::vector<ContentItem> content;
  bool is_error = false;
  VELMAR_RETURN_IF_ERROR_WRAP(DecodeCallResult(raw, content, is_error), who + " decode call result");
  std::string text = FlattenContent(content);
  if (is_error) {
    // The result carries the text beside the error, so the caller can still show what the tool
    // said about its failure.
    return base::Result<std::string>(std::move(text),
                                     Error::New(who + " tool " + base::Quote(tool) + " reported error"));
  }
  return text;
}

void Server::Close() {
  // client_ stays set after closing, so later calls still reach it and get its closed error
  // instead of a null pointer.
  if (client_) client_->Close();
}

}  // namespace velmar::mcp
