import { useEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";

export function Chip(props: {
  children: ReactNode;
  on?: boolean;
  mono?: boolean;
  onClick?: () => void;
  className?: string;
  style?: CSSProperties;
}) {
  const on = !!props.on;
  const wasOn = useRef(on);
  const [pop, setPop] = useState(false);
  useEffect(() => {
    if (on && !wasOn.current) {
      setPop(true);
      const t = setTimeout(() => setPop(false), 260);
      wasOn.current = on;
      return () => clearTimeout(t);
    }
    wasOn.current = on;
  }, [on]);
  const look = "mlo-tag" + (props.mono ? " mono " : " ") + (props.className ?? "");
  if (!props.onClick)
    return (
      <span className={look} data-mlo-on={on ? "true" : undefined} style={props.style}>
        {props.children}
      </span>
    );
  return (
    <button
      type="button"
      className={"mlo-chip " + look}
      aria-pressed={on}
      data-mlo-on={on ? "true" : undefined}
      data-mlo-pop={pop ? "true" : undefined}
      onClick={props.onClick}
      style={props.style}
    >
      {props.children}
    </button>
  );
}
