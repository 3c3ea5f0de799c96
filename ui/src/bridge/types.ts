// The shapes the back end sends, as far as the pages read them.
import type { HotkeyAction } from "./tables";

export interface HotkeyConfig {
  ModifierKeys: number;
  VirtualKey: number;
  DisplayName: string;
  Mode: "Toggle" | "PushToTalk";
  Action: HotkeyAction;
  [key: string]: unknown;
}

export interface DictionaryEntry {
  Pattern: string;
  Replacement: string;
  WordBoundary: boolean;
}

export interface Snippet {
  Trigger: string;
  Expansion: string;
}

export interface PerAppMode {
  Name: string;
  App: { ExePattern: string; ClassPattern: string };
  SystemPrompt: string;
  FormatHint: string;
  Enabled: boolean;
  CaptureSelection: boolean;
  [key: string]: unknown;
}

/** The settings object exactly as the back end hands it out; unknown keys pass through untouched. */
export interface AppSettings {
  FirstRunComplete?: boolean;
  Bindings?: HotkeyConfig[];
  AutoStartOnLogin?: boolean;
  MinimizeToTray?: boolean;
  CopyToClipboardAutomatically?: boolean;
  UseAiEnhancement?: boolean;
  VoiceCommandsEnabled?: boolean;
  HistoryEnabled?: boolean;
  CueSounds?: boolean;
  SelectedModel?: string;
  ModelDownloaded?: boolean;
  LlmRuntime?: "Embedded" | "Ollama" | "Disabled";
  OllamaUrl?: string;
  AiModel?: string;
  Dictionary?: DictionaryEntry[];
  Snippets?: Snippet[];
  PerAppModes?: PerAppMode[];
  Languages?: string[];
  AudioDevice?: string | null;
  TtsVoice?: number;
  TtsVoiceByLanguage?: Record<string, number>;
  TtsPace?: number;
  TtsVolume?: number;
  TtsOutputDevice?: string | null;
  [key: string]: unknown;
}

export type SettingsPatch = Partial<AppSettings>;

export type PipelineStatus = "idle" | "listening" | "processing" | "injecting" | "speaking" | "error";

export interface StatusPayload {
  status: PipelineStatus;
  message: string | null;
}

/** Whether the speech engine is loading its model now; a dictation made meanwhile waits for it. */
export interface SpeechModelState {
  loading: boolean;
  model: string;
}

export interface ResultPayload {
  text: string;
  raw: string;
}

export interface AudioLevelPayload {
  level: number;
  peak: number;
}

export interface ModelProgressPayload {
  model: string;
  file_index: number;
  file_total: number;
  file_name?: string;
  bytes_downloaded?: number;
  bytes_total?: number | null;
  overall_bytes: number;
  overall_total: number;
  phase?: "download" | "extract";
}

export interface HistoryEntry {
  id: number;
  created_at: string;
  raw_text: string;
  cleaned_text: string;
  audio_path: string | null;
  focused_app_exe: string | null;
  duration_ms: number | null;
  kind: "dictation" | "edit_mode";
}

export interface HotkeyTest {
  available: boolean;
  display_name: string;
  warning: string | null;
}

export interface AppPaths {
  base: string;
  config: string;
  settings_file: string;
  models: string;
  recordings: string;
  history_db: string;
  logs: string;
}

export interface TtsVoice {
  id: number;
  name: string;
  gender: "male" | "female";
}

export interface LlmDownloadStatus {
  model: string;
  file_name: string;
  bytes_downloaded: number;
  bytes_total: number | null;
}

/** The window that has the keyboard focus, as `detect_focused_app` describes it. */
export interface FocusedApp {
  exe_name: string;
  class_name: string;
  title: string;
  /** The position in `PerAppModes` of the mode a dictation there would use; null when none applies. */
  per_app_mode_index?: number | null;
}
