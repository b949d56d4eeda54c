// A small MCP server over stdio for the package's tests: it answers the
// handshake, pages its tool list and runs a few tools, and on request
// answers out of order, twice, never, or dies. Every line it receives is
// appended to $FAKE_MCP_LOG when that is set.
//
//   --page JSON       one page of the tool list (a raw JSON array, sent as
//                     written); repeat for more pages
//   --protocol V      protocolVersion of the initialize answer
//   --init MODE       ok | hang | error | empty | exit
//   --ignore-eof      keep running after stdin ends
//
// Methods beside the MCP ones: echo, pair, late/release, noise, twice,
// rpcerror, big, tail, exit, raw {"hex"} (the result's bytes as given) and
// pause {"ms"} (answer, then read nothing for that long).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

void Send(const json& frame) {
  std::string line = Dump(frame) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void SendRaw(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

json Answer(const json& id, const json& result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}; }

json Text(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

json ToolResult(json content, bool is_error = false) {
  json r = {{"content", std::move(content)}};
  if (is_error) r["isError"] = true;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> pages;
  std::string protocol = "2025-03-26";
  std::string init_mode = "ok";
  bool ignore_eof = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--page" && i + 1 < argc) {
      pages.push_back(argv[++i]);
    } else if (a == "--protocol" && i + 1 < argc) {
      protocol = argv[++i];
    } else if (a == "--init" && i + 1 < argc) {
      init_mode = argv[++i];
    } else if (a == "--ignore-eof") {
      ignore_eof = true;
    }
  }
  if (pages.empty()) {
    pages.push_back(
        R"([{"name":"echo","description":"Echoes its text","inputSchema":{"type":"object","properties":{"text":{"type":"string"}}}}])");
  }
  FILE* log = nullptr;
  if (const char* path = std::getenv("FAKE_MCP_LOG")) log = std::fopen(path, "a");

  std::vector<json> paired;  // "pair" requests, answered in reverse once two wait
  std::vector<json> late;    // "late" requests, answered just before "release"
  std::string line;
  while (std::getline(std::cin, line)) {
    if (log) {
      std::fprintf(log, "%s\n", line.c_str());
      std::fflush(log);
    }
    json msg = json::parse(line, nullptr, false);
    if (msg.is_discarded() || !msg.is_object() || !msg.contains("id")) continue;  // notifications
    const json id = msg["id"];
    const std::string method = msg.value("method", "");
    const json params = msg.contains("params") ? msg["params"] : json();

    if (method == "initialize") {
      if (init_mode == "hang") continue;
      if (init_mode == "exit") return 4;
      if (init_mode == "error") {
        Send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "Method not found"}}}});
      } else if (init_mode == "empty") {
        Send({{"jsonrpc", "2.0"}, {"id", id}});
      } else {
        Send(Answer(id, {{"protocolVersion", protocol},
                         {"capabilities", {{"tools", json::object()}}},
                         {"serverInfo", {{"name", "fake"}, {"version", "1.0"}}}}));
      }
    } else if (method == "tools/list") {
      size_t page = 0;
      if (params.is_object() && params.contains("cursor")) page = std::stoul(params["cursor"].get<std::string>());
      std::string result = "{\"tools\":" + (page < pages.size() ? pages[page] : "[]");
      if (page + 1 < pages.size()) result += ",\"nextCursor\":\"" + std::to_string(page + 1) + "\"";
      if (page + 1 == pages.size() && page > 0) result += ",\"nextCursor\":\"\"";  // present but empty ends it
      SendRaw("{\"jsonrpc\":\"2.0\",\"id\":" + Dump(id) + ",\"result\":" + result + "}}\n");
    } else if (method == "tools/call") {
      const std::string tool = params.value("name", "");
      const json args = params.contains("arguments") ? params["arguments"] : json();
      if (tool == "echo") {
        std::string text = args.is_object() && args.contains("text") ? args["text"].get<std::string>() : Dump(args);
        Send(Answer(id, ToolResult(json::array({Text(text)}))));
      } else if (tool == "args") {
        Send(Answer(id, ToolResult(json::array({Text(params.contains("arguments") ? Dump(args) : "<absent>")}))));
      } else if (tool == "multi") {
        Send(Answer(id, ToolResult(json::array({Text("a"), Text("b")}))));
      } else if (tool == "empty") {
        Send(Answer(id, ToolResult(json::array())));
      } else if (tool == "image") {
        Send(Answer(id, ToolResult(json::array(
                            {Text("see"), {{"type", "image"}, {"data", "aGk="}, {"mimeType", "image/png"}}}))));
      } else if (tool == "fail") {
        Send(Answer(id, ToolResult(json::array({Text("boom")}), true)));
      } else if (tool == "env") {
        const char* v = std::getenv(args.value("name", "").c_str());
        Send(Answer(id, ToolResult(json::array({Text(v ? v : "<unset>")}))));
      } else if (tool == "die") {
        return 3;
      } else if (tool != "hang") {
        Send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32602}, {"message", "unknown tool"}}}});
      }
    } else if (method == "echo") {
      Send(Answer(id, params));
    } else if (method == "pair") {
      paired.push_back(msg);
      if (paired.size() == 2) {
        for (auto it = paired.rbegin(); it != paired.rend(); ++it) Send(Answer((*it)["id"], (*it)["params"]));
        paired.clear();
      }
    } else if (method == "late") {
      late.push_back(msg);
    } else if (method == "release") {
      for (const json& m : late) Send(Answer(m["id"], "late"));
      late.clear();
      Send(Answer(id, params));
    } else if (method == "noise") {
      SendRaw("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}\n");
      Send({{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}});  // a request of ours with the same id
      Send(Answer(999999, "stray"));
      Send(Answer(std::to_string(id.get<long long>()), "string id"));
      SendRaw("not json at all\n\n   \n");
      SendRaw(Dump(Answer(id, params)) + "\r\n");
    } else if (method == "twice") {
      Send(Answer(id, 1));
      Send(Answer(id, 2));
    } else if (method == "rpcerror") {
      Send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "nope"}, {"data", {{"k", 1}}}}}});
    } else if (method == "big") {
      Send(Answer(id, std::string(params.value("n", 0), 'x')));
    } else if (method == "raw") {
      // The result exactly as given in hex, so a test can send any bytes.
      SendRaw("{\"jsonrpc\":\"2.0\",\"id\":" + Dump(id) + ",\"result\":" + FromHex(params.value("hex", "")) + "}\n");
    } else if (method == "pause") {
      // Answers, then reads nothing for a while: a server whose input fills up.
      Send(Answer(id, "paused"));
      std::this_thread::sleep_for(std::chrono::milliseconds(params.value("ms", 0)));
    } else if (method == "exit") {
      return 0;
    } else if (method == "tail") {
      SendRaw(Dump(Answer(id, "no newline")));  // then end the stream
      return 0;
    }
    // "hang" and anything else: no answer
  }
  if (ignore_eof) {
    for (;;) pause();
  }
  return 0;
}
