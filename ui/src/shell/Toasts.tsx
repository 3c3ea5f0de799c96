import { useCallback, useEffect, useRef, useState } from "react";
import { friendlyError, onPipelineStatus, type StatusPayload } from "../bridge/api";
import { useSubscription, useWindowVisible } from "../bridge/hooks";

function Toast(props: { title: string; text: string; onDismiss: () => void }) {
  return (
    <div
      role="alert"
      className="mlo-toast"
      style={{
        position: "fixed",
        left: "50%",
        bottom: "1rem",
        transform: "translateX(-50%)",
        zIndex: 50,
        maxWidth: "28rem",
        display: "flex",
        gap: 12,
        alignItems: "flex-start",
        padding: "12px 14px",
        background: "var(--bg-3)",
        border: "1px solid var(--err-line)",
        borderRadius: "var(--r-card)",
        boxShadow: "0 18px 36px -14px #000000a6",
      }}
    >
      <div style={{ flex: 1 }}>
        <div style={{ fontSize: 13, fontWeight: 600, color: "var(--fg-0)" }}>{props.title}</div>
        <div className="mlo-selectable" style={{ fontSize: 12.5, color: "var(--fg-2)", marginTop: 2 }}>
          {props.text}
        </div>
      </div>
      <button
        type="button"
        aria-label="Dismiss"
        onClick={props.onDismiss}
        style={{ cursor: "pointer", color: "var(--fg-3)" }}
      >
        ×
      </button>
    </div>
  );
}

const SAVE_ERROR_MS = 6000;

/**
 * Calls `onEnd` once `ms` have passed since `key` was set. A window behind others gets its timers late (by
 * tens of seconds), so the time is also judged by the clock whenever the window comes back into view.
 */
function useHold(key: unknown, ms: number, onEnd: () => void) {
  const visible = useWindowVisible();
  const since = useRef(0);
  useEffect(() => {
    since.current = Date.now();
  }, [key]);
  useEffect(() => {
    if (!key) return;
    const left = since.current + ms - Date.now();
    if (left <= 0) {
      onEnd();
      return;
    }
    const t = setTimeout(onEnd, left);
    const check = () => {
      if (Date.now() - since.current >= ms) onEnd();
    };
    window.addEventListener("focus", check);
    document.addEventListener("visibilitychange", check);
    return () => {
      clearTimeout(t);
      window.removeEventListener("focus", check);
      document.removeEventListener("visibilitychange", check);
    };
  }, [key, ms, onEnd, visible]);
}

export function SaveErrorToast(props: { message: string | null; onDismiss: () => void }) {
  const { message, onDismiss } = props;
  useHold(message, SAVE_ERROR_MS, onDismiss);
  if (!message) return null;
  return <Toast title="I couldn't hold onto that" text={message} onDismiss={onDismiss} />;
}

/** Pipeline errors, and the shell's own failures handed in as `raised` (a new object shows again). */
export function ErrorToast(props: { raised?: { text: string } | null }) {
  const [text, setText] = useState<string | null>(null);
  const { raised } = props;
  useEffect(() => {
    if (raised) setText(raised.text);
  }, [raised]);
  useSubscription(
    onPipelineStatus,
    useCallback((p: StatusPayload) => {
      if (p.status === "error" && p.message) setText(friendlyError(p.message));
      else if (p.status === "idle" || p.status === "listening") setText(null);
    }, []),
  );
  if (!text) return null;
  return <Toast title="That didn't work" text={text} onDismiss={() => setText(null)} />;
}
