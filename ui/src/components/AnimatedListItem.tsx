import { useState, type AnimationEvent, type CSSProperties, type ReactNode } from "react";

export function AnimatedListItem(props: {
  children: ReactNode;
  as?: "div" | "li";
  layout?: boolean;
  style?: CSSProperties;
  /** Set while the item plays its way out (see useLeavingItems). */
  leaving?: boolean;
}) {
  const Tag = props.as ?? "div";
  const [settled, setSettled] = useState(false);
  return (
    <Tag
      className="mlo-list-item"
      style={props.style}
      data-leaving={props.leaving ? "true" : undefined}
      aria-hidden={props.leaving ? true : undefined}
      data-settled={settled && !props.leaving ? "" : undefined}
      onAnimationEnd={(e: AnimationEvent) => e.target === e.currentTarget && setSettled(true)}
    >
      <div>{props.children}</div>
    </Tag>
  );
}
