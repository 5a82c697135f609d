import { defineConfig } from "vitest/config";
import SummaryReporter from "./tests/summary-reporter.ts";

export default defineConfig({
  test: {
    include: ["tests/browser/**/*.test.ts"],
    environment: "node",
    testTimeout: 30_000,
    hookTimeout: 30_000,
    reporters: ["default", new SummaryReporter("page-browser")],
  },
});
