export type TabId =
  | "talk"
  | "read"
  | "edit"
  | "try"
  | "history"
  | "dictionary"
  | "snippets"
  | "modes"
  | "activation"
  | "speech"
  | "voice"
  | "about";

export const tabGroups: { group: string; tabs: { id: TabId; label: string }[] }[] = [
  {
    group: "Do",
    tabs: [
      { id: "talk", label: "Talk" },
      { id: "read", label: "Read aloud" },
      { id: "edit", label: "Edit selection" },
      { id: "try", label: "Try a phrase" },
    ],
  },
  { group: "History", tabs: [{ id: "history", label: "Everything you've said" }] },
  {
    group: "Your words",
    tabs: [
      { id: "dictionary", label: "Dictionary" },
      { id: "snippets", label: "Snippets" },
      { id: "modes", label: "Per-app modes" },
    ],
  },
  {
    group: "Settings",
    tabs: [
      { id: "activation", label: "Activation" },
      { id: "speech", label: "Speech & AI" },
      { id: "voice", label: "Voice & TTS" },
      { id: "about", label: "About" },
    ],
  },
];
