import { useEffect, useRef } from "react";
import { usePresence } from "./motion";
import { Button } from "./ui";

const DIALOG_EXIT_MS = 180;

const FOCUSABLE = 'button, a[href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

export function ConfirmDialog(props: {
  open: boolean;
  title: string;
  body?: string | null;
  confirmLabel?: string;
  cancelLabel?: string;
  danger?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const opener = useRef<Element | null>(null);
  const onCancel = useRef(props.onCancel);
  onCancel.current = props.onCancel;

  useEffect(() => {
    if (!props.open) return;
    opener.current = document.activeElement;
    cancel.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        onCancel.current();
        return;
      }
      if (e.key !== "Tab" || !box.current) return;
      const items = [...box.current.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
        (el) => !(el as HTMLButtonElement).disabled,
      );
      if (!items.length) return;
      const first = items[0];
      const last = items[items.length - 1];
      const active = document.activeElement;
      const outside = !box.current.contains(active);
      if (e.shiftKey && (active === first || outside)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (active === last || outside)) {
        e.preventDefault();
        first.focus();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      const back = opener.current;
      opener.current = null;
      if (back instanceof HTMLElement && back.isConnected) back.focus();
    };
  }, [props.open]);

  const { mounted, leaving } = usePresence(props.open, DIALOG_EXIT_MS);
  if (!mounted) return null;
  return (
    <div
      className="fixed inset-0 flex items-center justify-center mlo-dialog-backdrop"
      data-leaving={leaving ? "true" : undefined}
      aria-hidden={leaving ? true : undefined}
      onClick={() => props.onCancel()}
    >
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-label={props.title}
        className="mlo-dialog"
        onClick={(e) => e.stopPropagation()}
      >
        <h2 className="mlo-dialog-title">{props.title}</h2>
        {props.body && <p className="mlo-dialog-body">{props.body}</p>}
        <div className="mlo-dialog-actions">
          <Button ref={cancel} kind="ghost" onClick={props.onCancel}>
            {props.cancelLabel ?? "Never mind"}
          </Button>
          <Button kind={props.danger ? "danger" : "primary"} onClick={props.onConfirm}>
            {props.confirmLabel ?? "Yes, do it"}
          </Button>
        </div>
      </div>
    </div>
  );
}
