import type { ReactNode } from "react";
import type { AppSettings, SettingsPatch } from "../bridge/api";
import type { TabId } from "../shell/tabs";
import { TalkPage } from "./TalkPage";
import { HistoryPage } from "./HistoryPage";
import { DictionaryPage } from "./DictionaryPage";
import { SnippetsPage } from "./SnippetsPage";
import { SpeechAiPage } from "./SpeechAiPage";
import { ReadAloudPage, VoiceTtsPage } from "./voice";
import { EditSelectionPage } from "./EditSelectionPage";
import { TryPhrasePage } from "./TryPhrasePage";
import { PerAppModesPage } from "./PerAppModesPage";
import { ActivationPage } from "./ActivationPage";
import { AboutPage } from "./AboutPage";

export interface PageContext {
  settings: AppSettings;
  onUpdate: (patch: SettingsPatch) => void;
  onNavigate: (id: TabId) => void;
  onShowEdits: () => void;
  historyKind: "all" | "edit_mode";
  /** Tells the shell that entries were deleted, so the sidebar counts again. */
  onHistoryDeleted?: () => void;
  /** Saves any edit still waiting for its quiet period, at once. */
  flushSettings: () => Promise<void>;
}

export function renderPage(id: TabId, ctx: PageContext): ReactNode {
  switch (id) {
    case "talk":
      return <TalkPage settings={ctx.settings} onNavigate={ctx.onNavigate} />;
    case "history":
      return <HistoryPage initialKind={ctx.historyKind} onDeleted={ctx.onHistoryDeleted} />;
    case "dictionary":
      return (
        <DictionaryPage
          entries={ctx.settings.Dictionary ?? []}
          onChange={(Dictionary) => ctx.onUpdate({ Dictionary })}
        />
      );
    case "edit":
      return (
        <EditSelectionPage
          settings={ctx.settings}
          onUpdate={ctx.onUpdate}
          onNavigate={ctx.onNavigate}
          onShowEdits={ctx.onShowEdits}
          onFlush={ctx.flushSettings}
        />
      );
    case "try":
      return <TryPhrasePage />;
    case "read":
      return <ReadAloudPage settings={ctx.settings} />;
    case "voice":
      return <VoiceTtsPage settings={ctx.settings} onUpdate={ctx.onUpdate} onFlush={ctx.flushSettings} />;
    case "speech":
      return <SpeechAiPage settings={ctx.settings} onUpdate={ctx.onUpdate} onFlush={ctx.flushSettings} />;
    case "activation":
      return <ActivationPage settings={ctx.settings} onUpdate={ctx.onUpdate} />;
    case "about":
      return <AboutPage settings={ctx.settings} />;
    case "modes":
      return (
        <PerAppModesPage
          modes={ctx.settings.PerAppModes ?? []}
          onChange={(PerAppModes) => ctx.onUpdate({ PerAppModes })}
        />
      );
    case "snippets":
      return (
        <SnippetsPage snippets={ctx.settings.Snippets ?? []} onChange={(Snippets) => ctx.onUpdate({ Snippets })} />
      );
  }
}
