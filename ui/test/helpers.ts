import { act } from "@testing-library/react";
import { createMockBackend, type MockOptions } from "../src/bridge/mock";

export function backend(opts: MockOptions = {}) {
  const m = createMockBackend(opts).install();
  const emit = m.emit;
  m.emit = (event, payload) => act(() => emit(event, payload));
  return m;
}

/** Lets pending promise callbacks run (and, under fake timers, moves time on by `ms`). */
export async function flush(ms = 0) {
  await act(async () => {
    if (ms && vi.isFakeTimers()) await vi.advanceTimersByTimeAsync(ms);
    else for (let i = 0; i < 5; i++) await Promise.resolve();
  });
}
