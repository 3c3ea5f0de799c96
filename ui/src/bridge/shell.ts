// What the desktop shell puts on `window.murmelo` for pages of the app's own origin.

export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface UpdateInfo {
  current_version: string;
  version: string;
  date?: string | null;
  body?: string | null;
  raw_json?: unknown;
}

export type UpdateProgress =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: unknown };

export interface Monitor {
  name: string | null;
  scale_factor: number;
  position: { x: number; y: number };
  size: { width: number; height: number };
  work_area: { position: { x: number; y: number }; size: { width: number; height: number } };
}

export interface ShellFace {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: (e: ShellEvent<T>) => void): () => void;
  appVersion(): Promise<string>;
  updater: {
    check(opts?: { timeout?: number }): Promise<UpdateInfo | null>;
    downloadAndInstall(onProgress?: (p: UpdateProgress) => void): Promise<void>;
  };
  relaunch(): Promise<void>;
  window: {
    show(): Promise<void>;
    outerSize(): Promise<{ width: number; height: number }>;
    outerPosition(): Promise<{ x: number; y: number }>;
    scaleFactor(): Promise<number>;
    setPosition(pos: { x: number; y: number }): Promise<void>;
    setIgnoreCursorEvents(ignore: boolean): Promise<void>;
    /** Cuts the window to a box with rounded ends (CSS pixels); ignored while a compositor draws. */
    setShape(box: { x: number; y: number; width: number; height: number; radius: number }): Promise<void>;
  };
  currentMonitor(): Promise<Monitor | null>;
  /** `within_reach: false` (overlay only): the pointer is far from the window, and the shell sends
   *  `shell://pointer-near` once it comes within reach; until then there is nothing to poll for.
   *  `resting: true` (overlay only): the pointer is where the previous answer found it, and the shell sends
   *  `shell://pointer-near` once it moves. */
  cursorPosition(): Promise<{ x: number; y: number; within_reach?: boolean; resting?: boolean }>;
  clipboard: { writeText(text: string): Promise<void> };
  convertFileSrc(path: string): string;
}

declare global {
  interface Window {
    murmelo?: ShellFace;
  }
}

/** The shell's face, looked up on each call so a test can swap it. Outside the app it is missing. */
export function shell(): ShellFace {
  const face = typeof window !== "undefined" ? window.murmelo : undefined;
  if (!face) throw new Error("The app's back end isn't reachable from this page.");
  return face;
}

/** Runs `fn` against the shell; a missing shell becomes a rejected promise rather than a throw. */
export function withShell<T>(fn: (s: ShellFace) => Promise<T> | T): Promise<T> {
  try {
    return Promise.resolve(fn(shell()));
  } catch (e) {
    return Promise.reject(e);
  }
}
