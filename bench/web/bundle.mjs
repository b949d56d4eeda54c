// Bundles one bench entry of web/ into a single script for chromium, with
// the app's own aliases; shared by the benches that render real screens.
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../..");
const web = path.join(repo, "web");
const require = createRequire(path.join(web, "package.json"));

/** Writes outDir/fileName from entry (a file beside this one) as an IIFE named name. */
export async function bundleBenchEntry({ entry, outDir, name, fileName, minify = true }) {
  const { build } = await import(pathToFileURL(require.resolve("vite")).href);
  const react = (await import(pathToFileURL(require.resolve("@vitejs/plugin-react")).href)).default;
  await build({
    root: web,
    logLevel: "error",
    configFile: false,
    plugins: [react()],
    define: { "process.env.NODE_ENV": JSON.stringify("production") },
    resolve: {
      // The entry sits outside web/: its bare imports resolve from web/node_modules.
      alias: [
        { find: "@", replacement: path.join(web, "src") },
        { find: "@catalog", replacement: path.join(repo, "internal", "catalog") },
        {
          find: /^(react|react-dom|react-router|@tanstack\/react-query)(\/.*)?$/,
          replacement: path.join(web, "node_modules", "$1$2"),
        },
      ],
    },
    build: {
      outDir,
      emptyOutDir: false,
      ...(minify ? {} : { minify: false }),
      lib: { entry: path.join(here, entry), name, formats: ["iife"], fileName: () => fileName },
    },
  });
}
