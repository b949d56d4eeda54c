// A stand-in for the three model services the coding CLIs call, on
// 127.0.0.1 only: Anthropic Messages (claude), the OpenAI Responses API
// (codex) and the Gemini API (gemini), each streamed in its own wire format.
//
//   node fake_model_server.mjs SCRIPT.json PORT_FILE [LOG_FILE]
//
// SCRIPT.json: {"replies": [REPLY, ...]} answered in order to the requests
// that ask for a model answer (other requests get a small empty answer);
// after the last one the last is repeated. A REPLY is one of
//   {"text": "..."}                               a text answer
//   {"tool": NAME, "input": {...}, "text": "..."} a tool call (text first, if any)
//   {"status": 401, "body": {...}}                an error status
//   {"hang": true}                                headers, then nothing
// NAME may be "@shell" for the CLI's own command tool, or "@mcp:<tool>" for
// the control-plane server's tool as the CLI names it: both are looked up in
// the tools the request offers. The port is written to PORT_FILE; each
// request is appended to LOG_FILE as one JSON line.
//
// SCRIPT may instead be {"by_kind": {"anthropic" | "responses" | "gemini":
// {"replies": [...]}}}: each CLI's wire format answered from its own list,
// so the three can run at once. POST /__script with a SCRIPT body replaces
// the script and starts its replies from the first (one server for several
// turns of a daemon).
import http from "node:http";
import fs from "node:fs";

const [scriptPath, portFile, logFile] = process.argv.slice(2);
let script = JSON.parse(fs.readFileSync(scriptPath, "utf8"));
let next = 0;
const hung = [];

// Replies taken so far, per wire format for a script given by format.
let taken = {};

function takeReply(kind) {
  const own = script.by_kind?.[kind];
  const replies = (own ?? script).replies ?? [];
  const key = own ? kind : "";
  const i = taken[key] ?? 0;
  taken[key] = i + 1;
  next += 1;  // ids stay unique over the server's life
  return replies[Math.min(i, replies.length - 1)] ?? { text: "ok" };
}

// The offered tool names of a request, in each wire format.
function toolNames(path, body) {
  const tools = body?.tools ?? [];
  const names = [];
  for (const t of tools) {
    if (t.name) names.push(t.name);
    if (t.function?.name) names.push(t.function.name);
    for (const d of t.functionDeclarations ?? t.function_declarations ?? []) names.push(d.name);
  }
  return names;
}

function resolveTool(name, offered, kind) {
  if (name === "@shell") {
    for (const want of ["Bash", "shell", "exec_command", "run_shell_command", "local_shell"]) {
      if (offered.includes(want)) return want;
    }
    return offered.find((n) => /shell|bash|exec/i.test(n)) ?? "shell";
  }
  if (name.startsWith("@mcp:")) {
    const tool = name.slice(5);
    const found = offered.find((n) => n.endsWith(tool) && n !== tool);
    if (found) return found;
    // claude offers MCP tools deferred (not in the request): by their full name.
    return kind === "anthropic" ? `mcp__velmar__${tool}` : tool;
  }
  return name;
}

function sse(res, events) {
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
  for (const [event, data] of events) {
    if (event) res.write(`event: ${event}\n`);
    res.write(`data: ${JSON.stringify(data)}\n\n`);
  }
  res.end();
}

function anthropic(res, reply, offered, body) {
  const id = `msg_fake_${next}`;
  const blocks = [];
  if (reply.text) blocks.push({ type: "text", text: reply.text });
  if (reply.tool) {
    blocks.push({ type: "tool_use", id: `toolu_fake_${next}`, name: resolveTool(reply.tool, offered, "anthropic"), input: reply.input ?? {} });
  }
  const events = [["message_start", { type: "message_start", message: { id, type: "message", role: "assistant", model: body.model ?? "claude-fake", content: [], stop_reason: null, stop_sequence: null, usage: { input_tokens: 10, output_tokens: 1 } } }]];
  blocks.forEach((b, index) => {
    if (b.type === "text") {
      events.push(["content_block_start", { type: "content_block_start", index, content_block: { type: "text", text: "" } }]);
      events.push(["content_block_delta", { type: "content_block_delta", index, delta: { type: "text_delta", text: b.text } }]);
    } else {
      events.push(["content_block_start", { type: "content_block_start", index, content_block: { type: "tool_use", id: b.id, name: b.name, input: {} } }]);
      events.push(["content_block_delta", { type: "content_block_delta", index, delta: { type: "input_json_delta", partial_json: JSON.stringify(b.input) } }]);
    }
    events.push(["content_block_stop", { type: "content_block_stop", index }]);
  });
  events.push(["message_delta", { type: "message_delta", delta: { stop_reason: reply.tool ? "tool_use" : "end_turn", stop_sequence: null }, usage: { output_tokens: 5 } }]);
  events.push(["message_stop", { type: "message_stop" }]);
  if (body.stream === false) {
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify({ id, type: "message", role: "assistant", model: body.model, content: blocks, stop_reason: reply.tool ? "tool_use" : "end_turn", stop_sequence: null, usage: { input_tokens: 10, output_tokens: 5 } }));
    return;
  }
  sse(res, events);
}

function responses(res, reply, offered) {
  const rid = `resp_fake_${next}`;
  const output = [];
  const events = [["response.created", { type: "response.created", response: { id: rid, object: "response", status: "in_progress", output: [] } }]];
  let seq = 0;
  if (reply.text) {
    const item = { id: `msg_fake_${next}`, type: "message", role: "assistant", status: "completed", content: [{ type: "output_text", text: reply.text, annotations: [] }] };
    events.push(["response.output_item.added", { type: "response.output_item.added", output_index: seq, item: { ...item, status: "in_progress", content: [] } }]);
    events.push(["response.output_text.delta", { type: "response.output_text.delta", item_id: item.id, output_index: seq, content_index: 0, delta: reply.text }]);
    events.push(["response.output_item.done", { type: "response.output_item.done", output_index: seq, item }]);
    output.push(item);
    seq += 1;
  }
  if (reply.tool) {
    // codex offers one code-mode tool, exec, whose JavaScript calls the
    // nested tools (exec_command, mcp__<server>__<tool>) on `tools`.
    const args = JSON.stringify(reply.input ?? {});
    const nested = reply.tool === "@shell"
      ? `tools.exec_command(${JSON.stringify({ cmd: (reply.input ?? {}).command ?? "true" })})`
      : reply.tool.startsWith("@mcp:") ? `tools.mcp__velmar__${reply.tool.slice(5)}(${args})` : `tools.${reply.tool}(${args})`;
    const item = { id: `ctc_fake_${next}`, type: "custom_tool_call", status: "completed", call_id: `call_fake_${next}`, name: "exec", input: `const r = await ${nested};\ntext(r);\n` };
    events.push(["response.output_item.added", { type: "response.output_item.added", output_index: seq, item: { ...item, input: "" } }]);
    events.push(["response.output_item.done", { type: "response.output_item.done", output_index: seq, item }]);
    output.push(item);
  }
  events.push(["response.completed", { type: "response.completed", response: { id: rid, object: "response", status: "completed", output, usage: { input_tokens: 10, input_tokens_details: { cached_tokens: 0 }, output_tokens: 5, output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 15 } } }]);
  sse(res, events);
}

function gemini(res, reply, offered, streamed) {
  const parts = [];
  if (reply.text) parts.push({ text: reply.text });
  if (reply.tool) parts.push({ functionCall: { name: resolveTool(reply.tool, offered, "gemini"), args: reply.input ?? {} } });
  const answer = { candidates: [{ content: { role: "model", parts }, finishReason: "STOP", index: 0 }], usageMetadata: { promptTokenCount: 10, candidatesTokenCount: 5, totalTokenCount: 15 }, modelVersion: "gemini-fake" };
  if (!streamed) {
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify(answer));
    return;
  }
  sse(res, [[null, answer]]);
}

const server = http.createServer((req, res) => {
  let raw = "";
  req.on("data", (c) => (raw += c));
  req.on("end", () => {
    let body = {};
    try {
      body = raw ? JSON.parse(raw) : {};
    } catch {
      body = {};
    }
    const url = req.url ?? "";
    if (url === "/__script" && req.method === "POST") {
      script = body;
      taken = {};
      res.writeHead(200, { "content-type": "application/json" });
      res.end("{}");
      return;
    }
    const offered = toolNames(url, body);
    const kind = url.includes("/messages") && !url.includes("count_tokens") ? "anthropic"
      : url.includes("/responses") ? "responses"
      : url.includes(":streamGenerateContent") ? "gemini"
      : url.includes(":generateContent") ? "gemini-side"
      : "other";
    if (logFile) fs.appendFileSync(logFile, JSON.stringify({ method: req.method, url, kind, tools: offered, body }) + "\n");
    if (kind === "gemini-side") {
      // gemini's side requests (routing, checks) expect JSON text; they take
      // no scripted reply.
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ candidates: [{ content: { role: "model", parts: [{ text: "{}" }] }, finishReason: "STOP", index: 0 }], usageMetadata: { promptTokenCount: 1, candidatesTokenCount: 1, totalTokenCount: 2 } }));
      return;
    }
    if (kind === "other") {
      res.writeHead(url.includes("count_tokens") ? 200 : 404, { "content-type": "application/json" });
      res.end(url.includes("count_tokens") ? JSON.stringify({ input_tokens: 10 }) : "{}");
      return;
    }
    const reply = takeReply(kind);
    if (reply.hang) {
      res.writeHead(200, { "content-type": "text/event-stream" });
      res.flushHeaders();
      hung.push(res);
      return;
    }
    if (reply.status) {
      res.writeHead(reply.status, { "content-type": "application/json" });
      res.end(JSON.stringify(reply.body ?? {}));
      return;
    }
    if (kind === "anthropic") return anthropic(res, reply, offered, body);
    if (kind === "responses") return responses(res, reply, offered);
    return gemini(res, reply, offered, true);
  });
});
server.listen(0, "127.0.0.1", () => {
  fs.writeFileSync(portFile, String(server.address().port));
});
process.on("SIGTERM", () => process.exit(0));
