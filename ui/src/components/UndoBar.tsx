import { FoldAway } from "./FoldAway";

export function UndoBar(props: { open: boolean; onUndo: () => void; label?: string; className?: string }) {
  return (
    <FoldAway open={props.open}>
      <div role="status" className={"mlo-undo " + (props.className ?? "")}>
        <span>{props.label ?? "Gone."}</span>
        <button type="button" className="mlo-link" onClick={props.onUndo}>
          Bring it back?
        </button>
      </div>
    </FoldAway>
  );
}
