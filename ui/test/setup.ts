import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

// jsdom draws nothing and reports every attempt; the pages that draw (level meters) get no context, as
// before, without the noise.
HTMLCanvasElement.prototype.getContext = (() => null) as typeof HTMLCanvasElement.prototype.getContext;

afterEach(() => {
  cleanup();
  delete (window as { murmelo?: unknown }).murmelo;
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
