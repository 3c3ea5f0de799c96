import { useState } from "react";
import { api, findBinding, friendlyError, type AppSettings, type SettingsPatch } from "../bridge/api";
import { useHistoryChanged } from "../bridge/hooks";
import { Select } from "../components/Select";
import {
  Button,
  Card,
  Chip,
  ErrorNote,
  KeyCombo,
  Kicker,
  PageFrame,
  PageHeader,
  TextArea,
  TextInput,
} from "../components/ui";
import type { TabId } from "../shell/tabs";
import { BrainInstallPanel } from "./BrainInstallPanel";
import { hotkeyParts, useMounted, useRecentHistory } from "./common";

export const editSuggestions = [
  "make this casual",
  "translate to Japanese",
  "as bullets",
  "shorter, please",
  "fix the grammar",
];

export function clipText(text: string): string {
  return text.length > 220 ? text.slice(0, 220) + "…" : text;
}

export function EditSelectionPage(props: {
  settings: AppSettings;
  onUpdate: (p: SettingsPatch) => void;
  onNavigate: (id: TabId) => void;
  onShowEdits: () => void;
  /** Saves a pending edit of the settings; the back end acts on the saved ones. */
  onFlush?: () => Promise<void>;
}) {
  const { settings, onUpdate, onNavigate } = props;
  const [sampleText, setSampleText] = useState("The deliverable will be sent prior to end of business on Friday.");
  const [instruction, setInstruction] = useState("");
  const [result, setResult] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const [rewriting, setRewriting] = useState(false);
  const [pageError, setPageError] = useState<string | null>(null);
  const alive = useMounted();
  const recent = useRecentHistory(3, "edit_mode");
  const recentEdits = recent.rows ?? [];
  useHistoryChanged(recent.reload);

  const binding = findBinding(settings, "EditMode");
  const keys = hotkeyParts(binding?.DisplayName);

  const start = async () => {
    setPageError(null);
    setStarting(true);
    try {
      await props.onFlush?.();
      await api.startEditMode();
    } catch (e) {
      if (alive.current) setPageError(friendlyError(e));
    } finally {
      if (alive.current) setStarting(false);
    }
  };

  const run = async () => {
    setPageError(null);
    setResult(null);
    setRewriting(true);
    try {
      await props.onFlush?.();
      const r = await api.runEditSandbox(sampleText, instruction);
      if (alive.current) setResult(typeof r === "string" ? r : "");
    } catch (e) {
      if (alive.current) setPageError(friendlyError(e));
    } finally {
      if (alive.current) setRewriting(false);
    }
  };

  return (
    <PageFrame width={860}>
      <PageHeader
        kicker="Edit selection · Edit Mode"
        title="Highlight text. Hold the key. Tell me what to change."
        sub="I read your selection, listen to your instruction, and rewrite in place."
      />
      {settings.LlmRuntime === "Embedded" && (
        <BrainInstallPanel
          variant="inline"
          note="Edit Mode needs the brain to do its rewriting — one-time ~2.4 GB download, lives right here on this machine."
        />
      )}
      {settings.LlmRuntime === "Disabled" && (
        <div className="flex items-center gap-3 mlo-notice mlo-accent-panel" style={{ fontSize: 13 }}>
          <span style={{ flex: 1 }}>Edit Mode needs the AI switched on — that's the part that does the rewriting.</span>
          <Button kind="secondary" size="sm" onClick={() => onNavigate("speech")}>
            Turn it on in Speech & AI
          </Button>
        </div>
      )}
      <div className="flex flex-wrap gap-2" style={{ marginBottom: 28 }}>
        {editSuggestions.map((s) => (
          <Chip key={s} mono on={instruction === s} onClick={() => setInstruction(s)}>
            {s}
          </Chip>
        ))}
      </div>
      <Card title="What I need to edit">
        {/* Two columns where they fit, one under the other in a narrow window. */}
        <div className="grid" style={{ gridTemplateColumns: "repeat(auto-fit, minmax(240px, 1fr))", gap: 16 }}>
          <div>
            <Kicker style={{ marginBottom: 6 }}>Hotkey</Kicker>
            <div className="flex flex-wrap items-center gap-3">
              {keys.length ? (
                <KeyCombo keys={keys} />
              ) : (
                <span style={{ fontSize: 13, color: "var(--fg-3)" }}>No hotkey assigned yet</span>
              )}
              <Button kind="ghost" size="sm" onClick={() => onNavigate("activation")}>
                {binding ? "Change in Activation" : "Set in Activation"}
              </Button>
            </div>
          </div>
          <div>
            <Kicker style={{ marginBottom: 6 }}>AI brain</Kicker>
            <Select
              label="AI brain"
              value={settings.LlmRuntime ?? "Disabled"}
              options={[
                { value: "Disabled", label: "Off" },
                { value: "Ollama", label: "Ollama (local)" },
                { value: "Embedded", label: "Built-in" },
              ]}
              onChange={(v) => onUpdate({ LlmRuntime: v as AppSettings["LlmRuntime"] })}
            />
          </div>
        </div>
        <div className="flex items-center gap-3 mt-4">
          <Button disabled={starting || !binding} onClick={start}>
            {starting ? "Listening…" : "Start now"}
          </Button>
          {!binding && <span style={{ fontSize: 12.5, color: "var(--fg-3)" }}>Add an Edit Mode hotkey first.</span>}
        </div>
      </Card>
      {recentEdits.length > 0 && (
        <Card
          title="Your last edits"
          rightSlot={
            <Button kind="ghost" size="sm" onClick={props.onShowEdits}>
              See all
            </Button>
          }
        >
          {recentEdits.map((e) => (
            <div
              key={e.id}
              className="grid"
              data-testid="recent-edit"
              style={{ gridTemplateColumns: "1fr 1fr", gap: 12, padding: "8px 0" }}
            >
              <p
                className="mlo-selectable"
                style={{ fontSize: 13, color: "var(--fg-3)", borderLeft: "2px solid #ffffff14", paddingLeft: 10 }}
              >
                {clipText(e.raw_text)}
              </p>
              <p
                className="mlo-selectable"
                style={{
                  fontSize: 13,
                  whiteSpace: "pre-wrap",
                  borderLeft: "2px solid var(--accent-line)",
                  paddingLeft: 10,
                }}
              >
                {clipText(e.cleaned_text)}
              </p>
            </div>
          ))}
        </Card>
      )}
      <Card title="Try it">
        <TextArea rows={3} label="Text to rewrite" value={sampleText} onChange={(e) => setSampleText(e.target.value)} />
        <div className="flex items-center gap-2 mt-3">
          <TextInput
            mono
            label="What to change"
            placeholder="Tell me what to do…"
            value={instruction}
            onChange={(e) => setInstruction(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && instruction.trim() && !rewriting) void run();
            }}
            containerStyle={{ flex: 1 }}
          />
          <Button disabled={rewriting || !instruction.trim() || !sampleText.trim()} onClick={run}>
            {rewriting ? "Rewriting…" : "Run edit"}
          </Button>
        </div>
        {result !== null && (
          <div
            data-testid="edit-result"
            className="mlo-selectable mlo-note"
            style={{
              marginTop: 12,
              padding: "10px 14px",
              borderRadius: "var(--r-input)",
              background: "#f472b60d",
              border: "1px solid var(--accent-line)",
              whiteSpace: "pre-wrap",
              fontSize: 13.5,
            }}
          >
            {result}
          </div>
        )}
        <p style={{ fontSize: 12, color: "var(--fg-4)", marginTop: 10 }}>
          Same rewrite path as the real thing — but it stays right here. Real edits run on highlighted text in any app.
        </p>
      </Card>
      <ErrorNote message={pageError} />
    </PageFrame>
  );
}
