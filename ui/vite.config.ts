// Builds the page into the folder the program embeds (dist/ at the repository root).
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { readdirSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";

// The program's asset table names these six files, so the build must never rename them or add others.
export const PAGE_SCRIPT = "assets/index-eDuDEkTW.js";
export const PAGE_STYLE = "assets/index-W0tKh1SL.css";
export const PAGE_FILES = ["index.html", PAGE_SCRIPT, PAGE_STYLE, "tarnulogo.png", "favicon.svg", "tarnu-mark.svg"];

const outDir = fileURLToPath(new URL("../dist", import.meta.url));

function pinnedOutput(): Plugin {
  return {
    name: "tarnu-pinned-output",
    apply: "build",
    closeBundle() {
      const built = readdirSync(outDir, { recursive: true, withFileTypes: true })
        .filter((entry) => entry.isFile())
        .map((entry) => relative(outDir, join(entry.parentPath, entry.name)))
        .sort();
      if (built.join() !== [...PAGE_FILES].sort().join()) {
        throw new Error(`the page must build to ${PAGE_FILES.join(", ")} only, got ${built.join(", ")}`);
      }
    },
  };
}

export default defineConfig({
  plugins: [react(), tailwindcss(), pinnedOutput()],
  base: "/",
  build: {
    outDir,
    emptyOutDir: true,
    // Inlined images would be fine, but fonts or icons split into files would escape the table.
    assetsInlineLimit: 100_000,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        // Every character past ASCII written as its escape: WebKit keeps a script of ASCII alone
        // as the very bytes it received, and decodes any other into a copy of its own at two
        // bytes a character, which the page's process holds for as long as the page runs.
        charset: "ascii",
        entryFileNames: PAGE_SCRIPT,
        chunkFileNames: PAGE_SCRIPT,
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith(".css")) ? PAGE_STYLE : "assets/[name][extname]",
      },
    },
  },
});
