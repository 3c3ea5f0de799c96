import { useCallback, useEffect, useRef, useState } from "react";
import {
  api,
  friendlyError,
  micTestApi,
  modelDescriptions,
  modelLabels,
  modelOrder,
  modelSizesMb,
  ollamaApi,
  onAudioLevel,
  onMicTestEnded,
  onWindowVisibility,
  type AppSettings,
  type AsrModel,
  type AudioLevelPayload,
  type SettingsPatch,
  type Unsubscribe,
} from "../bridge/api";
import { useSubscription } from "../bridge/hooks";
import { Select } from "../components/Select";
import {
  Button,
  Card,
  Chip,
  ErrorNote,
  Kicker,
  PageFrame,
  PageHeader,
  ProgressBar,
  SettingRow,
  Spinner,
  Switch,
  TextInput,
} from "../components/ui";
import { BrainInstallPanel } from "./BrainInstallPanel";
import { chooseModelForLanguages, LanguagePicker, useDownload } from "./downloads";

const MB = 1048576;

export function modelBlurb(model: string | undefined): string {
  switch (model) {
    case "ParakeetEn":
      return "English — tuned for the sharpest ear";
    case "ParakeetMulti":
      return "25 European languages, one set of ears";
    case "WhisperTurbo":
      return "99 languages — the polyglot";
    case "CohereTranscribe":
      return "14 languages — the alternative";
    default:
      return "1600 languages — the everything-else backup";
  }
}

type Props = { settings: AppSettings; onUpdate: (p: SettingsPatch) => void; onFlush?: () => Promise<void> };

export function SpeechAiPage({ settings, onUpdate, onFlush }: Props) {
  const languages = settings.Languages && settings.Languages.length ? settings.Languages : ["en"];
  const auto = chooseModelForLanguages(languages);
  const selected = (settings.SelectedModel ?? auto) as string;
  const overridden = selected !== auto;
  const [advanced, setAdvanced] = useState(false);

  const toggleLanguage = (code: string) => {
    let next = languages.includes(code) ? languages.filter((c) => c !== code) : [...languages, code];
    if (!next.length) next = ["en"];
    onUpdate(overridden ? { Languages: next } : { Languages: next, SelectedModel: chooseModelForLanguages(next) });
  };

  return (
    <PageFrame>
      <PageHeader kicker="Settings · Speech & AI" title="Languages and the model that hears them." />
      <Card title="Languages you speak" rightSlot={<Kicker>Pick what fits</Kicker>}>
        <LanguagePicker selected={languages} onToggle={toggleLanguage} />
      </Card>
      <CurrentModelCard model={selected} auto={auto} overridden={overridden} />
      <SpeechModelCard model={selected} />
      <Card
        title="Tidy up my dictation with AI"
        description="Cleans filler words, fixes punctuation, keeps it sounding like you."
        rightSlot={
          <Switch
            checked={!!settings.UseAiEnhancement}
            onChange={(v) => onUpdate({ UseAiEnhancement: v })}
            label="Tidy up my dictation with AI"
          />
        }
      >
        <div className="flex gap-2" style={{ marginBottom: 12 }}>
          {(
            [
              ["Disabled", "Off"],
              ["Embedded", "Built-in"],
              ["Ollama", "Ollama"],
            ] as const
          ).map(([value, label]) => (
            <Chip key={value} on={settings.LlmRuntime === value} onClick={() => onUpdate({ LlmRuntime: value })}>
              {label}
            </Chip>
          ))}
        </div>
        {settings.LlmRuntime === "Ollama" && <OllamaSettings settings={settings} onUpdate={onUpdate} />}
        {settings.LlmRuntime === "Embedded" && <BrainInstallPanel variant="card" />}
      </Card>
      <Card padding={0}>
        <button
          type="button"
          aria-expanded={advanced}
          onClick={() => setAdvanced((v) => !v)}
          className="flex items-center justify-between w-full"
          style={{ padding: "14px 20px", cursor: "pointer", fontSize: 14, fontWeight: 600 }}
        >
          Advanced
          <span
            aria-hidden="true"
            style={{
              transform: advanced ? "rotate(180deg)" : undefined,
              transition: "transform var(--dur-fast) var(--ease)",
            }}
          >
            ▾
          </span>
        </button>
        {advanced && (
          <div className="mlo-notice" style={{ borderTop: "1px solid #ffffff0a", padding: "8px 20px 16px" }}>
            <SettingRow label="Pick my ears yourself" hint="If you'd rather choose than let me." divider>
              <div className="flex items-center gap-2">
                <Select
                  mono
                  label="Speech model"
                  value={selected}
                  options={modelOrder.map((m) => ({ value: m as string, label: modelDescriptions[m] }))}
                  onChange={(v) => onUpdate({ SelectedModel: v })}
                  style={{ minWidth: 280, maxWidth: 380 }}
                />
                {overridden && (
                  <Button kind="ghost" size="sm" onClick={() => onUpdate({ SelectedModel: auto })}>
                    Reset to auto-pick
                  </Button>
                )}
              </div>
            </SettingRow>
            <AudioDeviceRow settings={settings} onUpdate={onUpdate} />
            <MicTestRow onFlush={onFlush} />
          </div>
        )}
      </Card>
    </PageFrame>
  );
}

function CurrentModelCard(props: { model: string; auto: AsrModel; overridden: boolean }) {
  const dl = useDownload(props.model);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const reinstall = async () => {
    setError(null);
    setBusy(true);
    try {
      await api.deleteModel(props.model);
      await dl.start();
    } catch (e) {
      setError(friendlyError(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Card
      kicker="Current model"
      title={<span style={{ fontSize: 17 }}>{modelBlurb(props.model)}</span>}
      description={
        props.overridden
          ? "You chose this one — I'd have picked " + modelBlurb(props.auto) + "."
          : "I picked this for the languages you speak"
      }
      rightSlot={
        <Button kind="ghost" size="sm" disabled={busy || dl.downloading || !dl.downloaded} onClick={reinstall}>
          {busy || dl.downloading ? "Reinstalling…" : "Reinstall"}
        </Button>
      }
    >
      <ErrorNote message={error} />
    </Card>
  );
}

function SpeechModelCard(props: { model: string }) {
  const dl = useDownload(props.model);
  const size = modelSizesMb[props.model as AsrModel] ?? 0;
  const label = modelLabels[props.model as AsrModel] ?? props.model;
  const p = dl.progress;
  const pill = dl.downloaded
    ? { text: "ready", tone: "ok" }
    : dl.downloading
      ? { text: "on its way…", tone: "accent" }
      : { text: "not installed", tone: "warn" };
  return (
    <Card
      title={"Your ears: " + label}
      description={
        dl.downloaded
          ? "Your ears are ready."
          : `One-time download, ~${size} MB. Lives on this machine, like everything else.`
      }
      rightSlot={
        <span
          key={pill.text}
          data-testid="model-status"
          className="mono mlo-chip"
          data-mlo-pop="true"
          style={{
            fontSize: 11,
            padding: "2px 8px",
            borderRadius: 999,
            color: `var(--${pill.tone})`,
            background: `var(--${pill.tone}-soft)`,
            border: `1px solid var(--${pill.tone}-line, var(--accent-line))`,
          }}
        >
          {pill.text}
        </span>
      }
    >
      {!dl.downloaded && !dl.downloading && (
        <Button kind="secondary" style={{ width: "100%" }} onClick={() => void dl.start().catch(() => {})}>
          Get it (~{size} MB)
        </Button>
      )}
      {dl.downloading && (
        <div>
          <div className="flex justify-between mono" style={{ fontSize: 12, color: "var(--fg-2)", marginBottom: 6 }}>
            <span>{p && p.file_total > 1 ? `Part ${p.file_index} of ${p.file_total}` : "Downloading"}</span>
            <span>
              {p ? `${Math.round(p.overall_bytes / MB)} / ${Math.round(p.overall_total / MB)} MB` : "starting…"}
            </span>
          </div>
          <ProgressBar value={p ? Math.min(100, (p.overall_bytes / Math.max(1, p.overall_total)) * 100) : null} />
          <div className="flex justify-end" style={{ marginTop: 8 }}>
            <Button kind="ghost" size="sm" onClick={() => void dl.cancel()}>
              Cancel
            </Button>
          </div>
        </div>
      )}
      <ErrorNote message={dl.error} />
    </Card>
  );
}

function OllamaSettings({ settings, onUpdate }: Props) {
  const [pending, setPending] = useState(false);
  const [reply, setReply] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);
  const test = async () => {
    setReply(null);
    setError(null);
    setPending(true);
    try {
      const r = await ollamaApi.pingOllama(settings.OllamaUrl ?? "", settings.AiModel ?? "");
      if (alive.current) setReply(String(r ?? ""));
    } catch (e) {
      if (alive.current) setError(friendlyError(e));
    } finally {
      if (alive.current) setPending(false);
    }
  };
  return (
    <div className="space-y-2">
      <div className="flex gap-2">
        <TextInput
          mono
          label="Ollama server address"
          placeholder="http://localhost:11434"
          value={settings.OllamaUrl ?? ""}
          onChange={(e) => onUpdate({ OllamaUrl: e.target.value })}
          containerStyle={{ flex: 1 }}
        />
        <TextInput
          mono
          label="Ollama model name"
          placeholder="qwen3:1.7b"
          value={settings.AiModel ?? ""}
          onChange={(e) => onUpdate({ AiModel: e.target.value })}
          containerStyle={{ flex: 1 }}
        />
      </div>
      <div className="flex items-center gap-2" style={{ fontSize: 13 }}>
        <span className="flex items-center gap-2 flex-1" data-testid="ollama-status">
          {reply !== null ? (
            <>
              <span style={{ width: 7, height: 7, borderRadius: 999, background: "var(--ok)" }} />
              <span className="mlo-selectable">{"Reachable · reply: " + reply.slice(0, 40)}</span>
            </>
          ) : pending ? (
            <>
              <Spinner /> Checking…
            </>
          ) : (
            <span style={{ color: "var(--fg-3)" }}>Tap test and I'll see if I can reach it.</span>
          )}
        </span>
        <Button kind="ghost" size="sm" disabled={pending} onClick={test}>
          {pending ? "Pinging…" : "Test connection"}
        </Button>
      </div>
      <ErrorNote message={error} />
    </div>
  );
}

function AudioDeviceRow({ settings, onUpdate }: Props) {
  const [devices, setDevices] = useState<string[]>([]);
  useEffect(() => {
    let gone = false;
    api.listAudioDevices().then(
      (d) => !gone && setDevices(Array.isArray(d) ? d : []),
      () => {},
    );
    return () => {
      gone = true;
    };
  }, []);
  const DEFAULT = "\u0000default";
  return (
    <SettingRow label="Audio device" hint="Which microphone to listen to." divider>
      <Select
        label="Audio device"
        value={settings.AudioDevice ?? DEFAULT}
        options={[{ value: DEFAULT, label: "System default" }, ...devices.map((d) => ({ value: d, label: d }))]}
        onChange={(v) => onUpdate({ AudioDevice: v === DEFAULT ? null : v })}
        style={{ minWidth: 280, maxWidth: 360 }}
      />
    </SettingRow>
  );
}

function MicTestRow(props: { onFlush?: () => Promise<void> }) {
  const [running, setRunning] = useState(false);
  const [level, setLevel] = useState(0);
  const unlisten = useRef<Unsubscribe | null>(null);
  const runningRef = useRef(false);

  // The row back at rest, for a test that has ended without the page.
  const settle = useCallback(() => {
    runningRef.current = false;
    unlisten.current?.();
    unlisten.current = null;
    setRunning(false);
  }, []);
  const stop = useCallback(() => {
    if (!runningRef.current) return;
    runningRef.current = false;
    unlisten.current?.();
    unlisten.current = null;
    void micTestApi.stop().catch(() => {});
  }, []);
  useEffect(() => stop, [stop]);
  // A dictation takes the microphone from the test and ends it.
  useSubscription(
    onMicTestEnded,
    useCallback(() => {
      if (runningRef.current) settle();
    }, [settle]),
  );
  // A hidden window keeps the page alive, so the test would go on holding the microphone unseen.
  useSubscription(
    onWindowVisibility,
    useCallback(
      (visible: boolean) => {
        if (visible) return;
        stop();
        setRunning(false);
      },
      [stop],
    ),
  );

  const start = async () => {
    runningRef.current = true;
    // The test records from the device chosen a moment ago, so that choice is saved first.
    await props.onFlush?.();
    if (!runningRef.current) return;
    void micTestApi.start().catch(() => {});
    onAudioLevel((p: AudioLevelPayload) => setLevel(Math.min(1, (0.7 * p.peak + 0.3 * p.level) * 6))).then(
      (u) => {
        if (runningRef.current) unlisten.current = u;
        else u();
      },
      () => {},
    );
  };

  return (
    <SettingRow label="Microphone test" hint="Speak to see your input level.">
      <div className="flex items-center gap-3">
        <div style={{ width: 200, height: 8, borderRadius: 999, background: "#ffffff12", overflow: "hidden" }}>
          {/* No CSS transition: one started per level event (thirty a second) piles up in the web process. */}
          <div
            data-testid="mic-level"
            style={{
              width: `${level * 100}%`,
              height: "100%",
              background: "var(--accent)",
            }}
          />
        </div>
        <Button
          kind="ghost"
          size="sm"
          onClick={() => {
            if (running) {
              stop();
              setRunning(false);
            } else {
              void start();
              setRunning(true);
            }
          }}
        >
          {running ? "Stop" : "Start"}
        </Button>
      </div>
    </SettingRow>
  );
}
