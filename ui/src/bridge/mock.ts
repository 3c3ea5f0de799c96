// An in-memory back end with the shell's face, for tests and for trying the pages in a plain browser.
import type { ShellEvent, ShellFace, UpdateInfo, UpdateProgress, Monitor } from "./shell";
import type { AppSettings, HistoryEntry } from "./types";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface MockOptions {
  settings?: AppSettings;
  history?: HistoryEntry[];
  version?: string;
  update?: UpdateInfo | null;
  monitor?: Monitor | null;
}

export interface MockBackend {
  face: ShellFace;
  /** Every command and shell operation called, in order. */
  calls: { cmd: string; args: Record<string, unknown> }[];
  callsOf(cmd: string): Record<string, unknown>[];
  /** Replaces the handler of one command; a thrown value (or a rejected promise) becomes the rejection. */
  on(cmd: string, handler: Handler): void;
  emit(event: string, payload?: unknown): void;
  listenerCount(event: string): number;
  settings: AppSettings;
  history: HistoryEntry[];
  paused: boolean;
  update: UpdateInfo | null;
  updateProgress: UpdateProgress[];
  install(): MockBackend;
}

export const defaultSettings = (): AppSettings => ({
  FirstRunComplete: true,
  Bindings: [{ ModifierKeys: 2 | 8, VirtualKey: 0, DisplayName: "Ctrl + Win", Mode: "PushToTalk", Action: "Dictate" }],
  AutoStartOnLogin: false,
  MinimizeToTray: true,
  CopyToClipboardAutomatically: false,
  UseAiEnhancement: true,
  VoiceCommandsEnabled: true,
  HistoryEnabled: true,
  CueSounds: true,
  SelectedModel: "ParakeetEn",
  ModelDownloaded: true,
  LlmRuntime: "Embedded",
  OllamaUrl: "http://localhost:11434",
  AiModel: "",
  Dictionary: [],
  Snippets: [],
  PerAppModes: [],
  Languages: ["en"],
  AudioDevice: null,
  TtsVoice: 0,
  TtsVoiceByLanguage: {},
  TtsPace: 1,
  TtsVolume: 1,
  TtsOutputDevice: null,
});

function clone<T>(v: T): T {
  return v === undefined ? v : JSON.parse(JSON.stringify(v));
}

export function createMockBackend(opts: MockOptions = {}): MockBackend {
  const listeners = new Map<string, Set<(e: ShellEvent) => void>>();
  let nextId = 1;
  const handlers = new Map<string, Handler>();

  const mock: MockBackend = {
    face: undefined as unknown as ShellFace,
    calls: [],
    callsOf: (cmd) => mock.calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    on: (cmd, h) => void handlers.set(cmd, h),
    emit: (event, payload = null) => {
      for (const h of [...(listeners.get(event) ?? [])]) h({ event, id: nextId++, payload });
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    settings: opts.settings ?? defaultSettings(),
    history: opts.history ?? [],
    paused: false,
    update: opts.update ?? null,
    updateProgress: [],
    install: () => {
      window.murmelo = mock.face;
      return mock;
    },
  };

  const defaults: Record<string, Handler> = {
    get_settings: () => clone(mock.settings),
    update_settings: (a) => {
      mock.settings = clone(a.newSettings as AppSettings);
      const b = mock.settings.Bindings ?? [];
      const primary = b.find((x) => x.Action === "Dictate") ?? b[0];
      mock.emit("settings://changed", { hotkey_display_name: primary?.DisplayName ?? "" });
      return null;
    },
    test_hotkey: () => ({ available: true, display_name: "", warning: null }),
    begin_hotkey_capture: () => null,
    end_hotkey_capture: () => null,
    get_pipeline_state: () => ({ is_recording: false }),
    get_speech_model_state: () => ({ loading: false, model: "parakeet-tdt" }),
    list_history: (a) => {
      const limit = Math.min(500, (a.limit as number | null) ?? 100);
      const q = ((a.query as string | null) ?? "").trim().toLowerCase();
      return clone(
        mock.history
          .filter((h) => !a.kind || h.kind === a.kind)
          .filter((h) => !q || (h.raw_text + " " + h.cleaned_text).toLowerCase().includes(q))
          .slice(0, limit),
      );
    },
    delete_history_entry: (a) => {
      mock.history = mock.history.filter((h) => h.id !== a.id);
      return null;
    },
    is_paused: () => mock.paused,
    set_paused: (a) => {
      mock.paused = !!a.paused;
      mock.emit("pipeline://paused", { paused: mock.paused });
      return null;
    },
    is_model_downloaded: () => false,
    is_tts_ready: () => false,
    is_llm_ready: () => false,
    llm_download_status: () => null,
    list_audio_devices: () => [],
    list_tts_voices: () =>
      ["M1", "M2", "M3", "M4", "M5", "F1", "F2", "F3", "F4", "F5"].map((name, id) => ({
        id,
        name,
        gender: id < 5 ? "male" : "female",
      })),
    list_tts_output_devices: () => ({ devices: [], default: null }),
    per_app_mode_shadows: () => (mock.settings.PerAppModes ?? []).map(() => []),
    app_paths: () => ({
      base: "/home/user/.murmelo",
      config: "/home/user/.murmelo/config",
      settings_file: "/home/user/.murmelo/config/settings.json",
      models: "/home/user/.murmelo/models",
      recordings: "/home/user/.murmelo/recordings",
      history_db: "/home/user/.murmelo/history.db",
      logs: "/home/user/.murmelo/logs",
    }),
    detect_focused_app: () => ({ exe_name: "", class_name: "", title: "", per_app_mode_index: null }),
  };

  const run = async (cmd: string, args: Record<string, unknown>) => {
    mock.calls.push({ cmd, args });
    const h = handlers.get(cmd) ?? defaults[cmd];
    if (!h) return null;
    try {
      return await h(args);
    } catch (e) {
      throw typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
    }
  };

  mock.face = {
    invoke: <T>(cmd: string, args: Record<string, unknown> = {}) => run(cmd, args) as Promise<T>,
    listen: <T>(event: string, handler: (e: ShellEvent<T>) => void) => {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      const h = handler as (e: ShellEvent) => void;
      set.add(h);
      return () => void set.delete(h);
    },
    appVersion: async () => ((await run("shell:app_version", {})) as string | null) ?? opts.version ?? "0.4.1",
    updater: {
      check: async (o) => {
        const r = await run("shell:update_check", { timeoutMs: o?.timeout ?? 8000 });
        return (r as UpdateInfo | null) ?? mock.update;
      },
      downloadAndInstall: async (onProgress) => {
        await run("shell:update_download_and_install", {});
        for (const p of mock.updateProgress) onProgress?.(p);
      },
    },
    relaunch: async () => void (await run("shell:relaunch", {})),
    window: {
      show: async () => void (await run("shell:window_show", {})),
      outerSize: async () => ((await run("shell:window_outer_size", {})) as never) ?? { width: 380, height: 72 },
      outerPosition: async () => ((await run("shell:window_outer_position", {})) as never) ?? { x: 0, y: 0 },
      scaleFactor: async () => ((await run("shell:window_scale_factor", {})) as number | null) ?? 1,
      setPosition: async (p) => void (await run("shell:window_set_position", p)),
      setIgnoreCursorEvents: async (ignore) => void (await run("shell:window_ignore_cursor_events", { ignore })),
      setShape: async (box) => void (await run("shell:window_set_shape", box)),
    },
    currentMonitor: async () => {
      const r = await run("shell:current_monitor", {});
      return (r as Monitor | null) ?? opts.monitor ?? null;
    },
    cursorPosition: async () => ((await run("shell:cursor_position", {})) as never) ?? { x: -10000, y: -10000 },
    clipboard: { writeText: async (text) => void (await run("shell:clipboard_write_text", { text })) },
    convertFileSrc: (path) => "asset://localhost/" + encodeURIComponent(path),
  };
  return mock;
}
