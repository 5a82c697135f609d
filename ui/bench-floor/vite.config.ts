// Builds the memory benchmark's React floor with the page's own toolchain and production settings:
// one classic script, which the floor program puts inline in its page. The build of the benchmarks
// gives the output folder (--outDir); nothing of it is kept in the repository.
import { defineConfig } from "vite";
import { fileURLToPath } from "node:url";

export const FLOOR_SCRIPT = "react-floor.js";

export default defineConfig({
  root: fileURLToPath(new URL(".", import.meta.url)),
  logLevel: "warn",
  build: {
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      input: fileURLToPath(new URL("main.ts", import.meta.url)),
      // In ASCII alone, as the page's script is built, so that WebKit keeps it as received.
      output: { format: "iife", charset: "ascii", entryFileNames: FLOOR_SCRIPT },
    },
  },
});
