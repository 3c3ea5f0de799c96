import { useCallback, useEffect, useRef, useState } from "react";
import {
  api,
  findBinding,
  friendlyError,
  languageName,
  onModelProgress,
  onPipelineStatus,
  type AppSettings,
  type ModelProgressPayload,
  type SettingsPatch,
  type StatusPayload,
  type TtsVoice,
} from "../bridge/api";
import { useSubscription } from "../bridge/hooks";
import { Select } from "../components/Select";
import {
  Button,
  Card,
  ErrorNote,
  KeyCombo,
  Kicker,
  PageFrame,
  PageHeader,
  ProgressBar,
  SettingRow,
  Slider,
  SpeakingBars,
  Spinner,
  TextArea,
} from "../components/ui";
import { hotkeyParts } from "./common";

const MB = 1048576;

export function voiceLabel(v: TtsVoice): string {
  return (v.gender === "female" ? "Female" : "Male") + " voice " + v.name.replace(/^[A-Za-z]+/, "");
}

export const voiceGreetings: Record<string, string> = {
  en: "Hi — this is the voice I'll read with.",
  es: "Hola, esta es la voz con la que leeré.",
  fr: "Salut, voici la voix avec laquelle je vais lire.",
  de: "Hallo, das ist die Stimme, mit der ich vorlese.",
  it: "Ciao, questa è la voce con cui leggerò.",
  pt: "Olá, esta é a voz com que vou ler.",
  ru: "Привет, это голос, которым я буду читать.",
  ja: "こんにちは。これが読み上げる声です。",
  ko: "안녕하세요. 이것이 제가 읽어드릴 목소리예요.",
  zh: "你好，这是我朗读时的声音。",
  hi: "नमस्ते, यह वही आवाज़ है जिससे मैं पढ़ूँगा।",
  ar: "مرحبًا، هذا هو الصوت الذي سأقرأ به.",
};

export function greetingFor(first: string | undefined): string {
  return voiceGreetings[(first ?? "en").toLowerCase()] ?? voiceGreetings.en;
}

const mbText = (p: ModelProgressPayload) =>
  `${Math.round(p.overall_bytes / MB)} / ${Math.round(p.overall_total / MB)} MB`;

/** The voice-file install state one page keeps for itself. */
function useVoiceInstall() {
  const [ttsReady, setTtsReady] = useState<boolean | null>(null);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState<ModelProgressPayload | null>(null);
  const [justInstalled, setJustInstalled] = useState(false);
  const [pageError, setPageError] = useState<string | null>(null);
  const guard = useRef(false);
  const alive = useRef(true);
  const askReady = useCallback(
    () =>
      api.isTtsReady().then(
        (r) => alive.current && setTtsReady(!!r),
        () => alive.current && setTtsReady(false),
      ),
    [],
  );
  useEffect(() => {
    alive.current = true;
    void askReady();
    return () => {
      alive.current = false;
    };
  }, [askReady]);
  useSubscription(
    onModelProgress,
    useCallback((p: ModelProgressPayload) => {
      if (p?.model === "TtsSupertonic") setProgress(p);
    }, []),
  );
  const run = async (reinstall: boolean) => {
    if (guard.current) return;
    guard.current = true;
    setPageError(null);
    setInstalling(true);
    try {
      if (reinstall) await api.deleteTtsModel();
      await api.downloadTtsModel();
      if (alive.current) {
        setTtsReady(true);
        if (!reinstall) setJustInstalled(true);
      }
    } catch (e) {
      if (alive.current) setPageError(friendlyError(e));
      // A reinstall may have deleted the files before it failed: the page must not go on claiming them.
      void askReady();
    } finally {
      guard.current = false;
      if (alive.current) setInstalling(false);
    }
  };
  // The running install then fails with the cancelled text, which `run` shows like any other end.
  const cancel = () =>
    api.cancelDownload("TtsSupertonic").then(
      () => {},
      (e) => alive.current && setPageError(friendlyError(e)),
    );
  return {
    ttsReady,
    installing,
    cancel,
    progress,
    justInstalled,
    pageError,
    setPageError,
    install: () => run(false),
    reinstall: () => run(true),
  };
}

function useVoices() {
  const [voices, setVoices] = useState<TtsVoice[] | null>(null);
  useEffect(() => {
    let gone = false;
    api.listTtsVoices().then(
      (v) => !gone && setVoices(Array.isArray(v) ? v : []),
      () => !gone && setVoices([]),
    );
    return () => {
      gone = true;
    };
  }, []);
  return voices;
}

function HelloCard(props: { onPlay: () => void; disabled: boolean }) {
  return (
    <Card className="mlo-list-item" style={{ background: "#34d3990a", border: "1px solid #34d39924" }}>
      <div className="flex items-center justify-between gap-3">
        <span style={{ fontSize: 14 }}>I can talk now — want to hear?</span>
        <Button size="sm" disabled={props.disabled} onClick={props.onPlay}>
          Play a hello
        </Button>
      </div>
    </Card>
  );
}

export function ReadAloudPage(props: { settings: AppSettings }) {
  const { settings } = props;
  const inst = useVoiceInstall();
  const voices = useVoices();
  const [busy, setBusy] = useState(false);
  const [speaking, setSpeaking] = useState(false);
  const [text, setText] = useState("Type or paste anything here, then press Speak it.");
  useSubscription(
    onPipelineStatus,
    useCallback((p: StatusPayload) => setSpeaking(p.status === "speaking"), []),
  );
  const act = async (fn: () => Promise<unknown>) => {
    inst.setPageError(null);
    setBusy(true);
    try {
      await fn();
    } catch (e) {
      inst.setPageError(friendlyError(e));
    } finally {
      setBusy(false);
    }
  };
  const ready = inst.ttsReady === true;
  const voice = voices?.find((v) => v.id === (settings.TtsVoice ?? 0));
  const pace = (settings.TtsPace ?? 1).toFixed(1);

  return (
    <PageFrame>
      <PageHeader kicker="Read aloud" title="Hear it back." sub="Pick a source and I'll read it out loud." />
      {inst.ttsReady === false && (
        <Card className="mlo-notice">
          <div className="flex items-center gap-3">
            <div style={{ flex: 1 }}>
              <Kicker tone="accent">Get my voice files</Kicker>
              <p style={{ fontSize: 13, color: "var(--fg-2)", marginTop: 4 }}>
                A one-time download. After that I can talk back in any of your languages.
              </p>
            </div>
            {inst.installing ? (
              <>
                <span className="mono" style={{ fontSize: 12, color: "var(--fg-3)" }}>
                  {inst.progress ? mbText(inst.progress) : "starting…"}
                </span>
                <Button kind="ghost" size="sm" onClick={() => void inst.cancel()}>
                  Cancel
                </Button>
              </>
            ) : (
              <Button onClick={inst.install}>Install voice</Button>
            )}
          </div>
        </Card>
      )}
      {ready && inst.justInstalled && (
        <HelloCard disabled={busy} onPlay={() => act(() => api.speakText("Hi — this is the voice I'll read with."))} />
      )}
      <div className="flex flex-col" style={{ gap: 10, marginBottom: 16 }}>
        {(
          [
            ["Read selection", "Read what's highlighted in the focused app.", "ReadSelection", api.speakSelection],
            ["Read clipboard", "Read whatever's on the clipboard right now.", "ReadClipboard", api.speakClipboard],
          ] as const
        ).map(([title, sub, action, call]) => {
          const keys = hotkeyParts(findBinding(settings, action)?.DisplayName);
          return (
            <Card key={title} style={{ marginBottom: 0 }}>
              <div className="flex flex-wrap items-center justify-end gap-3">
                <div style={{ flex: "1 1 200px", minWidth: 0 }}>
                  <div style={{ fontSize: 14, fontWeight: 600, color: "var(--fg-0)" }}>{title}</div>
                  <div style={{ fontSize: 12.5, color: "var(--fg-3)", marginTop: 2 }}>{sub}</div>
                </div>
                {keys.length > 0 && <KeyCombo keys={keys} />}
                <Button
                  kind="secondary"
                  size="sm"
                  aria-label={`Try it now: ${title}`}
                  disabled={!ready || busy}
                  onClick={() => act(call)}
                >
                  Try it now
                </Button>
              </div>
            </Card>
          );
        })}
      </div>
      <Card title="Read this" rightSlot={<Kicker>Try TTS</Kicker>}>
        <TextArea rows={3} label="Text to read aloud" value={text} onChange={(e) => setText(e.target.value)} />
        <div className="flex items-center justify-between mt-3">
          <span className="mono" style={{ fontSize: 11.5, color: "var(--fg-3)" }}>
            Voice: {voice ? voiceLabel(voice) : "default"} · {pace}× pace
          </span>
          <Button disabled={!ready || busy} onClick={() => act(() => api.speakText(text))}>
            {busy ? "Speaking…" : "Speak it"}
          </Button>
        </div>
      </Card>
      <Card>
        <div className="flex items-center justify-between">
          <span
            className="flex items-center gap-2"
            style={{ fontSize: 13, color: speaking ? "var(--fg-1)" : "var(--fg-3)" }}
          >
            {speaking && <SpeakingBars />}
            {speaking ? "Reading…" : "Quiet right now."}
          </span>
          <Button kind="danger" size="sm" disabled={!speaking} onClick={() => void api.stopSpeaking().catch(() => {})}>
            Stop
          </Button>
        </div>
      </Card>
      <VoiceFileStrip ready={inst.ttsReady} />
      <ErrorNote message={inst.pageError} />
    </PageFrame>
  );
}

function VoiceFileStrip(props: { ready: boolean | null }) {
  const ready = props.ready;
  return (
    <div
      data-testid="voice-strip"
      className="flex items-center gap-2"
      style={{
        padding: "8px 12px",
        borderRadius: "var(--r-input)",
        fontSize: 12.5,
        background: ready ? "var(--ok-soft)" : "var(--warn-soft)",
        border: `1px solid ${ready ? "var(--ok-line)" : "var(--warn-line)"}`,
      }}
    >
      {ready === null ? (
        <>
          <Spinner /> Checking…
        </>
      ) : ready ? (
        <>
          <span style={{ width: 7, height: 7, borderRadius: 999, background: "var(--ok)" }} /> Voice files installed
        </>
      ) : (
        <>
          <span style={{ width: 7, height: 7, borderRadius: 999, background: "var(--warn)" }} /> I don't have a voice
          yet
        </>
      )}
    </div>
  );
}

const SAME = "same";
const DEFAULT_DEVICE = "\u0000default";

export function VoiceTtsPage(props: {
  settings: AppSettings;
  onUpdate: (p: SettingsPatch) => void;
  /** Saves pending edits now, so the back end speaks with the voice just chosen. */
  onFlush?: () => Promise<void>;
}) {
  const { settings, onUpdate } = props;
  const inst = useVoiceInstall();
  const voices = useVoices();
  const [devices, setDevices] = useState<{ devices: string[]; default: string | null }>({ devices: [], default: null });
  const [previewing, setPreviewing] = useState<number | null>(null);
  useEffect(() => {
    let gone = false;
    api.listTtsOutputDevices().then(
      (d) => !gone && d && setDevices({ devices: d.devices ?? [], default: d.default ?? null }),
      () => {},
    );
    return () => {
      gone = true;
    };
  }, []);

  const preview = async (v: TtsVoice) => {
    inst.setPageError(null);
    onUpdate({ TtsVoice: v.id });
    setPreviewing(v.id);
    try {
      await props.onFlush?.().catch(() => {});
      await api.speakText(greetingFor(settings.Languages?.[0]));
    } catch (e) {
      inst.setPageError(friendlyError(e));
    } finally {
      setPreviewing(null);
    }
  };

  const ready = inst.ttsReady === true;
  const count = voices && voices.length ? voices.length : 10;
  const languages = settings.Languages ?? [];
  const byLanguage = settings.TtsVoiceByLanguage ?? {};
  const pct = inst.progress
    ? Math.min(100, (inst.progress.overall_bytes / Math.max(1, inst.progress.overall_total)) * 100)
    : null;

  return (
    <PageFrame>
      <PageHeader kicker="Settings · Voice & TTS" title="The voice that talks back." />
      <Card
        kicker="TTS engine"
        rightSlot={
          inst.ttsReady === false ? (
            <div className="flex items-center gap-2">
              <Button disabled={inst.installing} onClick={inst.install}>
                {inst.installing ? (inst.progress ? mbText(inst.progress) : "Starting…") : "Install voice"}
              </Button>
              {inst.installing && (
                <Button kind="ghost" size="sm" onClick={() => void inst.cancel()}>
                  Cancel
                </Button>
              )}
            </div>
          ) : ready ? (
            <div className="flex items-center gap-2">
              <Button kind="ghost" size="sm" disabled={inst.installing} onClick={inst.reinstall}>
                {inst.installing ? "Reinstalling…" : "Reinstall"}
              </Button>
              {inst.installing && (
                <Button kind="ghost" size="sm" onClick={() => void inst.cancel()}>
                  Cancel
                </Button>
              )}
            </div>
          ) : null
        }
      >
        <div key={String(inst.ttsReady)} className="mlo-note" style={{ fontSize: 13 }}>
          {inst.ttsReady === null ? (
            <span className="flex items-center gap-2">
              <Spinner /> Checking…
            </span>
          ) : ready ? (
            <>
              <div style={{ color: "var(--fg-0)" }}>Installed · {count} voices</div>
              <div style={{ color: "var(--fg-3)", fontSize: 12 }}>
                {settings.TtsOutputDevice
                  ? "playing through " + settings.TtsOutputDevice
                  : "playing through your default speakers"}
              </div>
            </>
          ) : (
            <>
              <div style={{ color: "var(--fg-0)" }}>I don't have a voice yet</div>
              <div style={{ color: "var(--fg-3)", fontSize: 12 }}>Voice files (~400 MB) — one-time download</div>
            </>
          )}
        </div>
        {inst.installing && inst.progress && <ProgressBar value={pct} style={{ marginTop: 10 }} />}
      </Card>
      {ready && inst.justInstalled && (
        <HelloCard
          disabled={previewing !== null}
          onPlay={() => {
            const v = voices?.find((x) => x.id === (settings.TtsVoice ?? 0)) ?? voices?.[0];
            if (v) void preview(v);
          }}
        />
      )}
      <Card title="Voice">
        {voices === null ? null : voices.length === 0 ? (
          <p style={{ fontSize: 13, color: "var(--fg-3)" }}>
            I couldn't find my voices right now. If you just installed the voice files, give it a second and pop back —
            or hit Reinstall above and I'll fetch a fresh set.
          </p>
        ) : (
          <div className="grid" style={{ gridTemplateColumns: "1fr 1fr", gap: 8 }}>
            {voices.map((v, i) => {
              const on = v.id === (settings.TtsVoice ?? 0);
              return (
                <button
                  key={v.id}
                  type="button"
                  aria-pressed={on}
                  aria-label={"Preview " + voiceLabel(v)}
                  disabled={!ready}
                  onClick={() => void preview(v)}
                  className="mlo-list-item flex items-center gap-3"
                  style={{
                    animationDelay: `${Math.min(0.3, i * 0.03)}s`,
                    animationFillMode: "both",
                    padding: "10px 12px",
                    borderRadius: "var(--r-input)",
                    cursor: ready ? "pointer" : "not-allowed",
                    opacity: ready ? 1 : 0.5,
                    background: on ? "var(--accent-soft)" : "#ffffff05",
                    border: `1px solid ${on ? "var(--accent-line)" : "#ffffff0d"}`,
                    textAlign: "left",
                  }}
                >
                  <span style={{ flex: 1, fontSize: 13, color: on ? "var(--accent)" : "var(--fg-1)" }}>
                    {voiceLabel(v)}
                  </span>
                  <span className="mono" style={{ fontSize: 11, color: "var(--fg-4)" }}>
                    {v.name}
                  </span>
                  <span
                    style={{
                      width: 22,
                      height: 22,
                      borderRadius: 999,
                      display: "inline-flex",
                      alignItems: "center",
                      justifyContent: "center",
                      background: "#ffffff0d",
                      fontSize: 9,
                    }}
                  >
                    {previewing === v.id ? <SpeakingBars height={10} /> : "▶"}
                  </span>
                </button>
              );
            })}
          </div>
        )}
      </Card>
      <Card title="Talking pace" description="1.0 is the natural pace; 0.6 slows it down, 1.6 speeds it up.">
        <Slider
          label="Talking pace"
          min={0.6}
          max={1.6}
          step={0.1}
          value={settings.TtsPace ?? 1}
          format={(v) => `${v}×`}
          onChange={(v) => onUpdate({ TtsPace: Math.round(v * 100) / 100 })}
        />
      </Card>
      <Card title="How loud I read" description="Just my voice — your system volume stays where you left it.">
        <Slider
          label="Read-aloud volume"
          min={0}
          max={1}
          step={0.05}
          value={settings.TtsVolume ?? 1}
          format={(v) => `${Math.round(v * 100)}%`}
          onChange={(v) => onUpdate({ TtsVolume: Math.round(v * 100) / 100 })}
        />
      </Card>
      <Card
        title="Where I speak"
        description="If the one you picked disappears — headset unplugged — I fall back to your default rather than going quiet."
      >
        <Select
          label="Read-aloud output device"
          value={settings.TtsOutputDevice ?? DEFAULT_DEVICE}
          options={[
            {
              value: DEFAULT_DEVICE,
              label: devices.default ? `System default (${devices.default})` : "System default",
            },
            ...devices.devices.map((d) => ({ value: d, label: d })),
          ]}
          onChange={(v) => onUpdate({ TtsOutputDevice: v === DEFAULT_DEVICE ? null : v })}
        />
      </Card>
      {languages.length > 1 && voices && voices.length > 0 && (
        <Card
          title="A different voice per language"
          description="Optional. Anything left on “Same as above” uses the voice you picked at the top."
        >
          {languages.map((code) => {
            const name = languageName(code);
            const current = byLanguage[code];
            return (
              <SettingRow key={code} label={name}>
                <Select
                  label={"Voice for " + name}
                  value={current === undefined ? SAME : String(current)}
                  options={[
                    { value: SAME, label: "Same as above" },
                    ...voices.map((v) => ({ value: String(v.id), label: voiceLabel(v) })),
                  ]}
                  onChange={(v) => {
                    const next = { ...byLanguage };
                    if (v === SAME) delete next[code];
                    else next[code] = Number(v);
                    onUpdate({ TtsVoiceByLanguage: next });
                  }}
                />
              </SettingRow>
            );
          })}
        </Card>
      )}
      <ErrorNote message={inst.pageError} />
    </PageFrame>
  );
}
