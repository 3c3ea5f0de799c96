import type { CSSProperties, ReactNode } from "react";

export function PageFrame(props: { children: ReactNode; width?: number; className?: string; style?: CSSProperties }) {
  return (
    <div className={"mlo-page-frame " + (props.className ?? "")} style={{ maxWidth: props.width, ...props.style }}>
      {props.children}
    </div>
  );
}
