import { useRef, type CSSProperties } from "react";
import { FoldAway } from "./FoldAway";

type NoteProps = {
  message?: string | null;
  onDismiss?: () => void;
  className?: string;
  style?: CSSProperties;
};

function Note(props: NoteProps & { tone: "err" | "warn" }) {
  // The last message stays on screen while the note folds away.
  const shownMessage = useRef(props.message);
  if (props.message) shownMessage.current = props.message;
  return (
    <FoldAway open={!!props.message}>
      <div
        role={props.tone === "err" ? "alert" : "status"}
        className={"mlo-note mlo-toned-note " + (props.className ?? "")}
        data-mlo-tone={props.tone}
        style={props.style}
      >
        <span className="mlo-toned-note-dot" />
        <span className="mlo-selectable flex-1">{shownMessage.current}</span>
        {props.onDismiss && (
          <button type="button" aria-label="Dismiss" className="mlo-toned-note-dismiss" onClick={props.onDismiss}>
            ×
          </button>
        )}
      </div>
    </FoldAway>
  );
}

export const ErrorNote = (p: NoteProps) => <Note tone="err" {...p} />;
export const WarnNote = (p: NoteProps) => <Note tone="warn" {...p} />;
