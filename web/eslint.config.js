import { readdirSync } from "node:fs";
import js from "@eslint/js";
import checkFile from "eslint-plugin-check-file";
import importX from "eslint-plugin-import-x";
import { createTypeScriptImportResolver } from "eslint-import-resolver-typescript";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

// The layers of src/ (docs/architecture.md, "Web layers"): a screen imports the
// shared layers, never another screen or the shell; the shared layers import
// no screen and no shell; only the shell composes screens.
const screens = readdirSync(new URL("./src/screens", import.meta.url), { withFileTypes: true })
  .filter((d) => d.isDirectory())
  .map((d) => d.name);
const shared = ["api", "auth", "components", "events", "lib", "native", "stores", "strings"];
const zones = [
  ...screens.map((name) => ({
    target: `./src/screens/${name}`,
    from: "./src/screens",
    except: [`./${name}`],
    message: "A screen does not import another screen: move what both need to lib/, components/ or strings/.",
  })),
  {
    target: "./src/screens",
    from: "./src/shell",
    message: "A screen does not import the shell: shared queries are in api/, shared helpers in lib/.",
  },
  ...shared.map((layer) => ({
    target: `./src/${layer}`,
    from: ["./src/screens", "./src/shell"],
    message: "A shared layer imports no screen and no shell.",
  })),
];

// Query keys come from the factories of src/api/keys.ts, so a key is spelled once;
// an array literal counts as well under `as const` or `satisfies`.
const typed = ":matches(TSAsExpression, TSSatisfiesExpression)";
const keyProperty = "Property[key.name='queryKey']";
const cacheCall = "CallExpression[callee.property.name=/^(getQueryData|setQueryData|invalidate)$/]";
const keyLiteral = {
  selector: [`${keyProperty} > ArrayExpression.value`, `${keyProperty} > ${typed}.value > ArrayExpression.expression`].join(", "),
  message: "Build query keys with the factories of @/api/keys (or take them from @/api/queries).",
};
const cacheCallLiteral = {
  selector: [
    `${cacheCall} > ArrayExpression.arguments:first-child`,
    `${cacheCall} > ${typed}.arguments:first-child > ArrayExpression.expression`,
  ].join(", "),
  message: "Build query keys with the factories of @/api/keys (or take them from @/api/queries).",
};

// A visible text lives in a strings file (docs/architecture.md, "Visible texts"):
// Hangul anywhere else is an inline text.
const hangul = "/[\\u3131-\\u318E\\uAC00-\\uD7A3]/";
const inlineText = [
  { selector: `Literal[value=${hangul}]`, message: "Visible texts live in the screen's strings.ts or in src/strings/." },
  {
    selector: `TemplateElement[value.raw=${hangul}]`,
    message: "Visible texts live in the screen's strings.ts or in src/strings/.",
  },
  { selector: `JSXText[value=${hangul}]`, message: "Visible texts live in the screen's strings.ts or in src/strings/." },
];
const stringsFiles = ["src/strings/**", "src/screens/*/strings.ts"];
const tests = ["src/**/*.test.{ts,tsx}", "src/test/**"];

export default tseslint.config(
  { ignores: ["dist/", "node_modules/"] },
  {
    files: ["src/**/*.{ts,tsx}", "vite.config.ts"],
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    languageOptions: { globals: globals.browser },
    plugins: { "react-hooks": reactHooks, import: importX, "check-file": checkFile },
    settings: {
      "import-x/extensions": [".ts", ".tsx", ".js"],
      "import-x/parsers": { "@typescript-eslint/parser": [".ts", ".tsx"] },
      "import-x/resolver-next": [createTypeScriptImportResolver({ project: "./tsconfig.json" })],
    },
    rules: {
      ...reactHooks.configs.recommended.rules,
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
      "import/no-cycle": "error",
      "import/no-restricted-paths": ["error", { zones }],
      "no-restricted-syntax": ["error", keyLiteral, cacheCallLiteral, ...inlineText],
      // File names: modules camelCase, a file named after the component it
      // exports PascalCase, tests and declarations by their first part.
      "check-file/filename-naming-convention": [
        "error",
        { "src/**/*.ts": "CAMEL_CASE", "src/**/*.tsx": "+([A-Za-z0-9])" },
        { ignoreMiddleExtensions: true },
      ],
      "check-file/folder-naming-convention": ["error", { "src/**/": "CAMEL_CASE" }],
    },
  },
  {
    // The look's primitives keep the kebab-case names of the kit they follow.
    files: ["src/components/ui/**"],
    rules: { "check-file/filename-naming-convention": ["error", { "**/*.tsx": "KEBAB_CASE" }] },
  },
  {
    files: stringsFiles,
    rules: { "no-restricted-syntax": ["error", keyLiteral, cacheCallLiteral] },
  },
  {
    // The API layer builds the keys.
    files: ["src/api/**"],
    rules: { "no-restricted-syntax": ["error", ...inlineText] },
  },
  {
    // Tests name keys and texts as the daemon's contract and the screens do,
    // so a factory or a strings file that drifts fails a test.
    files: tests,
    rules: { "no-restricted-syntax": "off" },
  },
  {
    files: ["src/auth/token-inject.js"],
    extends: [js.configs.recommended],
    languageOptions: { globals: globals.browser, sourceType: "script" },
  },
  {
    files: ["e2e/**/*.mjs", "scripts/**/*.mjs"],
    extends: [js.configs.recommended],
    // Journeys also hold functions that run in the page.
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
);
