import { describe, expect, it } from "vitest";
import type { MCPPreset, MCPServerInfo } from "@/api/types";
import { customServers, parseEnvText, presetEnvBody, splitArgs } from "./connectorRules";

const KEEP = "__VELMAR_SECRET_UNCHANGED__";

describe("environment text", () => {
  it.each([
    ["blank lines", "\n  \nA=1\n\n", { A: "1" }],
    ["line opening with =", "=x\nB=2", { B: "2" }],
    ["no =", "JUSTTEXT\nC=3", { C: "3" }],
    ["two =", "URL = a=b=c ", { URL: "a=b=c" }],
    ["repeated key, later wins", "K=1\nK=2", { K: "2" }],
    ["spaces around key and value", "  KEY  =  v a l  ", { KEY: "v a l" }],
    ["empty value kept", "E=", { E: "" }],
    ["windows line ends", "A=1\r\nB=2\r\n", { A: "1", B: "2" }],
  ])("%s", (_name, text, want) => {
    expect(parseEnvText(text)).toEqual(want);
  });
});

describe("arguments split", () => {
  it.each([
    ["  -y   @scope/server@latest  ", ["-y", "@scope/server@latest"]],
    ["", []],
    [" \t\n ", []],
    ["a\tb\nc", ["a", "b", "c"]],
  ])("%j", (text, want) => {
    expect(splitArgs(text)).toEqual(want);
  });
});

describe("preset env body", () => {
  it.each([
    ["stored + retyped", ["A", "B"], { B: "new" }, { A: KEEP, B: "new" }],
    ["stored only", ["A", "B"], {}, { A: KEEP, B: KEEP }],
    ["new key beside a stored one", ["A"], { B: " v " }, { A: KEEP, B: "v" }],
    ["blank typed value keeps the stored one", ["A"], { A: "  " }, { A: KEEP }],
    ["nothing stored", [], { A: "x", B: "" }, { A: "x" }],
  ])("%s", (_name, stored, typed, want) => {
    expect(presetEnvBody(stored, typed)).toEqual(want);
  });
});

describe("custom servers", () => {
  const preset = (id: string) => ({ id, label: id, description: "", command: "npx", args: [], env: {} }) as MCPPreset;
  const server = (name: string) => ({ server: name, tools: [], env_keys: [] }) as MCPServerInfo;
  it("a server named like a preset is not custom", () => {
    expect(
      customServers([preset("github"), preset("slack")], [server("github"), server("mine"), server("z")]).map((s) => s.server),
    ).toEqual(["mine", "z"]);
  });
});
