import { act } from "@testing-library/react";
import { createMockBackend, type MockOptions } from "../src/bridge/mock";

export function backend(opts: MockOptions = {}) {
  return createMockBackend(opts).install();
}

/** Lets pending promise callbacks run (and, under fake timers, moves time on by `ms`). */
export async function flush(ms = 0) {
  await act(async () => {
    if (ms && vi.isFakeTimers()) await vi.advanceTimersByTimeAsync(ms);
    else for (let i = 0; i < 5; i++) await Promise.resolve();
  });
}
