import { useEffect, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { UndoBar } from "../components/ui";
import type { useStableKeys } from "../components/useStableKeys";

/** Remembers the last removed item of a list for 5 seconds so it can be brought back. */
export function useUndoRemoval<T>() {
  const [memory, setMemory] = useState<{ item: T; index: number } | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const remember = (item: T, index: number) => {
    setMemory({ item, index });
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setMemory(null), 5000);
  };
  /** The list with the remembered item back at its old place (or at the end), and the index used. */
  const restore = (list: T[]): { list: T[]; index: number } | null => {
    if (!memory) return null;
    if (timer.current) clearTimeout(timer.current);
    setMemory(null);
    const index = Math.min(memory.index, list.length);
    return { list: [...list.slice(0, index), memory.item, ...list.slice(index)], index };
  };
  return { open: memory !== null, remember, restore };
}

/**
 * Removing rows of an editable list: at once, or after a confirmation for rows the user put much into; the
 * last removed row can be brought back for a while. Row keys and a row index the page keeps (the row being
 * edited) follow each removal and return.
 */
export function useListRemoval<T>(opts: {
  items: T[];
  onChange: (list: T[]) => void;
  keys?: ReturnType<typeof useStableKeys>;
  follow?: Dispatch<SetStateAction<number | null>>;
  needsConfirm?: (item: T) => boolean;
}) {
  const { items, onChange, keys, follow, needsConfirm } = opts;
  const undo = useUndoRemoval<T>();
  const [confirming, setConfirming] = useState<number | null>(null);

  const remove = (i: number) => {
    undo.remember(items[i], i);
    keys?.removeAt(i);
    follow?.((e) => (e === i ? null : e !== null && e > i ? e - 1 : e));
    onChange(items.filter((_, j) => j !== i));
  };
  const bringBack = () => {
    const r = undo.restore(items);
    if (!r) return;
    keys?.insertAt(r.index);
    follow?.((e) => (e !== null && e >= r.index ? e + 1 : e));
    onChange(r.list);
  };
  return {
    remove,
    /** Removes the row, asking first when it needs a confirmation. */
    ask: (i: number) => {
      if (i < items.length && needsConfirm?.(items[i])) setConfirming(i);
      else remove(i);
    },
    bringBack,
    undoOpen: undo.open,
    confirming,
    confirm: () => {
      const i = confirming;
      setConfirming(null);
      if (i !== null) remove(i);
    },
    cancel: () => setConfirming(null),
  };
}

/** The undo bar of a list, and its confirmation dialog when the list asks before some removals. */
export function ListRemovalPrompts(props: {
  removal: ReturnType<typeof useListRemoval<never>>;
  confirm?: { title: string; body: string };
}) {
  const { removal, confirm } = props;
  return (
    <>
      <UndoBar open={removal.undoOpen} onUndo={removal.bringBack} />
      {confirm && (
        <ConfirmDialog
          open={removal.confirming !== null}
          title={confirm.title}
          body={confirm.body}
          confirmLabel="Delete it"
          danger
          onCancel={removal.cancel}
          onConfirm={removal.confirm}
        />
      )}
    </>
  );
}
