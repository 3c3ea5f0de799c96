import { useState, type ReactNode } from "react";
import { usePresence } from "./motion";

const FOLD_MS = 320;

/** Unfolds its content from height 0 when `open` turns on and folds it away when it turns off. */
export function FoldAway(props: { open: boolean; children: ReactNode }) {
  const { mounted, leaving } = usePresence(props.open, FOLD_MS);
  // Content is clipped only while it moves, so focus rings and pop-up lists show once it has unfolded.
  const [settled, setSettled] = useState(false);
  if (!mounted) {
    if (settled) setSettled(false);
    return null;
  }
  return (
    <div
      className="mlo-collapse"
      data-leaving={leaving ? "true" : undefined}
      aria-hidden={leaving ? true : undefined}
      data-settled={settled && !leaving ? "" : undefined}
      onAnimationEnd={(e) => e.target === e.currentTarget && setSettled(true)}
    >
      {props.children}
    </div>
  );
}
