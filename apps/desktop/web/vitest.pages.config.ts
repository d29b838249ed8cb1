import { defineConfig } from "vitest/config";

// Page tests: the built front end in headless Chromium, served through request routes, with a scripted
// stand-in for the shell's bridge. They share one browser, so the files run one after another.
export default defineConfig({
  test: {
    environment: "node",
    include: ["pages/**/*.test.ts"],
    testTimeout: 90_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
