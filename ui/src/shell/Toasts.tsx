import { useCallback, useEffect, useState } from "react";
import { friendlyError, onPipelineStatus, type StatusPayload } from "../bridge/api";
import { useSubscription } from "../bridge/hooks";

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

export function SaveErrorToast(props: { message: string | null; onDismiss: () => void }) {
  const { message, onDismiss } = props;
  useEffect(() => {
    if (!message) return;
    const t = setTimeout(onDismiss, 6000);
    return () => clearTimeout(t);
  }, [message, onDismiss]);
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
