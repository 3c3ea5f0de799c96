import { useCallback, useEffect, useRef, useState } from "react";
import { api, platform } from "../bridge/api";
// Small pieces several pages share.
import type { FocusedApp, HistoryEntry } from "../bridge/api";
import { useWindowVisible } from "../bridge/hooks";

/** "12s ago", "5m ago", "3h ago", "2d ago"; "earlier" when the stamp cannot be read. */
export function relativeTime(createdAt: string | number, now = Date.now()): string {
  const t = typeof createdAt === "number" ? createdAt : Date.parse(createdAt);
  if (!Number.isFinite(t)) return "earlier";
  const s = Math.floor(Math.max(0, now - t) / 1000);
  if (s < 60) return `${s}s ago`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m ago`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}h ago`;
  return `${Math.floor(h / 24)}d ago`;
}

export function entryText(e: HistoryEntry): string {
  return e.cleaned_text || e.raw_text;
}

/** The parts of a hotkey's name, split at every "+" with the blanks around it. */
export function hotkeyParts(name: string | undefined | null): string[] {
  return (name ?? "")
    .split(/\s*\+\s*/)
    .map((k) => k.trim())
    .filter(Boolean);
}

export function EntryKindIcon(props: { kind: string }) {
  const edit = props.kind === "edit_mode";
  return (
    <span
      aria-label={edit ? "Edit" : "Dictation"}
      style={{
        width: 22,
        height: 22,
        flex: "none",
        borderRadius: 6,
        display: "inline-flex",
        alignItems: "center",
        justifyContent: "center",
        background: "#ffffff0a",
        color: "var(--fg-3)",
        fontSize: 12,
      }}
    >
      <svg
        width="12"
        height="12"
        viewBox="0 0 24 24"
        fill="none"
        stroke="currentColor"
        strokeWidth="2"
        strokeLinecap="round"
        aria-hidden="true"
      >
        {edit ? (
          <path d="M4 20h4L19 9l-4-4L4 16v4z" />
        ) : (
          <>
            <rect x="9" y="3" width="6" height="11" rx="3" />
            <path d="M5 11a7 7 0 0 0 14 0M12 18v3" />
          </>
        )}
      </svg>
    </span>
  );
}

/** True while the calling view is on screen: answers that arrive after it went away are dropped. */
export function useMounted() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

/**
 * The newest `count` history entries (only those of `kind` when given): asked for when the view opens and
 * again on `reload`; null until the first answer, and a failed ask keeps what is shown. `onRows` sees each
 * answer just before it is shown.
 */
export function useRecentHistory(
  count: number,
  kind: "dictation" | "edit_mode" | null,
  onRows?: (rows: HistoryEntry[]) => void,
) {
  const [rows, setRows] = useState<HistoryEntry[] | null>(null);
  const alive = useMounted();
  const seen = useRef(onRows);
  seen.current = onRows;
  const reload = useCallback(() => {
    api.listHistory(null, count, kind).then(
      (list) => {
        if (!alive.current) return;
        const recent = list.slice(0, count);
        seen.current?.(recent);
        setRows(recent);
      },
      () => {},
    );
  }, [alive, count, kind]);
  useEffect(() => reload(), [reload]);
  return { rows, reload };
}

/** Writes text to the clipboard: the web view's own clipboard first, else the shell's. Failures are silent. */
export async function copyText(text: string): Promise<void> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return;
    }
  } catch {
    /* fall back to the shell */
  }
  await platform.writeClipboard(text).catch(() => {});
}

/** The focused application, asked for at once and then every `everyMs` while the page is shown and its
 *  window is on screen; failed asks are ignored. */
export function useFocusedApp(everyMs: number): FocusedApp | null {
  const [app, setApp] = useState<FocusedApp | null>(null);
  const visible = useWindowVisible();
  useEffect(() => {
    if (!visible) return;
    let alive = true;
    const poll = () =>
      api.detectFocusedApp().then(
        (a) => alive && setApp(a),
        () => {},
      );
    void poll();
    const t = setInterval(poll, everyMs);
    return () => {
      alive = false;
      clearInterval(t);
    };
  }, [everyMs, visible]);
  return app;
}
