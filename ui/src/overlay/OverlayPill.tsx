import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import {
  api,
  friendlyError,
  levelToMeter,
  onAudioLevel,
  onEditModeChunk,
  onPipelineResult,
  onPipelineStatus,
  onPointerNear,
  onSettingsChanged,
  onWindowVisibility,
  platform,
  primaryBinding,
  type AudioLevelPayload,
  type PipelineStatus,
} from "../bridge/api";
import { useSpeechModelLoading, useSubscription } from "../bridge/hooks";
import { KeyCap, LogoMark, SpeakingBars, Spinner } from "../components/ui";
import { prefersReducedMotion } from "../components/motion";

const RESULT_MS = 2200;
const POLL_FAR_MS = 120;
const POLL_NEAR_MS = 33;
// Sent by the pill element once its width has settled after a change of content.
const PILL_SETTLED = "mlo-pill-settled";
const SLACK = 4;
const NEAR = 300;
const METER_BARS = 22;
// The error's sentence is the one thing a user must read whole: it gets 220 px and as many lines as the
// 72 px window holds, with "tap to dismiss" tucked under "Hmm" so the row fits the 380 px window.
const ERROR_TEXT_WIDTH = 220;
const ERROR_TEXT_LINES = 4;
const PILL_RESIZE_MS = 340;

/** Shortens the hotkey's name so it fits the pill. */
export function compactHotkeyLabel(hint: string): string {
  if (!hint) return "Hotkey";
  if (hint.length <= 8) return hint;
  return hint.replace(/Ctrl/g, "⌃").replace(/Shift/g, "⇧").replace(/Alt/g, "⌥").replace(/Win/g, "⊞").replace(/\+/g, "");
}

export function wordCount(text: string): number {
  const t = text.trim();
  return t ? t.split(/\s+/).length : 0;
}

export function editTail(stream: string): string {
  return stream.slice(-24).replace(/\s+/g, " ");
}

export function OverlayPill() {
  const [status, setStatus] = useState<PipelineStatus>("idle");
  const [message, setMessage] = useState<string | null>(null);
  const [resultText, setResultText] = useState("");
  const [showResult, setShowResult] = useState(false);
  const [hotkeyHint, setHotkeyHint] = useState("");
  // A tap (toggle) binding starts on a press, not while held.
  const [hotkeyTaps, setHotkeyTaps] = useState(false);
  const [hovered, setHovered] = useState(false);
  const [editStream, setEditStream] = useState("");
  const [startedAt, setStartedAt] = useState<number | null>(null);
  const resultTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const pillRef = useRef<HTMLDivElement>(null);
  const enteredAt = useRef(0);
  const modelLoading = useSpeechModelLoading();

  const clearResultTimer = () => {
    if (resultTimer.current) clearTimeout(resultTimer.current);
    resultTimer.current = null;
  };

  // One heartbeat once the pill runs: from then on the shell answers for the page while its web process
  // lives, so no timer wakes the page while nothing happens.
  useEffect(() => {
    void api.overlayHeartbeat().catch(() => {});
  }, []);

  // Hotkey hint and the state of a capture already running.
  useEffect(() => {
    let gone = false;
    api.getSettings().then(
      (s) => {
        if (gone) return;
        setHotkeyHint(primaryBinding(s)?.DisplayName ?? "");
        setHotkeyTaps(primaryBinding(s)?.Mode === "Toggle");
      },
      () => {},
    );
    api.getPipelineState().then(
      (st) => {
        if (!gone && st?.is_recording) {
          setStatus("listening");
          setStartedAt(Date.now());
        }
      },
      () => {},
    );
    return () => {
      gone = true;
      clearResultTimer();
    };
  }, []);

  // Placement at the bottom centre of the monitor, click-through outside the pill.
  useEffect(() => {
    let gone = false;
    let pollTimer: ReturnType<typeof setTimeout> | null = null;
    let ignoring = true;
    let pos = { x: 0, y: 0 };
    let scale = 1;
    let lastRead = 0;
    const readFrame = () => {
      lastRead = Date.now();
      platform.outerPosition().then(
        (p) => (pos = p),
        () => {},
      );
      platform.scaleFactor().then(
        (s) => (scale = s || 1),
        () => {},
      );
    };
    // Set while the shell has said the pointer is far or resting: no poll runs until the shell says it came
    // near or moved, or the pill changes under it.
    let asleep = false;
    let wakes = 0;
    let lastBox = "";
    const poll = async () => {
      pollTimer = null;
      const wakesBefore = wakes;
      let near = false;
      let withinReach = true;
      let resting = false;
      try {
        if (Date.now() - lastRead > 1500) readFrame();
        const el = pillRef.current;
        if (el) {
          const askedAt = performance.now();
          const c = await platform.cursorPosition();
          withinReach = c.within_reach !== false;
          const r = el.getBoundingClientRect();
          const left = pos.x + (r.left - SLACK) * scale;
          const right = pos.x + (r.right + SLACK) * scale;
          const top = pos.y + (r.top - SLACK) * scale;
          const bottom = pos.y + (r.bottom + SLACK) * scale;
          // A pointer at rest over a pill that has not changed since the last poll gives nothing new.
          const box = `${left} ${top} ${right} ${bottom}`;
          resting = c.resting === true && box === lastBox;
          lastBox = box;
          const inside = c.x >= left && c.x <= right && c.y >= top && c.y <= bottom;
          const g = NEAR * scale;
          near = c.x >= left - g && c.x <= right + g && c.y >= top - g && c.y <= bottom + g;
          // A fast move out of the pill may bring it no leave event (the window stops taking the pointer
          // or its outline shrinks under it): the pointer's place decides.
          // Only a reading taken after the last enter counts: an older one would end a hover just begun.
          if (!inside && !gone && askedAt > enteredAt.current) setHovered(false);
          if (inside === ignoring && !gone) {
            ignoring = !inside;
            await platform.setIgnoreCursorEvents(ignoring);
          }
        }
      } catch {
        /* the next poll tries again */
      }
      if (gone) return;
      // A wake-up that arrived while this poll waited for its answers means the pointer is near again or
      // has moved.
      if (((!withinReach && !near) || resting) && wakes === wakesBefore) {
        asleep = true;
        return;
      }
      pollTimer = setTimeout(poll, near ? POLL_NEAR_MS : POLL_FAR_MS);
    };
    const wake = () => {
      wakes += 1;
      if (!asleep || gone) return;
      asleep = false;
      void poll();
    };
    const pointerNear = onPointerNear(wake);
    // The pill growing, shrinking or moving under a pointer at rest may put the pointer over it or off it:
    // a sleeping page looks again (a change seen by a poll already keeps it awake).
    const lookAgain = () => {
      if (!asleep || gone) return;
      asleep = false;
      void poll();
    };
    const pillEl = pillRef.current;
    const resized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(lookAgain);
    if (pillEl) {
      resized?.observe(pillEl);
      for (const ended of ["transitionend", "animationend", PILL_SETTLED]) pillEl.addEventListener(ended, lookAgain);
    }
    (async () => {
      try {
        await platform.showWindow();
        try {
          const mon = await platform.currentMonitor();
          if (mon) {
            const size = await platform.outerSize();
            const x = mon.position.x + Math.floor((mon.size.width - size.width) / 2);
            const y = mon.position.y + mon.size.height - size.height - 80;
            await platform.setPosition(x, y);
          }
        } catch (e) {
          console.error("overlay positioning failed", e);
        }
        try {
          await platform.setIgnoreCursorEvents(true);
        } catch (e) {
          console.error("overlay click-through could not be turned on", e);
        }
        readFrame();
      } catch (e) {
        console.error("overlay setup failed", e);
      }
      if (!gone) pollTimer = setTimeout(poll, POLL_FAR_MS);
    })();
    return () => {
      gone = true;
      if (pollTimer) clearTimeout(pollTimer);
      resized?.disconnect();
      if (pillEl) {
        for (const ended of ["transitionend", "animationend", PILL_SETTLED])
          pillEl.removeEventListener(ended, lookAgain);
      }
      pointerNear.then(
        (unlisten) => unlisten(),
        () => {},
      );
      void platform.setIgnoreCursorEvents(false).catch(() => {});
    };
  }, []);

  // The window follows the pill's outline where nothing can draw it see-through (the shell decides).
  useEffect(() => {
    const el = pillRef.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    let last = "";
    const report = () => {
      const r = el.getBoundingClientRect();
      const box = {
        x: Math.floor(r.left),
        y: Math.floor(r.top),
        width: Math.ceil(r.right) - Math.floor(r.left),
        height: Math.ceil(r.bottom) - Math.floor(r.top),
        // A taller pill (a wrapped error) keeps its own, smaller corner radius.
        radius: Math.ceil(Math.min(r.height / 2, parseFloat(getComputedStyle(el).borderTopLeftRadius) || Infinity)),
      };
      const key = JSON.stringify(box);
      if (key === last || box.width === 0) return;
      last = key;
      void platform.setWindowShape(box).catch(() => {});
    };
    const ro = new ResizeObserver(report);
    ro.observe(el);
    ro.observe(document.documentElement);
    // A box that moves or scales without changing its layout size tells no resize observer: the end of
    // every animation of the pill reports the outline too.
    el.addEventListener("transitionend", report);
    el.addEventListener("animationend", report);
    el.addEventListener(PILL_SETTLED, report);
    report();
    // Said again whenever the window is shown, and once the page listens for that: a showing that came
    // before would otherwise go unanswered.
    let stopListening: (() => void) | null = null;
    let gone = false;
    const again = () => {
      last = "";
      report();
    };
    onWindowVisibility((visible) => visible && again()).then(
      (u) => {
        if (gone) return u();
        stopListening = u;
        again();
      },
      () => {},
    );
    return () => {
      gone = true;
      ro.disconnect();
      el.removeEventListener("transitionend", report);
      el.removeEventListener("animationend", report);
      el.removeEventListener(PILL_SETTLED, report);
      stopListening?.();
    };
  }, []);

  useSubscription(
    onPipelineStatus,
    useCallback((p: { status: PipelineStatus; message: string | null }) => {
      setStatus(p.status);
      setMessage(p.message ?? null);
      if (p.status !== "processing") setEditStream("");
      if (p.status === "listening") {
        setShowResult(false);
        setStartedAt(Date.now());
        clearResultTimer();
      } else if (p.status !== "processing" && p.status !== "injecting") {
        setStartedAt(null);
      }
    }, []),
  );

  useSubscription(
    onPipelineResult,
    useCallback((p: { text: string }) => {
      if (!p?.text || !p.text.trim()) return;
      setResultText(p.text);
      setShowResult(true);
      clearResultTimer();
      resultTimer.current = setTimeout(() => setShowResult(false), RESULT_MS);
    }, []),
  );

  useSubscription(
    onEditModeChunk,
    useCallback((p: { text: string }) => setEditStream((s) => s + (p?.text ?? "")), []),
  );

  useSubscription(
    onSettingsChanged,
    useCallback((p: { hotkey_display_name: string }) => {
      setHotkeyHint(p?.hotkey_display_name ?? "");
      // The event names the key only; how it works is in the settings.
      api.getSettings().then(
        (s) => setHotkeyTaps(primaryBinding(s)?.Mode === "Toggle"),
        () => {},
      );
    }, []),
  );

  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") void api.cancelPipeline().catch(() => {});
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, []);

  const onClick = () => {
    const ignore = () => {};
    switch (status) {
      case "idle":
        void api.startPipeline().catch(ignore);
        break;
      case "listening":
        void api.stopPipeline().catch(ignore);
        break;
      case "speaking":
        void api.stopSpeaking().catch(ignore);
        break;
      case "error":
        setStatus("idle");
        setMessage(null);
        break;
    }
  };

  const displayed = showResult && resultText && status !== "listening" && status !== "error" ? "result" : status;
  const active = ["listening", "processing", "injecting", "speaking", "result"].includes(displayed);
  const error = displayed === "error";
  const hoverLook = hovered && !active && !error;
  // At rest the pill says that the speech model is still loading; a hover still offers the hotkey.
  const loadingShown = displayed === "idle" && !hovered && modelLoading;
  const contentKey =
    displayed +
    (hovered && (displayed === "idle" || displayed === "speaking") ? "-hover" : "") +
    (loadingShown ? "-loading" : "");

  // The pill's width follows its content smoothly: from the old width to the new one, then back to auto.
  const lastWidth = useRef<number | null>(null);
  useLayoutEffect(() => {
    const el = pillRef.current;
    if (!el) return;
    el.style.width = "";
    const target = el.getBoundingClientRect().width;
    const from = lastWidth.current;
    lastWidth.current = target;
    // The window's outline follows the settled width; observers may wait for a rendering update that a
    // window in the background does not get soon, so the pill says when it has settled.
    const settled = () => el.dispatchEvent(new Event(PILL_SETTLED));
    if (from === null || Math.abs(from - target) < 1 || prefersReducedMotion()) {
      settled();
      return;
    }
    el.style.width = `${from}px`;
    void el.offsetWidth;
    el.style.width = `${target}px`;
    const settle = setTimeout(() => {
      el.style.width = "";
      settled();
    }, PILL_RESIZE_MS);
    return () => clearTimeout(settle);
  }, [contentKey]);

  let content: React.ReactNode;
  switch (displayed) {
    case "listening":
      content = (
        <>
          <LevelMeter withSignal />
          <ElapsedTimer startedAt={startedAt} />
        </>
      );
      break;
    case "processing": {
      const tail = editTail(editStream);
      content = (
        <>
          <Spinner />
          {editStream ? (
            <>
              <span>Rewriting</span>
              <span className="mono mlo-selectable truncate" style={{ maxWidth: 170, color: "var(--fg-2)" }}>
                {tail}
              </span>
            </>
          ) : message ? (
            <span className="truncate" style={{ maxWidth: 240 }} title={message}>
              {message}
            </span>
          ) : (
            <span>Transcribing</span>
          )}
        </>
      );
      break;
    }
    case "result": {
      const n = wordCount(resultText);
      content = (
        <>
          <span
            aria-hidden="true"
            style={{
              width: 16,
              height: 16,
              borderRadius: 999,
              background: "var(--ok-soft)",
              color: "var(--ok)",
              fontSize: 10,
              display: "inline-flex",
              alignItems: "center",
              justifyContent: "center",
            }}
          >
            ✓
          </span>
          <span>Done</span>
          <Divider />
          <span style={{ color: "var(--fg-2)" }}>
            {n} {n === 1 ? "word" : "words"}
          </span>
        </>
      );
      break;
    }
    case "injecting":
      content = (
        <>
          <Dot color="var(--ok)" />
          <span>Inserting</span>
        </>
      );
      break;
    case "speaking":
      content = (
        <>
          <SpeakingBars />
          <span>{hovered ? "Tap to stop" : "Speaking"}</span>
        </>
      );
      break;
    case "error": {
      const text = message ? friendlyError(message) : "Something went wrong";
      content = (
        <span className="mlo-pill-error">
          <span className="flex items-center" style={{ gap: 8, gridArea: "hmm" }}>
            <Dot color="var(--err)" />
            <span>Hmm</span>
          </span>
          <span
            aria-hidden="true"
            style={{ gridArea: "divider", width: 1, alignSelf: "stretch", background: "#ffffff1a" }}
          />
          <span
            data-testid="pill-error-text"
            className="mlo-selectable"
            style={{
              gridArea: "text",
              maxWidth: ERROR_TEXT_WIDTH,
              WebkitLineClamp: ERROR_TEXT_LINES,
            }}
            title={text}
          >
            {text}
          </span>
          <span style={{ gridArea: "dismiss", color: "var(--fg-3)", fontSize: 11 }}>tap to dismiss</span>
        </span>
      );
      break;
    }
    default:
      content = loadingShown ? (
        <>
          <Spinner />
          <span data-testid="pill-model-loading">Loading speech model…</span>
        </>
      ) : hovered ? (
        <>
          <span style={{ color: "var(--fg-3)" }}>
            <LogoMark size={14} />
          </span>
          <span>{hotkeyTaps ? "Click or press" : "Click or press and hold"}</span>
          <KeyCap size="sm">{compactHotkeyLabel(hotkeyHint)}</KeyCap>
          <span>to dictate</span>
          <Divider />
          <button
            type="button"
            title="Open murmelo"
            aria-label="Open murmelo"
            className="mlo-iconbtn"
            style={{
              width: 22,
              height: 22,
              borderRadius: 6,
              display: "inline-flex",
              alignItems: "center",
              justifyContent: "center",
              cursor: "pointer",
            }}
            onMouseDown={(e) => e.stopPropagation()}
            onClick={(e) => {
              e.stopPropagation();
              void api.openMainWindow().catch(() => {});
            }}
          >
            ↗
          </button>
        </>
      ) : (
        <>
          <span style={{ color: "var(--accent)" }}>
            <LogoMark size={14} />
          </span>
          <span style={{ fontWeight: 600, letterSpacing: "-0.025em" }}>
            mur<span style={{ color: "var(--accent)" }}>melo</span>
          </span>
        </>
      );
  }

  return (
    <div
      className="flex flex-col items-center justify-end w-full h-full pointer-events-none"
      style={{ paddingBottom: 4 }}
    >
      <div
        ref={pillRef}
        data-testid="pill"
        role="button"
        tabIndex={-1}
        className="mlo-pill pointer-events-auto cursor-pointer"
        data-active={active ? "true" : "false"}
        data-error={error ? "true" : "false"}
        data-hovered={hoverLook ? "true" : "false"}
        data-state={displayed}
        onMouseEnter={() => {
          enteredAt.current = performance.now();
          setHovered(true);
        }}
        onMouseLeave={() => setHovered(false)}
        onClick={onClick}
        style={{ fontSize: 12.5 }}
      >
        <span key={contentKey} className="mlo-pill-content">
          {content}
        </span>
      </div>
    </div>
  );
}

function Divider() {
  return <span aria-hidden="true" style={{ width: 1, height: 14, background: "#ffffff1a" }} />;
}

function Dot(props: { color: string }) {
  return <span aria-hidden="true" style={{ width: 7, height: 7, borderRadius: 999, background: props.color }} />;
}

export function nextMeterValue(prev: number, payload: AudioLevelPayload): number {
  const target = levelToMeter(0.7 * payload.peak + 0.3 * payload.level);
  return prev + (target - prev) * (target > prev ? 0.7 : 0.35);
}

const BAR_W = 2.5;
const BAR_GAP = 2.5;
const BAR_H = 18;
const METER_W = METER_BARS * BAR_W + (METER_BARS - 1) * BAR_GAP;
const SIGNAL_SIZE = 7;
const SIGNAL_PERIOD_MS = 1400;

/** The point at `x` (0…1) of the CSS timing curve cubic-bezier(x1, y1, x2, y2). */
export function cubicBezier(x1: number, y1: number, x2: number, y2: number, x: number): number {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  const at = (a: number, b: number, t: number) => 3 * a * t * (1 - t) ** 2 + 3 * b * t * t * (1 - t) + t ** 3;
  // The curve's x grows with t, so halving the interval finds the t of `x`.
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 30; i++) {
    const mid = (lo + hi) / 2;
    if (at(x1, x2, mid) < x) lo = mid;
    else hi = mid;
  }
  return at(y1, y2, (lo + hi) / 2);
}

/**
 * The listening dot's pulse `ms` after it appeared: it fades to 55 % and shrinks to 85 % and back every
 * 1.4 s, each half eased like the rest of the app's motion; under reduced motion it only fades.
 */
export function signalPulse(ms: number, reduced: boolean): { opacity: number; scale: number } {
  const phase = (((ms % SIGNAL_PERIOD_MS) + SIGNAL_PERIOD_MS) % SIGNAL_PERIOD_MS) / (SIGNAL_PERIOD_MS / 2);
  const eased = cubicBezier(0.2, 0.7, 0.2, 1, phase < 1 ? phase : phase - 1);
  const depth = phase < 1 ? eased : 1 - eased;
  return { opacity: 1 - 0.45 * depth, scale: reduced ? 1 : 1 - 0.15 * depth };
}

// The meter is drawn on a canvas from values kept outside React: a level (thirty a second for as long as a
// recording lasts) changes no element, no style and no component state, so it leaves the web process nothing
// to collect but a few numbers. Bars of element each left garbage that only a full collection freed, and
// the overlay's web process grew by megabytes over a day of dictations.
// The listening dot beside it pulses in the same draws: an endless CSS animation restyled and repainted it
// every frame of a recording, which a view drawn in software runs on the page's own thread.
export function LevelMeter(props: { withSignal?: boolean }) {
  const ref = useRef<HTMLCanvasElement>(null);
  const signalRef = useRef<HTMLCanvasElement>(null);
  const values = useRef<number[]>(new Array(METER_BARS).fill(0));
  const reduced = useRef(prefersReducedMotion()).current;
  const draw = useRef<() => void>(() => {});
  useLayoutEffect(() => {
    const canvas = ref.current;
    const ctx = canvas?.getContext?.("2d");
    if (!canvas || !ctx) return;
    const ratio = window.devicePixelRatio || 1;
    const width = reduced ? 107.5 : METER_W;
    canvas.width = Math.ceil(width * ratio);
    canvas.height = Math.ceil(BAR_H * ratio);
    ctx.scale(ratio, ratio);
    const color = getComputedStyle(canvas).color || "#f472b6";
    const signal = signalRef.current;
    const signalCtx = signal?.getContext?.("2d") ?? null;
    if (signal && signalCtx) {
      signal.width = Math.ceil(SIGNAL_SIZE * ratio);
      signal.height = Math.ceil(SIGNAL_SIZE * ratio);
      signalCtx.scale(ratio, ratio);
    }
    const shownAt = performance.now();
    draw.current = () => {
      if (signalCtx) {
        const pulse = signalPulse(performance.now() - shownAt, reduced);
        const d = SIGNAL_SIZE * pulse.scale;
        signalCtx.clearRect(0, 0, SIGNAL_SIZE, SIGNAL_SIZE);
        signalCtx.fillStyle = color;
        signalCtx.globalAlpha = pulse.opacity;
        signalCtx.beginPath();
        if (signalCtx.roundRect) signalCtx.roundRect((SIGNAL_SIZE - d) / 2, (SIGNAL_SIZE - d) / 2, d, d, d / 2);
        else signalCtx.arc(SIGNAL_SIZE / 2, SIGNAL_SIZE / 2, d / 2, 0, 2 * Math.PI);
        signalCtx.fill();
      }
      const v = values.current;
      const newest = v[v.length - 1];
      ctx.clearRect(0, 0, width, BAR_H);
      ctx.fillStyle = color;
      if (reduced) {
        // One still line that follows the newest value.
        ctx.globalAlpha = 0.35 + 0.55 * Math.min(1, newest);
        bar(ctx, 0, (BAR_H - 3) / 2, width, 3);
        return;
      }
      for (let i = 0; i < v.length; i++) {
        const h = BAR_H * Math.max(0.12, v[i]);
        ctx.globalAlpha = 0.55 + 0.45 * v[i];
        bar(ctx, i * (BAR_W + BAR_GAP), (BAR_H - h) / 2, BAR_W, h);
      }
    };
    draw.current();
    return () => {
      draw.current = () => {};
    };
  }, [reduced]);
  useSubscription(
    onAudioLevel,
    useCallback((p: AudioLevelPayload) => {
      const v = values.current;
      const next = nextMeterValue(v[v.length - 1], p);
      v.copyWithin(0, 1);
      v[v.length - 1] = next;
      draw.current();
    }, []),
  );
  return (
    <>
      {props.withSignal && (
        <canvas
          ref={signalRef}
          data-testid="signal-dot"
          aria-hidden="true"
          style={{ width: SIGNAL_SIZE, height: SIGNAL_SIZE, color: "var(--accent)" }}
        />
      )}
      <canvas
        ref={ref}
        data-testid="level-meter"
        aria-hidden="true"
        style={{ width: reduced ? 107.5 : METER_W, height: BAR_H, margin: "0 12px", color: "var(--accent)" }}
      />
    </>
  );
}

function bar(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number) {
  ctx.beginPath();
  if (ctx.roundRect) ctx.roundRect(x, y, w, h, 2);
  else ctx.rect(x, y, w, h);
  ctx.fill();
}

export function formatElapsed(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, "0")}`;
}

// Wakes once a second, when the shown second changes, and re-renders only itself: the pill around it and the
// meter beside it stay as they are for the whole recording.
export function ElapsedTimer(props: { startedAt: number | null }) {
  const { startedAt } = props;
  const [shown, setShown] = useState(() => (startedAt === null ? 0 : secondsSince(startedAt)));
  useEffect(() => {
    if (startedAt === null) return;
    let timer: ReturnType<typeof setTimeout>;
    const next = () => {
      const elapsed = Math.max(0, Date.now() - startedAt);
      setShown(Math.floor(elapsed / 1000));
      timer = setTimeout(next, 1000 - (elapsed % 1000));
    };
    next();
    return () => clearTimeout(timer);
  }, [startedAt]);
  if (startedAt === null) return null;
  return (
    <span className="mono" style={{ fontVariantNumeric: "tabular-nums", color: "var(--fg-2)" }}>
      {formatElapsed(shown * 1000)}
    </span>
  );
}

function secondsSince(startedAt: number): number {
  return Math.floor(Math.max(0, Date.now() - startedAt) / 1000);
}
