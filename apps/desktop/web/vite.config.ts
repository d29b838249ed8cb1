import { defineConfig } from "vitest/config";

// The build is embedded by the desktop application; the output folder can be moved with
// ORVELLO_WEB_OUT_DIR (the CMake build puts it in its own binary folder).
export default defineConfig({
  build: {
    outDir: process.env.ORVELLO_WEB_OUT_DIR || "dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: false,
    reportCompressedSize: false,
  },
  oxc: {
    jsx: { runtime: "automatic", importSource: "react" },
  },
  test: {
    environment: "jsdom",
    include: ["test/**/*.test.{ts,tsx}"],
    setupFiles: ["test/setup.ts"],
    restoreMocks: true,
    // The suite runs beside the other tests (ctest runs one job per core): a worker per core made
    // each start so slow on a loaded machine that the runner gave up on it (it waits 60 s, fixed).
    maxWorkers: 2,
    // A bound on a hung test, not a speed limit: typing into a form takes seconds on a loaded machine.
    testTimeout: 60_000,
  },
});
