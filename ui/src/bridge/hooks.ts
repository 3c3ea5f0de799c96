import { useEffect, useRef } from "react";
import type { Unsubscribe } from "./api";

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
