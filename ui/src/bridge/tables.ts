// Names several views share: hotkey actions, languages, modifier bits, speech models.

export type HotkeyAction = "Dictate" | "EditMode" | "ReadSelection" | "ReadClipboard" | "StopSpeaking";

export const hotkeyActions: readonly HotkeyAction[] = [
  "Dictate",
  "EditMode",
  "ReadSelection",
  "ReadClipboard",
  "StopSpeaking",
];

export const actionLabels: Record<HotkeyAction, string> = {
  Dictate: "Take dictation",
  EditMode: "Edit what I've written",
  ReadSelection: "Read this to me",
  ReadClipboard: "Read what's on the clipboard",
  StopSpeaking: "Stop reading aloud",
};

export const actionHelp: Record<HotkeyAction, string> = {
  Dictate: "Speak, and your words land wherever your cursor is.",
  EditMode: "Highlight some text, hold the key, and tell me what to change.",
  ReadSelection: "Highlight something and I'll read it out loud.",
  ReadClipboard: "I'll read out whatever you copied last.",
  StopSpeaking:
    "Cuts me off mid-sentence. No hard feelings. Esc does this too, wherever you are — and so does tapping the pill.",
};

export const tapOnlyActions: ReadonlySet<HotkeyAction> = new Set<HotkeyAction>([
  "ReadSelection",
  "ReadClipboard",
  "StopSpeaking",
]);

export const languageNames: Record<string, string> = {
  en: "English",
  ml: "Malayalam",
  es: "Spanish",
  fr: "French",
  de: "German",
  it: "Italian",
  pt: "Portuguese",
  ru: "Russian",
  zh: "Chinese",
  ja: "Japanese",
  ko: "Korean",
  hi: "Hindi",
  ar: "Arabic",
  auto: "Auto-detect",
};

export function languageName(code: string): string {
  return languageNames[code] ?? code;
}

export const MOD_ALT = 1;
export const MOD_CONTROL = 2;
export const MOD_SHIFT = 4;
export const MOD_WIN = 8;
export const MOD_NOREPEAT = 0x4000;

export type AsrModel = "ParakeetEn" | "ParakeetMulti" | "WhisperTurbo" | "CohereTranscribe" | "OmniLingual";

export const modelOrder: readonly AsrModel[] = [
  "ParakeetEn",
  "ParakeetMulti",
  "WhisperTurbo",
  "CohereTranscribe",
  "OmniLingual",
];

export const modelLabels: Record<AsrModel, string> = {
  ParakeetEn: "English — best accuracy",
  ParakeetMulti: "European languages — best accuracy",
  WhisperTurbo: "Multilingual — 99 languages",
  CohereTranscribe: "Multilingual — alternative",
  OmniLingual: "Every language — backup",
};

export const modelDescriptions: Record<AsrModel, string> = {
  ParakeetEn: "Parakeet TDT 0.6B v2 (English) — default",
  ParakeetMulti: "Parakeet TDT 0.6B v3 (25 EU languages) — multilingual default",
  WhisperTurbo: "Whisper Large v3 Turbo (99 languages) — multilingual fallback",
  CohereTranscribe: "Cohere Transcribe 2B (14 languages) — alternative",
  OmniLingual: "OmniLingual ASR 300M (1600 languages) — last-resort fallback",
};

export const modelSizesMb: Record<AsrModel, number> = {
  ParakeetEn: 662,
  ParakeetMulti: 662,
  WhisperTurbo: 1037,
  CohereTranscribe: 1700,
  OmniLingual: 700,
};
