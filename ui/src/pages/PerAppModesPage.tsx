import { useCallback, useEffect, useRef, useState } from "react";
import { api, onSettingsChanged, type PerAppMode } from "../bridge/api";
import { useSubscription } from "../bridge/hooks";
import { useStableKeys } from "../components/useStableKeys";
import {
  AnimatedListItem,
  AppAvatar,
  Button,
  Card,
  Chip,
  IconButton,
  Kicker,
  NoticeCard,
  PageFrame,
  PageHeader,
  SettingRow,
  Switch,
  TextArea,
  TextInput,
} from "../components/ui";
import { useFocusedApp } from "./common";
import { ListRemovalPrompts, useListRemoval } from "./removal";

export const formatHints = ["Default", "Casual", "Formal", "Code", "Markdown"];
export const longPromptChars = 80;
export const promptPresets: { name: string; prompt: string }[] = [
  {
    name: "Professional email",
    prompt:
      "Rewrite the dictation as the body of a polished, professional email — clear, courteous, and concise. Keep every fact, name, date, and commitment exactly as spoken. No subject line, and no signature unless one was dictated. Output only the email text.",
  },
  {
    name: "Casual chat",
    prompt:
      "Rewrite the dictation as a light, friendly chat message. Keep the meaning and every detail; contractions are fine. No emojis unless they were dictated. Output only the message.",
  },
  {
    name: "Tidy notes",
    prompt:
      "Restructure the dictation into tidy bullet notes. Preserve every fact and number. Group related points together. Output only the notes.",
  },
];

const newMode = (Name: string, ExePattern = "", ClassPattern = ""): PerAppMode => ({
  Name,
  App: { ExePattern, ClassPattern },
  SystemPrompt: "",
  FormatHint: "Default",
  Enabled: true,
  CaptureSelection: false,
});

/** The part of the shadow warning after the names of the shadowing modes. */
function shadowTail(count: number): string {
  const one = count === 1;
  return `${one ? "is" : "are"} above it and already ${one ? "matches" : "match"} the same apps. Move this one up to use it.`;
}

export function PerAppModesPage(props: { modes: PerAppMode[]; onChange: (list: PerAppMode[]) => void }) {
  const { modes, onChange } = props;
  const focused = useFocusedApp(2000);
  const [editing, setEditing] = useState<number | null>(null);
  const [promptAnim, setPromptAnim] = useState(0);
  const keys = useStableKeys(modes.length);
  const removal = useListRemoval({
    items: modes,
    onChange,
    keys,
    follow: setEditing,
    needsConfirm: (m) => (m.SystemPrompt ?? "").length > longPromptChars,
  });

  // The warnings are the back end's, for the list it holds: asked when the page opens and again each time an
  // edit's save has landed there (asking at the edit itself would only get the list before it). Only the latest
  // question's answer counts; a failed one hides the warnings.
  const [shadows, setShadows] = useState<number[][]>([]);
  const asked = useRef(0);
  const askShadows = useCallback(() => {
    const n = ++asked.current;
    api.perAppModeShadows().then(
      (s) => n === asked.current && setShadows(Array.isArray(s) ? s : []),
      () => n === asked.current && setShadows([]),
    );
  }, []);
  useEffect(() => askShadows(), [askShadows]);
  useSubscription(onSettingsChanged, askShadows);

  const patch = (i: number, p: Partial<PerAppMode>) => onChange(modes.map((m, j) => (j === i ? { ...m, ...p } : m)));
  const patchApp = (i: number, p: Partial<PerAppMode["App"]>) => patch(i, { App: { ...modes[i].App, ...p } });
  const append = (m: PerAppMode) => {
    keys.insertAt(modes.length);
    onChange([...modes, m]);
    setEditing(modes.length);
  };
  const move = (i: number, j: number) => {
    if (j < 0 || j >= modes.length) return;
    const next = [...modes];
    [next[i], next[j]] = [next[j], next[i]];
    keys.swap(i, j);
    setEditing((e) => (e === i ? j : e === j ? i : e));
    onChange(next);
  };
  const applyPrompt = (i: number, prompt: string) => {
    if ((modes[i].SystemPrompt ?? "").trim() === prompt.trim()) return;
    patch(i, { SystemPrompt: prompt });
    setPromptAnim((n) => n + 1);
  };
  const nameOf = (idx: number) => modes[idx]?.Name || `rule ${idx + 1}`;

  return (
    <PageFrame width={880}>
      <PageHeader
        kicker="Your words · Per-app modes"
        title="Different apps, different voice."
        sub="Tell me which app, and how you want me to sound in it."
        actions={
          <Button kind="ghost" size="sm" onClick={() => append(newMode("New mode"))}>
            + New mode
          </Button>
        }
      />
      {focused?.exe_name ? (
        <div
          data-testid="focused-app"
          className="flex flex-wrap items-center justify-end gap-3 mlo-notice"
          style={{
            marginBottom: 16,
            padding: "12px 16px",
            borderRadius: "var(--r-card)",
            background: "var(--accent-soft)",
            border: "1px solid var(--accent-line)",
          }}
        >
          <AppAvatar />
          <div style={{ flex: "1 1 200px", minWidth: 0, overflowWrap: "anywhere" }}>
            <Kicker>Focused now</Kicker>
            <div style={{ fontWeight: 600 }}>{focused.exe_name}</div>
            {focused.class_name && (
              <div className="mono" style={{ fontSize: 11, color: "var(--fg-3)" }}>
                {focused.class_name}
              </div>
            )}
          </div>
          <Button
            onClick={() => {
              const exe = focused.exe_name ?? "";
              const base = exe.replace(/\.exe$/i, "");
              append(newMode(exe ? base + " mode" : "New mode", exe, focused.class_name ?? ""));
            }}
          >
            + Make a mode for this app
          </Button>
        </div>
      ) : null}
      {modes.length === 0 ? (
        <NoticeCard
          title="No modes yet"
          body="I sound the same everywhere. Add one and I'll change how I write for a specific app."
          cta={
            <Button kind="secondary" onClick={() => append(newMode("New mode"))}>
              + New mode
            </Button>
          }
        />
      ) : (
        modes.map((m, i) => {
          const shadowedBy = m.Enabled ? (shadows[i] ?? []) : [];
          const open = editing === i;
          const prompt = (m.SystemPrompt ?? "").trim();
          return (
            <AnimatedListItem key={keys.keyAt(i)}>
              <Card padding={16} style={{ marginBottom: 10 }}>
                <div data-testid="mode-card">
                  {shadowedBy.length > 0 && (
                    <div
                      role="status"
                      data-testid="shadow-warning"
                      style={{
                        marginBottom: 10,
                        padding: "6px 10px",
                        borderRadius: "var(--r-input)",
                        background: "var(--warn-soft)",
                        border: "1px solid var(--warn-line)",
                        color: "var(--warn)",
                        fontSize: 12.5,
                      }}
                    >
                      ↑ This never runs — <b>{shadowedBy.map(nameOf).join(", ")}</b> {shadowTail(shadowedBy.length)}
                    </div>
                  )}
                  <div className="flex items-center gap-3">
                    <Switch
                      checked={!!m.Enabled}
                      onChange={(v) => patch(i, { Enabled: v })}
                      label={"Enable " + (m.Name || "mode")}
                    />
                    <div style={{ flex: 1, minWidth: 0 }}>
                      <input
                        aria-label="Mode name"
                        className="mlo-cell-input"
                        value={m.Name}
                        onChange={(e) => patch(i, { Name: e.target.value })}
                        style={{ width: "100%", fontSize: 14, fontWeight: 600, padding: "2px 6px", borderRadius: 6 }}
                      />
                      <div
                        className="mono"
                        style={{ fontSize: 11, color: "var(--fg-4)", paddingLeft: 6, overflowWrap: "anywhere" }}
                      >
                        exe: {m.App?.ExePattern || "*"} · class: {m.App?.ClassPattern || "*"}
                      </div>
                    </div>
                    <Chip mono on={!!m.Enabled}>
                      {m.FormatHint}
                    </Chip>
                    <IconButton label="Move up" disabled={i === 0} onClick={() => move(i, i - 1)}>
                      ↑
                    </IconButton>
                    <IconButton label="Move down" disabled={i === modes.length - 1} onClick={() => move(i, i + 1)}>
                      ↓
                    </IconButton>
                    <IconButton label={open ? "Close" : "Edit"} onClick={() => setEditing(open ? null : i)}>
                      {open ? "▴" : "···"}
                    </IconButton>
                    <IconButton label="Remove" destructive onClick={() => removal.ask(i)}>
                      ×
                    </IconButton>
                  </div>
                  {open && (
                    <div
                      className="mlo-notice space-y-3"
                      style={{ marginTop: 14, paddingTop: 14, borderTop: "1px solid #ffffff0a" }}
                    >
                      <div className="grid" style={{ gridTemplateColumns: "minmax(0, 1fr) minmax(0, 1fr)", gap: 12 }}>
                        <div>
                          <Kicker style={{ marginBottom: 4 }}>Match exe</Kicker>
                          <TextInput
                            mono
                            label="Match program file name"
                            placeholder="slack"
                            value={m.App?.ExePattern ?? ""}
                            onChange={(e) => patchApp(i, { ExePattern: e.target.value })}
                          />
                        </div>
                        <div>
                          <Kicker style={{ marginBottom: 4 }}>Match window class</Kicker>
                          <TextInput
                            mono
                            label="Match window class"
                            placeholder="Google-chrome"
                            value={m.App?.ClassPattern ?? ""}
                            onChange={(e) => patchApp(i, { ClassPattern: e.target.value })}
                          />
                        </div>
                      </div>
                      <div>
                        <Kicker style={{ marginBottom: 4 }}>Format hint</Kicker>
                        <div className="flex flex-wrap gap-2">
                          {formatHints.map((h) => (
                            <Chip key={h} mono on={m.FormatHint === h} onClick={() => patch(i, { FormatHint: h })}>
                              {h}
                            </Chip>
                          ))}
                        </div>
                      </div>
                      <div>
                        <Kicker style={{ marginBottom: 4 }}>System prompt</Kicker>
                        <div className="flex flex-wrap gap-2" style={{ marginBottom: 8 }}>
                          {promptPresets.map((p) => (
                            <Chip key={p.name} on={prompt === p.prompt.trim()} onClick={() => applyPrompt(i, p.prompt)}>
                              {p.name}
                            </Chip>
                          ))}
                          <span style={{ flex: 1 }} />
                          <Chip on={prompt === ""} onClick={() => applyPrompt(i, "")}>
                            Exactly my words
                          </Chip>
                        </div>
                        <div key={promptAnim} className="mlo-list-item">
                          <TextArea
                            rows={4}
                            label="How I should write for this app"
                            placeholder="Make this sound like a Slack message between teammates. Keep it short, no markdown."
                            value={m.SystemPrompt ?? ""}
                            onChange={(e) => patch(i, { SystemPrompt: e.target.value })}
                          />
                        </div>
                        <p style={{ fontSize: 12, color: "var(--fg-4)", marginTop: 6 }}>
                          With a custom style, I get creative freedom — without one, I keep your words exactly as you
                          said them.
                        </p>
                      </div>
                      <SettingRow
                        label="Use my selection as context"
                        hint="When this app matches, I'll grab whatever you've highlighted and use it to polish your dictation. Adds a blink (~200 ms) at the start."
                      >
                        <Switch
                          checked={!!m.CaptureSelection}
                          onChange={(v) => patch(i, { CaptureSelection: v })}
                          label="Use my selection as context"
                        />
                      </SettingRow>
                      <div className="flex justify-end">
                        <Button size="sm" onClick={() => setEditing(null)}>
                          Done
                        </Button>
                      </div>
                    </div>
                  )}
                </div>
              </Card>
            </AnimatedListItem>
          );
        })
      )}
      <ListRemovalPrompts
        removal={removal}
        confirm={{ title: "Delete this mode?", body: "It has a custom prompt you wrote — sure you want it gone?" }}
      />
    </PageFrame>
  );
}
