// Prints the gzip size of the files the shell route loads: index.html and the
// scripts and styles it names (lazy screen chunks excluded).
import { readFileSync } from "node:fs";
import path from "node:path";
import { gzipSync } from "node:zlib";

const dist = process.argv[2] ?? "dist";
const html = readFileSync(path.join(dist, "index.html"), "utf8");
const files = ["index.html", ...[...html.matchAll(/(?:src|href)="\/(assets\/[^"]+\.(?:js|css))"/g)].map((m) => m[1])];
let total = 0;
for (const f of files) {
  const size = gzipSync(readFileSync(path.join(dist, f)), { level: 9 }).length;
  total += size;
  console.log(`  ${f.padEnd(48)} ${(size / 1024).toFixed(1).padStart(7)} kB gzip`);
}
console.log(`shell route: ${(total / 1024).toFixed(1)} kB gzip (${files.length} files)`);
