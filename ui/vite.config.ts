import { defineConfig } from "vitest/config";

// The pages are served from the app's own origin under a policy that allows scripts from that origin only:
// the build emits one entry script and its assets under /assets/, with nothing inlined into index.html.
export default defineConfig({
  base: "/",
  build: {
    outDir: "dist",
    assetsDir: "assets",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
  },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["./test/setup.ts"],
    include: ["test/**/*.test.{ts,tsx}"],
    // The machine is shared with other builds; page tests query large DOMs and can be slow under load.
    testTimeout: 20_000,
  },
});
