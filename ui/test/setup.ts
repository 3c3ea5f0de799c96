import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

// jsdom draws nothing and reports every attempt; the pages that draw (level meters) get no context, as
// before, without the noise.
HTMLCanvasElement.prototype.getContext = (() => null) as typeof HTMLCanvasElement.prototype.getContext;

// React reports a state update outside act(…) when a test moves on before the page has taken a back-end
// answer in: such a test checks a page that is still changing, so it fails (await flush() after the step).
let updatesOutsideAct = 0;
const reportError = console.error.bind(console);
console.error = (...args: unknown[]) => {
  if (typeof args[0] === "string" && args[0].includes("not wrapped in act(")) updatesOutsideAct++;
  reportError(...args);
};

afterEach(() => {
  cleanup();
  delete (window as { murmelo?: unknown }).murmelo;
  const outside = updatesOutsideAct;
  updatesOutsideAct = 0;
  if (outside > 0)
    throw new Error(`${outside} state update(s) outside act(…): the test went on before the page settled`);
});

// Page tests run as under the system's reduced-motion setting, so nothing waits for an animation; the motion
// tests turn motion on where they check it.
window.matchMedia = ((query: string) => ({
  matches: query === "(prefers-reduced-motion: reduce)",
  media: query,
  onchange: null,
  addEventListener() {},
  removeEventListener() {},
  addListener() {},
  removeListener() {},
  dispatchEvent: () => false,
})) as typeof window.matchMedia;
