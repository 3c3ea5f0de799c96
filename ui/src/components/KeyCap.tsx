import type { ReactNode } from "react";

export function KeyCap(props: { children: ReactNode; size?: "sm" | "md" | "lg"; dim?: boolean }) {
  return (
    <kbd className="mlo-keycap" data-mlo-size={props.size ?? "md"} data-mlo-dim={props.dim ? "" : undefined}>
      {props.children}
    </kbd>
  );
}
