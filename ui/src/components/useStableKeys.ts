import { useRef } from "react";

/** Row keys for an editable list that survive inserts, removals and swaps. */
export function useStableKeys(length: number) {
  const ids = useRef<number[]>([]);
  const next = useRef(1);
  const list = ids.current;
  while (list.length < length) list.push(next.current++);
  if (list.length > length) list.length = length;
  return {
    keyAt: (i: number) => list[i] ?? i,
    removeAt: (i: number) => void (i >= 0 && i < list.length && list.splice(i, 1)),
    insertAt: (i: number) => void list.splice(Math.max(0, Math.min(i, list.length)), 0, next.current++),
    swap: (a: number, b: number) => {
      if (a < 0 || b < 0 || a >= list.length || b >= list.length) return;
      [list[a], list[b]] = [list[b], list[a]];
    },
  };
}
