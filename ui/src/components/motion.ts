import { useEffect, useRef, useState } from "react";

// Shared motion presets. Animations are CSS transitions and keyframes; these values keep them in step.
export const ease = "cubic-bezier(.2, .7, .2, 1)";
export const fastTransition = { duration: 0.18, ease };
export const slowTransition = { duration: 0.32, ease };
export const springTransition = { stiffness: 360, damping: 36, mass: 0.7 };
/** The spring above, approximated as a CSS timing for transitions of size and position. */
export const springCss = "0.32s cubic-bezier(.2, .9, .25, 1.05)";
export const fadeUp = { from: { opacity: 0, transform: "translateY(4px)" }, transition: fastTransition };
export const collapseReveal = { from: { height: 0, opacity: 0 }, transition: springTransition };

export function prefersReducedMotion(): boolean {
  try {
    return typeof window !== "undefined" && typeof window.matchMedia === "function"
      ? window.matchMedia("(prefers-reduced-motion: reduce)").matches
      : false;
  } catch {
    return false;
  }
}

/**
 * Marks the page's root with the user's reduced-motion wish, for the stylesheet. WebKitGTK answers a new
 * query with the desktop's current animation setting, but neither restyles the page nor tells an older query
 * when that setting changes while the page is open; so the wish is asked anew whenever the user comes back
 * to the window (focus, shown again), which is where a change made in the desktop's settings shows.
 */
export function followReducedMotion(): void {
  if (typeof window === "undefined" || typeof document === "undefined") return;
  const mark = () => {
    document.documentElement.dataset.reducedMotion = String(prefersReducedMotion());
  };
  mark();
  window.addEventListener("focus", mark);
  document.addEventListener("visibilitychange", mark);
  try {
    window.matchMedia?.("(prefers-reduced-motion: reduce)").addEventListener?.("change", mark);
  } catch {
    // No media queries: the mark stays as first set.
  }
}

/** Milliseconds of a leaving animation, or 0 when the user asked for reduced motion. */
export function exitDelay(ms: number): number {
  return prefersReducedMotion() ? 0 : ms;
}

/**
 * Keeps a view mounted while it animates out: `mounted` stays true for `exitMs` after `open` turns false,
 * with `leaving` set meanwhile (at once gone under reduced motion).
 */
export function usePresence(open: boolean, exitMs: number): { mounted: boolean; leaving: boolean } {
  const [lingering, setLingering] = useState(false);
  const wasOpen = useRef(open);
  useEffect(() => {
    if (open) {
      wasOpen.current = true;
      setLingering(false);
      return;
    }
    if (!wasOpen.current) return;
    wasOpen.current = false;
    const ms = exitDelay(exitMs);
    if (ms === 0) return;
    setLingering(true);
    const t = setTimeout(() => setLingering(false), ms);
    return () => clearTimeout(t);
  }, [open, exitMs]);
  return { mounted: open || lingering, leaving: !open && lingering };
}

/**
 * One view replacing another: the old one leaves for `exitMs` before the new one enters. Gives the key to
 * show and whether it is on its way out.
 */
export function useSwap<K>(key: K, exitMs: number): { shown: K; leaving: boolean } {
  const [shown, setShown] = useState(key);
  const leaving = !Object.is(shown, key);
  useEffect(() => {
    if (Object.is(shown, key)) return;
    const ms = exitDelay(exitMs);
    if (ms === 0) {
      setShown(key);
      return;
    }
    const t = setTimeout(() => setShown(key), ms);
    return () => clearTimeout(t);
  }, [key, shown, exitMs]);
  return { shown, leaving };
}

const MAX_LEAVING = 3;

/**
 * The list to draw: `items` in order, plus items that were just removed, kept at their old places with
 * `leaving` set for `exitMs` so they can play their way out (not kept under reduced motion).
 */
export function useLeavingItems<T, K extends string | number>(
  items: T[],
  keyOf: (item: T) => K,
  exitMs: number,
): { item: T; key: K; leaving: boolean }[] {
  const previous = useRef(items);
  const leaving = useRef(new Map<K, { item: T; index: number }>());
  const [, redraw] = useState(0);
  const keys = new Set(items.map(keyOf));
  if (previous.current !== items) {
    // A filter that drops many rows swaps the list at once; removing a few rows plays them out.
    const removed = previous.current.filter((item) => !keys.has(keyOf(item))).length;
    const ms = removed > MAX_LEAVING ? 0 : exitDelay(exitMs);
    previous.current.forEach((item, index) => {
      const key = keyOf(item);
      if (keys.has(key) || ms === 0 || leaving.current.has(key)) return;
      leaving.current.set(key, { item, index });
      setTimeout(() => {
        leaving.current.delete(key);
        redraw((n) => n + 1);
      }, ms);
    });
    previous.current = items;
  }
  for (const key of keys) leaving.current.delete(key);
  const out = items.map((item) => ({ item, key: keyOf(item), leaving: false }));
  for (const [key, { item, index }] of leaving.current)
    out.splice(Math.min(index, out.length), 0, { item, key, leaving: true });
  return out;
}
