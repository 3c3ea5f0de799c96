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
    // The machine is shared with other builds; page tests query large DOMs and can be slow under load. The
    // deadline only ends a test that is stuck: every test waits on what the page shows, never on time.
    testTimeout: 180_000,
    // Every worker builds its own DOM before its first test; started all at once beside a full CPU load they
    // can miss the runner's fixed start deadline. Half the cores keep the start quick.
    maxWorkers: "50%",
  },
});
