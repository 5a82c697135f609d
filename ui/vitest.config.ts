import { defineConfig } from "vitest/config";
import SummaryReporter from "./tests/summary-reporter.ts";

export default defineConfig({
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "node",
    setupFiles: ["tests/unit/setup.ts"],
    reporters: ["default", new SummaryReporter("page-unit")],
  },
});
