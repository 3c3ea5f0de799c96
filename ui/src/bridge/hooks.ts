import { useCallback, useEffect, useRef, useState } from "react";
import {
  api,
  onHistoryChanged,
  onSpeechModelLoading,
  onWindowVisibility,
  type SpeechModelState,
  type Unsubscribe,
} from "./api";

/**
 * Keeps one event subscription for as long as the calling view lives. The latest handler is always the one
 * called, and a subscription that is set up only after the view went away is released at once.
 */
export function useSubscription<H extends (...args: never[]) => void>(
  subscribe: (handler: H) => Promise<Unsubscribe>,
  handler: H,
): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let gone = false;
    let unlisten: Unsubscribe | null = null;
    const forward = ((...args: never[]) => {
      if (!gone) latest.current(...args);
    }) as H;
    subscribe(forward).then(
      (u) => {
        if (gone) u();
        else unlisten = u;
      },
      () => {
        /* an event that cannot be subscribed to simply never arrives */
      },
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [subscribe]);
}

/**
 * Whether the window this page lives in is on screen: false once the shell says it was hidden (or the
 * document is hidden), true again when it is shown. Timers that only serve what the user sees stop meanwhile.
 */
export function useWindowVisible(): boolean {
  const [visible, setVisible] = useState(() => typeof document === "undefined" || !document.hidden);
  useSubscription(onWindowVisibility, setVisible);
  useEffect(() => {
    const follow = () => setVisible(!document.hidden);
    document.addEventListener("visibilitychange", follow);
    return () => document.removeEventListener("visibilitychange", follow);
  }, []);
  return visible;
}

/**
 * `fn` as a call for "what this view shows may have changed": it runs at once while the window is on screen;
 * while the window is hidden, the calls wait and one run follows when it shows again. A main window kept
 * hidden all day would otherwise reload its lists after every dictation for nobody, and the web process
 * keeps some of what each reload drew.
 */
export function useWhenShown(fn: () => void): () => void {
  const visible = useWindowVisible();
  const latest = useRef(fn);
  latest.current = fn;
  const shown = useRef(visible);
  shown.current = visible;
  const pending = useRef(false);
  useEffect(() => {
    if (!visible || !pending.current) return;
    pending.current = false;
    latest.current();
  }, [visible]);
  return useCallback(() => {
    if (shown.current) latest.current();
    else pending.current = true;
  }, []);
}

/** Runs `reload` whenever the history changes, as `useWhenShown` does: a hidden window's reloads wait for it. */
export function useHistoryChanged(reload: () => void): void {
  useSubscription(onHistoryChanged, useWhenShown(reload));
}

/**
 * Whether the speech model is loading now: asked once, then followed through its event. An event that
 * arrives before the answer is newer than it, so the answer is then dropped.
 */
export function useSpeechModelLoading(): boolean {
  const [loading, setLoading] = useState(false);
  const heard = useRef(false);
  useSubscription(
    onSpeechModelLoading,
    useCallback((p: SpeechModelState) => {
      heard.current = true;
      setLoading(!!p?.loading);
    }, []),
  );
  useEffect(() => {
    let gone = false;
    api.getSpeechModelState().then(
      (st) => !gone && !heard.current && setLoading(!!st?.loading),
      () => {},
    );
    return () => {
      gone = true;
    };
  }, []);
  return loading;
}
