import { useCallback, useEffect, useRef, useState } from "react";
import {
  api,
  findBinding,
  onModelProgress,
  onPipelineResult,
  onPipelineStatus,
  primaryBinding,
  type AppSettings,
  type FocusedApp,
  type HistoryEntry,
  type PerAppMode,
} from "../bridge/api";
import { useSubscription, useWhenShown, useWindowVisible } from "../bridge/hooks";
import { AppAvatar, Button, Card, KeyCap, Kicker, PageFrame } from "../components/ui";
import { prefersReducedMotion } from "../components/motion";
import type { TabId } from "../shell/tabs";
import { BrainInstallPanel } from "./BrainInstallPanel";
import { EntryKindIcon, entryText, hotkeyParts, relativeTime, useFocusedApp, useRecentHistory } from "./common";

/**
 * Says on the page what the pill can only hint at: without a speech model nothing gets typed. Asked again
 * when the model changes, when a download ends, and when a dictation fails.
 */
function SpeechModelMissing(props: { model: string | undefined; onNavigate: (id: TabId) => void }) {
  const { model } = props;
  const [missing, setMissing] = useState(false);
  const ask = useCallback(() => {
    if (!model) return;
    api.isModelDownloaded(model).then(
      (d) => setMissing(d === false),
      () => {},
    );
  }, [model]);
  useEffect(() => {
    setMissing(false);
    ask();
  }, [ask]);
  useSubscription(
    onPipelineStatus,
    useCallback((p: { status: string }) => p.status === "error" && ask(), [ask]),
  );
  useSubscription(
    onModelProgress,
    useCallback(
      (p: { model: string; overall_bytes: number; overall_total: number }) =>
        p.model === model && p.overall_total > 0 && p.overall_bytes >= p.overall_total && ask(),
      [ask, model],
    ),
  );
  if (!missing) return null;
  return (
    <div
      role="status"
      data-testid="speech-model-missing"
      className="flex items-center gap-3 mlo-notice mlo-accent-panel"
      style={{ fontSize: 13 }}
    >
      <span style={{ flex: 1 }}>
        No speech model is installed yet, so nothing you say gets typed. It's a one-time download.
      </span>
      <Button kind="secondary" size="sm" onClick={() => props.onNavigate("speech")}>
        Get it in Speech & AI
      </Button>
    </div>
  );
}

/** The mode a dictation into `app` would use, as the back end picked it when it described the app. */
export function focusedMode(app: FocusedApp, modes: PerAppMode[] | undefined): PerAppMode | undefined {
  const i = app.per_app_mode_index;
  return typeof i === "number" ? modes?.[i] : undefined;
}

export function TalkPage(props: { settings: AppSettings; onNavigate: (id: TabId) => void }) {
  const { settings, onNavigate } = props;
  const [celebrate, setCelebrate] = useState(false);
  const focusedApp = useFocusedApp(1500);
  const firstLoadWasEmpty = useRef<boolean | null>(null);
  const { rows: recent, reload: load } = useRecentHistory(3, null, (rows) => {
    if (firstLoadWasEmpty.current === null) firstLoadWasEmpty.current = rows.length === 0;
    else if (firstLoadWasEmpty.current && rows.length > 0) setCelebrate(true);
  });

  const loadWhenShown = useWhenShown(load);
  useSubscription(
    onPipelineResult,
    useCallback(() => void setTimeout(loadWhenShown, 250), [loadWhenShown]),
  );

  const keys = hotkeyParts(primaryBinding(settings)?.DisplayName);
  const shownKeys = keys.length ? keys : ["Fn"];
  const mode = focusedApp ? focusedMode(focusedApp, settings.PerAppModes) : undefined;

  return (
    <PageFrame width={860}>
      <section style={{ marginBottom: 24 }}>
        <Kicker tone="accent">Ready when you are</Kicker>
        <h1
          className="flex items-center gap-3 flex-wrap"
          style={{ fontSize: 44, fontWeight: 600, color: "var(--fg-0)", letterSpacing: "-0.025em", margin: "8px 0" }}
        >
          <span>Hold</span>
          {shownKeys.map((k, i) => (
            <span key={i} className="flex items-center gap-2">
              {i > 0 && <span style={{ color: "var(--fg-4)", fontSize: 24 }}>+</span>}
              <KeyCap size="lg">{k}</KeyCap>
            </span>
          ))}
          <span>and talk.</span>
        </h1>
        <p style={{ color: "var(--fg-3)", fontSize: 14 }}>
          Your words land wherever your cursor is — any app, any field. Or click the pill at the bottom of your screen.
        </p>
      </section>

      <SpeechModelMissing model={settings.SelectedModel} onNavigate={onNavigate} />

      {settings.UseAiEnhancement === true && settings.LlmRuntime === "Embedded" && (
        <BrainInstallPanel variant="inline" note="Your words still land raw — install the brain to get tidy-up back." />
      )}

      <Card
        kicker="Ready to listen"
        rightSlot={
          <span className="mono" style={{ fontSize: 11, color: "var(--fg-4)" }}>
            100% on this machine
          </span>
        }
      >
        <div
          className="flex items-center justify-center"
          style={{
            height: 72,
            background: "#0000002e",
            border: "1px solid #ffffff0a",
            borderRadius: "var(--r-input)",
            padding: "0 12px",
            color: "var(--accent)",
          }}
        >
          <IdleWaveform />
        </div>
        <div className="flex flex-wrap gap-2 mt-3">
          <Button onClick={() => void api.startPipeline().catch(() => {})}>Start dictating</Button>
          <Button kind="ghost" onClick={() => onNavigate("try")}>
            Try a phrase first — nothing gets pasted
          </Button>
        </div>
      </Card>

      <div
        className="grid"
        style={{ gridTemplateColumns: "repeat(auto-fill, minmax(200px, 1fr))", gap: 12, marginTop: 12 }}
      >
        <CapabilityCard
          kicker="Edit what you wrote"
          hotkey={findBinding(settings, "EditMode")?.DisplayName}
          verb="hold"
          body="Select text anywhere, hold, and tell me what to change."
          onClick={() => onNavigate("edit")}
        />
        <CapabilityCard
          kicker="I'll read to you"
          hotkey={findBinding(settings, "ReadSelection")?.DisplayName}
          verb="press"
          body="Highlight something and I'll read it out loud."
          onClick={() => onNavigate("read")}
        />
        <CapabilityCard
          kicker="Tidied, never rewritten"
          body="I sweep away the ums — your words stay exactly yours, and you can see every change."
          onClick={() => onNavigate("history")}
        />
      </div>

      <div style={{ marginTop: 12 }}>
        {recent && recent.length ? (
          <Card key="filled" className="mlo-list-item">
            <div className="flex items-center justify-between mb-2">
              <Kicker key={String(celebrate)} tone={celebrate ? "accent" : "default"} className="mlo-list-item">
                {celebrate ? "That's your first one. I got every word." : "You said"}
              </Kicker>
              <button type="button" className="mlo-quiet-btn" onClick={() => onNavigate("history")}>
                Everything you've said →
              </button>
            </div>
            {recent.map((e, i) => (
              <RecentRow key={e.id} entry={e} divider={i > 0} />
            ))}
          </Card>
        ) : (
          <Card key="empty" kicker="You said" className="mlo-list-item">
            <p style={{ fontSize: 13, color: "var(--fg-3)" }}>
              Nothing yet — hold the key and say something. Your first transcript shows up right here.
            </p>
          </Card>
        )}
      </div>

      {focusedApp && mode && (
        <div
          data-testid="focused-mode"
          className="flex items-center gap-3 mlo-notice"
          style={{
            marginTop: 12,
            padding: "10px 14px",
            background: "var(--bg-2)",
            border: "1px solid #ffffff0d",
            borderRadius: "var(--r-input)",
            fontSize: 13,
          }}
        >
          <AppAvatar />
          <span className="truncate" title={focusedApp.exe_name} style={{ flex: "1 1 0", minWidth: 60 }}>
            {(focusedApp.exe_name || "?") + " — focused now"}
          </span>
          <span style={{ flex: "0 1 auto", minWidth: 0, textAlign: "right" }}>
            Mode: <span style={{ color: "var(--accent)" }}>{mode.Name}</span>
            {mode.FormatHint && mode.FormatHint !== "Default" ? " · " + mode.FormatHint.toLowerCase() : ""}
          </span>
        </div>
      )}
    </PageFrame>
  );
}

function CapabilityCard(props: { kicker: string; hotkey?: string; verb?: string; body: string; onClick: () => void }) {
  const parts = hotkeyParts(props.hotkey?.trim());
  return (
    <button
      type="button"
      className="mlo-cap-card"
      onClick={props.onClick}
      style={{
        textAlign: "left",
        padding: 16,
        background: "var(--bg-2)",
        border: "1px solid #ffffff0d",
        borderRadius: "var(--r-card)",
        cursor: "pointer",
        display: "flex",
        flexDirection: "column",
        gap: 8,
      }}
    >
      <Kicker>{props.kicker}</Kicker>
      {parts.length > 0 && (
        <span className="flex flex-wrap items-center gap-1">
          <span className="mono" style={{ fontSize: 11, color: "var(--fg-4)", marginRight: 4 }}>
            {props.verb}
          </span>
          {parts.map((k, i) => (
            <span key={i} className="flex items-center gap-1">
              {i > 0 && <span style={{ color: "var(--fg-4)", fontSize: 11 }}>+</span>}
              <KeyCap size="sm">{k}</KeyCap>
            </span>
          ))}
        </span>
      )}
      <span style={{ fontSize: 13, color: "var(--fg-2)" }}>{props.body}</span>
    </button>
  );
}

function RecentRow(props: { entry: HistoryEntry; divider: boolean }) {
  const text = entryText(props.entry);
  return (
    <div
      className="flex items-center gap-3"
      data-testid="recent-row"
      style={{ padding: "10px 0", borderTop: props.divider ? "1px solid #ffffff0a" : undefined }}
    >
      <EntryKindIcon kind={props.entry.kind} />
      <span className="truncate mlo-selectable" title={text} style={{ flex: 1, fontSize: 13.5 }}>
        {text}
      </span>
      <span className="mono" style={{ fontSize: 11, color: "var(--fg-4)" }}>
        {relativeTime(props.entry.created_at)}
      </span>
      <Button kind="ghost" size="sm" onClick={() => void api.pasteText(text).catch(() => {})}>
        Paste
      </Button>
      <Button kind="ghost" size="sm" onClick={() => void api.speakText(text).catch(() => {})}>
        Read
      </Button>
    </div>
  );
}

const BARS = 64;
const WAVE_W = 381;
const WAVE_H = 60;

export function IdleWaveform() {
  const ref = useRef<HTMLCanvasElement>(null);
  // A hidden window still runs its animation frames: the wave moves only while it can be seen.
  const visible = useWindowVisible();
  useEffect(() => {
    const canvas = ref.current;
    const ctx = canvas?.getContext?.("2d");
    if (!canvas || !ctx) return;
    const ratio = window.devicePixelRatio || 1;
    canvas.width = WAVE_W * ratio;
    canvas.height = WAVE_H * ratio;
    ctx.scale(ratio, ratio);
    const color = getComputedStyle(canvas).color || "#f472b6";
    const draw = (t: number) => {
      ctx.clearRect(0, 0, WAVE_W, WAVE_H);
      ctx.fillStyle = color;
      for (let j = 0; j < BARS; j++) {
        const a = t / 24 + 0.18 * j;
        const w = 1 - (Math.abs(j - 32) / 32) * 0.4;
        const n = (0.35 * Math.sin(a) + 0.2 * Math.sin(1.7 * a + 0.3 * j) + 0.12 * Math.sin(2.4 * a) + 0.7) / 1.4;
        const h = Math.max(3, WAVE_H * (0.16 + 0.5 * n) * w);
        ctx.globalAlpha = 0.42 + 0.32 * n;
        ctx.beginPath();
        if (ctx.roundRect) ctx.roundRect(6 * j, (WAVE_H - h) / 2, 3, h, 2);
        else ctx.rect(6 * j, (WAVE_H - h) / 2, 3, h);
        ctx.fill();
      }
    };
    if (prefersReducedMotion() || !visible) {
      draw(0);
      return;
    }
    let t = 0;
    let last = 0;
    let frame = requestAnimationFrame(function tick(now) {
      if (now - last >= 1000 / 24) {
        last = now;
        t += 2.5;
        draw(t);
      }
      frame = requestAnimationFrame(tick);
    });
    return () => cancelAnimationFrame(frame);
  }, [visible]);
  // Narrower than its drawing in a small window: the bars are squeezed, never cut by the card.
  return (
    <canvas
      ref={ref}
      aria-hidden="true"
      style={{ width: WAVE_W, maxWidth: "100%", height: WAVE_H, color: "var(--accent)" }}
    />
  );
}
