import { defineConfig } from "vitest/config";

// Page tests: the built front end in headless Chromium, served through request routes, with a scripted
// stand-in for the shell's bridge. They share one browser, so the files run one after another.
export default defineConfig({
  test: {
    environment: "node",
    include: ["pages/**/*.test.ts"],
    testTimeout: 30_000,
    hookTimeout: 30_000,
    fileParallelism: false,
  },
});
