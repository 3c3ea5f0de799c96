import type { CSSProperties, ReactNode } from "react";
import { Kicker } from "./Kicker";

export function Card(props: {
  children?: ReactNode;
  title?: ReactNode;
  kicker?: ReactNode;
  rightSlot?: ReactNode;
  description?: ReactNode;
  padding?: number;
  flush?: boolean;
  className?: string;
  style?: CSSProperties;
}) {
  const hasHeader = props.title || props.kicker || props.rightSlot || props.description;
  return (
    <section
      className={"mlo-card " + (props.className ?? "")}
      style={{ padding: props.flush ? 0 : props.padding, ...props.style }}
    >
      {hasHeader && (
        <div className="mlo-card-head" style={{ padding: props.flush ? "20px 20px 0" : undefined }}>
          <div className="flex-1 min-w-0">
            {props.kicker && <Kicker style={{ marginBottom: props.title ? 6 : 0 }}>{props.kicker}</Kicker>}
            {props.title && <h2 className="mlo-card-title">{props.title}</h2>}
            {props.description && <p className="mlo-card-description">{props.description}</p>}
          </div>
          {props.rightSlot}
        </div>
      )}
      {props.children}
    </section>
  );
}
