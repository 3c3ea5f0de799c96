import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import {
  api,
  friendlyError,
  isCancelledDownload,
  isPermanentRefusal,
  onModelProgress,
  type ModelProgressPayload,
} from "../bridge/api";
import { useSubscription } from "../bridge/hooks";
import { Button, ProgressBar, Spinner } from "../components/ui";

export const SERVER_BYTES = 18_350_490;
export const MODEL_BYTES = 2_497_281_120;
export const TOTAL_BYTES = SERVER_BYTES + MODEL_BYTES;
const POLL_MS = 3000;
const MB = 1048576;

type Phase =
  | { kind: "checking" }
  | { kind: "not-installed" }
  | { kind: "downloading"; bytes: number }
  | { kind: "ready"; justInstalled: boolean }
  | { kind: "error"; message: string; permanent?: boolean; cancelled?: boolean };

// A refusal no retry can change holds for every panel this page shows afterwards, not only the one that met it.
let refusedForGood: string | null = null;

const mb = (bytes: number) => Math.round(bytes / MB).toLocaleString(undefined, { maximumFractionDigits: 0 });

export function BrainInstallPanel(props: { variant: "card" | "inline"; note?: string }) {
  const [phase, setPhaseState] = useState<Phase>({ kind: "checking" });
  const phaseRef = useRef<Phase>(phase);
  const counters = useRef({ server: 0, model: 0 });
  const ownPending = useRef(false);
  const missCount = useRef(0);
  // Set by every progress event, cleared by the status poll: progress is proof the install runs.
  const progressSeen = useRef(false);
  const alive = useRef(true);

  const setPhase = useCallback((p: Phase) => {
    if (!alive.current) return;
    phaseRef.current = p;
    setPhaseState(p);
  }, []);
  const sum = () => counters.current.server + counters.current.model;
  const toReadyIfDownloading = useCallback(() => {
    if (phaseRef.current.kind === "downloading") setPhase({ kind: "ready", justInstalled: true });
  }, [setPhase]);

  useEffect(() => {
    alive.current = true;
    (async () => {
      try {
        if (await api.isLlmReady()) return setPhase({ kind: "ready", justInstalled: false });
        const st = await api.llmDownloadStatus();
        if (st?.model === "LlmQwen3") {
          counters.current.server = SERVER_BYTES;
          counters.current.model = st.bytes_downloaded;
          missCount.current = 0;
          setPhase({ kind: "downloading", bytes: sum() });
        } else if (st?.model === "LlamaServer") {
          counters.current.server = st.bytes_downloaded;
          missCount.current = 0;
          setPhase({ kind: "downloading", bytes: sum() });
        } else if (refusedForGood) {
          setPhase({ kind: "error", message: refusedForGood, permanent: true });
        } else {
          setPhase({ kind: "not-installed" });
        }
      } catch (e) {
        setPhase({ kind: "error", message: friendlyError(e) });
      }
    })();
    return () => {
      alive.current = false;
    };
  }, [setPhase]);

  useSubscription(
    onModelProgress,
    useCallback(
      (p: ModelProgressPayload) => {
        if (p.model === "LlamaServer") counters.current.server = p.overall_bytes;
        else if (p.model === "LlmQwen3") counters.current.model = p.overall_bytes;
        else return;
        progressSeen.current = true;
        const k = phaseRef.current.kind;
        if (k === "not-installed" || k === "downloading" || k === "error") {
          missCount.current = 0;
          setPhase({ kind: "downloading", bytes: sum() });
        }
        if (p.model === "LlmQwen3" && p.overall_total > 0 && p.overall_bytes >= p.overall_total) {
          api.isLlmReady().then(
            (ok) => ok && toReadyIfDownloading(),
            () => {},
          );
        }
      },
      [setPhase, toReadyIfDownloading],
    ),
  );

  const downloading = phase.kind === "downloading";
  useEffect(() => {
    if (!downloading) return;
    missCount.current = 0;
    const t = setInterval(async () => {
      try {
        if (await api.isLlmReady()) return toReadyIfDownloading();
        if (ownPending.current) return;
        const st = await api.llmDownloadStatus();
        const progressed = progressSeen.current;
        progressSeen.current = false;
        if (st || progressed) missCount.current = 0;
        else if (++missCount.current >= 2 && phaseRef.current.kind === "downloading")
          setPhase({ kind: "error", message: "The download stopped before it finished." });
      } catch {
        /* the next tick tries again */
      }
    }, POLL_MS);
    return () => clearInterval(t);
  }, [downloading, setPhase, toReadyIfDownloading]);

  const install = async () => {
    if (ownPending.current) return;
    ownPending.current = true;
    setPhase({ kind: "downloading", bytes: sum() });
    try {
      if (await api.downloadLlmModel()) setPhase({ kind: "ready", justInstalled: true });
    } catch (e) {
      if (isPermanentRefusal(e)) refusedForGood = friendlyError(e);
      setPhase({
        kind: "error",
        message: friendlyError(e),
        permanent: isPermanentRefusal(e),
        cancelled: isCancelledDownload(e),
      });
    } finally {
      ownPending.current = false;
    }
  };

  const cancel = async () => {
    try {
      // Both keys stay registered for the whole install, the model's first: either stops it.
      const stopped = (await api.cancelDownload("LlmQwen3")) || (await api.cancelDownload("LlamaServer"));
      // An install this panel started ends with the cancelled text through `install`; one it only joined
      // would otherwise read as a download that broke off.
      if (!ownPending.current && phaseRef.current.kind === "downloading")
        setPhase(
          stopped
            ? { kind: "error", message: friendlyError("download cancelled"), cancelled: true }
            : { kind: "not-installed" },
        );
    } catch (e) {
      setPhase({ kind: "error", message: friendlyError(e) });
    }
  };

  const inline = props.variant === "inline";
  let content: ReactNode = null;
  switch (phase.kind) {
    case "checking":
      content = inline ? null : (
        <span className="flex items-center gap-2" style={{ fontSize: 13, color: "var(--fg-2)" }}>
          <Spinner /> Checking…
        </span>
      );
      break;
    case "not-installed":
      content = (
        <div className="flex items-center gap-3">
          <span style={{ flex: 1, fontSize: 13, color: "var(--fg-2)" }}>
            {inline
              ? (props.note ??
                "I need my brain for this — one-time ~2.4 GB download, lives right here on this machine.")
              : "One-time ~2.4 GB download — lives right here on this machine."}
          </span>
          <Button size="sm" onClick={install}>
            Install the brain
          </Button>
        </div>
      );
      break;
    case "downloading":
      content = (
        <div>
          <div className="flex items-center gap-2" style={{ fontSize: 13 }}>
            <Spinner />
            <span style={{ flex: 1 }}>Bringing the brain in…</span>
            <span className="mono" style={{ fontSize: 12, color: "var(--fg-2)" }}>
              {phase.bytes > 0 ? `${mb(phase.bytes)} / ${mb(TOTAL_BYTES)} MB` : "starting…"}
            </span>
            <Button size="sm" kind="ghost" onClick={() => void cancel()}>
              Cancel
            </Button>
          </div>
          <ProgressBar
            value={phase.bytes > 0 ? Math.min(100, (phase.bytes / TOTAL_BYTES) * 100) : null}
            style={{ marginTop: 8 }}
          />
        </div>
      );
      break;
    case "ready":
      content =
        inline && !phase.justInstalled ? null : (
          <span className="flex items-center gap-2" style={{ fontSize: 13 }}>
            <span style={{ width: 7, height: 7, borderRadius: 999, background: "var(--ok)" }} />
            {phase.justInstalled
              ? "The brain is in — your dictation gets tidied from now on."
              : "Brain installed — everything stays on this machine."}
          </span>
        );
      break;
    case "error":
      content = (
        <div className="flex items-center gap-3">
          <span role="alert" className="mlo-selectable" style={{ flex: 1, fontSize: 13, color: "var(--err)" }}>
            {phase.message}
          </span>
          {!phase.permanent && (
            <Button size="sm" kind="secondary" onClick={install}>
              {phase.cancelled ? "Start again" : "Try again"}
            </Button>
          )}
        </div>
      );
      break;
  }

  if (!inline)
    return (
      <div key={phase.kind} className="mlo-note" data-testid="brain-panel">
        {content}
      </div>
    );
  if (!content) return null;
  return (
    <div data-testid="brain-panel" className="mlo-notice mlo-accent-panel">
      <div key={phase.kind} className="mlo-note" style={{ margin: 0, padding: 0, background: "none", border: 0 }}>
        {content}
      </div>
    </div>
  );
}
