// The one module through which views reach the back end: a wrapper per command, a subscription per event,
// the shell's own operations, and the helpers views share.
import { shell, withShell, type ShellEvent, type UpdateInfo, type UpdateProgress, type Monitor } from "./shell";
import type {
  AppPaths,
  AppSettings,
  AudioLevelPayload,
  FocusedApp,
  HistoryEntry,
  HotkeyConfig,
  HotkeyTest,
  LlmDownloadStatus,
  ModelProgressPayload,
  ResultPayload,
  SpeechModelState,
  StatusPayload,
  TtsVoice,
} from "./types";
import type { HotkeyAction } from "./tables";

export * from "./types";
export * from "./tables";
export { errorDetail, friendlyError, friendlyErrorRules, isCancelledDownload, isPermanentRefusal } from "./friendly";

function call<T = void>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return withShell((s) => s.invoke<T>(cmd, args));
}

export const api = {
  getSettings: () => call<AppSettings>("get_settings"),
  updateSettings: (newSettings: AppSettings) => call("update_settings", { newSettings }),
  testHotkey: (modifierKeys: number, virtualKey: number) =>
    call<HotkeyTest>("test_hotkey", { modifierKeys, virtualKey }),
  beginHotkeyCapture: () => call("begin_hotkey_capture"),
  endHotkeyCapture: () => call("end_hotkey_capture"),
  startPipeline: () => call("start_pipeline"),
  stopPipeline: () => call("stop_pipeline"),
  cancelPipeline: () => call("cancel_pipeline"),
  getPipelineState: () => call<{ is_recording: boolean }>("get_pipeline_state"),
  getSpeechModelState: () => call<SpeechModelState>("get_speech_model_state"),
  openMainWindow: () => call("open_main_window"),
  revealLogsDir: () => call("reveal_logs_dir"),
  revealPath: (path: string) => call("reveal_path", { path }),
  quit: () => call("quit_app"),
  detectFocusedApp: () => call<FocusedApp>("detect_focused_app"),
  pasteText: (text: string) => call("paste_text", { text }),
  listHistory: (query: string | null, limit: number, kind: "dictation" | "edit_mode" | null = null) =>
    call<HistoryEntry[]>("list_history", { query, limit, kind }),
  deleteHistoryEntry: (id: number) => call("delete_history_entry", { id }),
  retranscribeHistoryEntry: (id: number) => call<unknown>("retranscribe_history_entry", { id }),
  isModelDownloaded: (model: string) => call<boolean>("is_model_downloaded", { model }),
  downloadModel: (model: string) => call("download_model", { model }),
  /** Stops the downloads running under a download key; false when none runs. */
  cancelDownload: (model: string) => call<boolean>("cancel_download", { model }),
  deleteModel: (model: string) => call("delete_model", { model }),
  deleteTtsModel: () => call("delete_tts_model"),
  listAudioDevices: () => call<string[]>("list_audio_devices"),
  listTtsVoices: () => call<TtsVoice[]>("list_tts_voices"),
  listTtsOutputDevices: () => call<{ devices: string[]; default: string | null }>("list_tts_output_devices"),
  perAppModeShadows: () => call<number[][]>("per_app_mode_shadows"),
  appPaths: () => call<AppPaths>("app_paths"),
  startEditMode: () => call("start_edit_mode"),
  startSandboxCapture: () => call("start_sandbox_capture"),
  runEditSandbox: (text: string, instruction: string) => call<string>("run_edit_sandbox", { text, instruction }),
  speakText: (text: string) => call("speak_text", { text }),
  speakSelection: () => call("speak_selection"),
  speakClipboard: () => call("speak_clipboard"),
  stopSpeaking: () => call("stop_speaking"),
  isTtsReady: () => call<boolean>("is_tts_ready"),
  downloadTtsModel: () => call("download_tts_model"),
  overlayHeartbeat: () => call("overlay_heartbeat"),
  isLlmReady: () => call<boolean>("is_llm_ready"),
  downloadLlmModel: () => call<boolean>("download_llm_model"),
  llmDownloadStatus: () => call<LlmDownloadStatus | null>("llm_download_status"),
};

export const micTestApi = {
  start: () => call("start_mic_test"),
  stop: () => call<unknown>("stop_mic_test"),
};

export const ollamaApi = {
  pingOllama: (url: string, model: string) => call<string>("ping_ollama", { url, model }),
};

export const pauseApi = {
  set: (paused: boolean) => call("set_paused", { paused }),
  get: () => call<boolean>("is_paused"),
};

// The shell's own operations (version, updater, restart, the calling window, monitor, cursor, clipboard).
export const platform = {
  appVersion: () => withShell((s) => s.appVersion()),
  checkForUpdate: (timeout: number) => withShell<UpdateInfo | null>((s) => s.updater.check({ timeout })),
  downloadAndInstall: (onProgress: (p: UpdateProgress) => void) =>
    withShell((s) => s.updater.downloadAndInstall(onProgress)),
  relaunch: () => withShell((s) => s.relaunch()),
  showWindow: () => withShell((s) => s.window.show()),
  outerSize: () => withShell((s) => s.window.outerSize()),
  outerPosition: () => withShell((s) => s.window.outerPosition()),
  scaleFactor: () => withShell((s) => s.window.scaleFactor()),
  setPosition: (x: number, y: number) => withShell((s) => s.window.setPosition({ x, y })),
  setIgnoreCursorEvents: (ignore: boolean) => withShell((s) => s.window.setIgnoreCursorEvents(ignore)),
  setWindowShape: (box: { x: number; y: number; width: number; height: number; radius: number }) =>
    withShell((s) => s.window.setShape(box)),
  currentMonitor: () => withShell<Monitor | null>((s) => s.currentMonitor()),
  cursorPosition: () => withShell((s) => s.cursorPosition()),
  writeClipboard: (text: string) => withShell((s) => s.clipboard.writeText(text)),
  convertFileSrc: (path: string) => shell().convertFileSrc(path),
};

export type Unsubscribe = () => void;

function subscribe<P, H>(event: string, pick: (p: P) => H, handler: (h: H) => void): Promise<Unsubscribe> {
  return withShell((s) => s.listen<P>(event, (e: ShellEvent<P>) => handler(pick(e.payload))));
}

function listen<P>(event: string, handler: (p: P) => void): Promise<Unsubscribe> {
  return subscribe<P, P>(event, (p) => p, handler);
}

export const onPipelineStatus = (h: (p: StatusPayload) => void) => listen("pipeline://status", h);
export const onPipelineResult = (h: (p: ResultPayload) => void) => listen("pipeline://result", h);
export const onPipelinePaused = (h: (paused: boolean) => void) =>
  subscribe("pipeline://paused", (p: { paused: boolean }) => !!p?.paused, h);
export const onSpeechModelLoading = (h: (p: SpeechModelState) => void) => listen("asr://model-loading", h);
export const onAudioLevel = (h: (p: AudioLevelPayload) => void) => listen("pipeline://audio-level", h);
export const onModelProgress = (h: (p: ModelProgressPayload) => void) => listen("model://progress", h);
export const onEditModeChunk = (h: (p: { text: string }) => void) => listen("edit-mode://chunk", h);
export const onSettingsChanged = (h: (p: { hotkey_display_name: string }) => void) => listen("settings://changed", h);
export const onHistoryChanged = (h: () => void) =>
  subscribe(
    "history://changed",
    () => undefined,
    () => h(),
  );
export const onBootFailed = (h: (p: { message: string }) => void) => listen("boot://failed", h);
/** While a hotkey capture runs: a chord that another program took before any window saw it. */
export const onChordTaken = (h: (p: { modifier_keys: number; virtual_key: number }) => void) =>
  listen("hotkeys://chord-taken", h);
/** A dictation took the microphone from the running microphone test, which has ended. */
export const onMicTestEnded = (h: () => void) =>
  subscribe(
    "pipeline://mic-test-ended",
    () => undefined,
    () => h(),
  );
/** The calling window was shown (true) or hidden (false). */
export const onWindowVisibility = (h: (visible: boolean) => void) =>
  subscribe("shell://window-visibility", (p: { visible: boolean }) => !!p?.visible, h);
/** The overlay's own: the pointer has come within reach of its window, or moved, after a cursor answer said
 *  it was far or resting. */
export const onPointerNear = (h: () => void) =>
  subscribe(
    "shell://pointer-near",
    () => undefined,
    () => h(),
  );

/** Microphone level (0..1) to meter height: silence below about -55 dB, full at 0 dB. */
export function levelToMeter(value: number): number {
  if (!(value > 0.0018)) return 0;
  const db = 20 * Math.log10(value);
  return Math.min(1, Math.max(0, (db + 55) / 55));
}

export function findBinding(settings: AppSettings | null | undefined, action: HotkeyAction): HotkeyConfig | undefined {
  return settings?.Bindings?.find((b) => b.Action === action);
}

export function primaryBinding(settings: AppSettings | null | undefined): HotkeyConfig | undefined {
  return findBinding(settings, "Dictate") ?? settings?.Bindings?.[0];
}
