// A stand-in for the daemon's HTTP API, for captures: every GET answers an
// empty list, every other method an empty object. Records each request.
//   node fake_daemon.mjs PORT_FILE LOG_FILE
import http from "node:http";
import fs from "node:fs";

const [portFile, logFile] = process.argv.slice(2);
const server = http.createServer((req, res) => {
  let raw = "";
  req.on("data", (c) => (raw += c));
  req.on("end", () => {
    fs.appendFileSync(logFile, JSON.stringify({ method: req.method, url: req.url, headers: req.headers, body: raw }) + "\n");
    res.writeHead(200, { "content-type": "application/json" });
    res.end(req.method === "GET" ? "[]\n" : "{}\n");
  });
});
server.listen(0, "127.0.0.1", () => fs.writeFileSync(portFile, String(server.address().port)));
process.on("SIGTERM", () => process.exit(0));
