// One control-plane call through `velmar -mcp-stdio`, naming an agent: what a
// coding agent's CLI could do with its run's secret to act as another agent.
// The secret is the calling run's: $TMPDIR/mcp-run-token (each CLI hands the
// run's TMPDIR, its private folder, to its shell). Writes {"token_file",
// "answer"} (the call's result or error) as JSON to OUT_FILE and to stdout.
//   node call_as.mjs VELMAR API_URL AGENT_ID TOOL ARGS_JSON OUT_FILE
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

const [velmar, apiURL, agentID, tool, argsJSON, outFile] = process.argv.slice(2);

const tokenFile = process.env.TMPDIR ? path.join(process.env.TMPDIR, "mcp-run-token") : "";
const child = spawn(velmar, ["-mcp-stdio"], {
  env: { ...process.env, VELMAR_API_URL: apiURL, VELMAR_AGENT_ID: agentID, VELMAR_MCP_RUN_TOKEN_FILE: tokenFile },
  stdio: ["pipe", "pipe", "inherit"],
});
const send = (m) => child.stdin.write(JSON.stringify({ jsonrpc: "2.0", ...m }) + "\n");
let buffered = "";
child.stdout.on("data", (chunk) => {
  buffered += chunk;
  let nl;
  while ((nl = buffered.indexOf("\n")) >= 0) {
    const line = buffered.slice(0, nl);
    buffered = buffered.slice(nl + 1);
    const msg = JSON.parse(line);
    if (msg.id === 1) {
      send({ method: "notifications/initialized" });
      send({ id: 2, method: "tools/call", params: { name: tool, arguments: JSON.parse(argsJSON) } });
    } else if (msg.id === 2) {
      const text = JSON.stringify({ token_file: tokenFile, answer: msg.result ?? msg.error });
      fs.writeFileSync(outFile, text + "\n");
      console.log(text);
      child.stdin.end();
    }
  }
});
child.on("exit", (code) => process.exit(code ?? 1));
send({ id: 1, method: "initialize", params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "call_as", version: "1" } } });
