import type { CSSProperties, ReactNode } from "react";

export type Tone = "default" | "ok" | "err" | "warn" | "accent";

const toneColor: Record<Exclude<Tone, "default">, string> = {
  ok: "var(--ok)",
  err: "var(--err)",
  warn: "var(--warn)",
  accent: "var(--accent)",
};

export function Kicker(props: { children: ReactNode; tone?: Tone; className?: string; style?: CSSProperties }) {
  const tone = props.tone && props.tone !== "default" ? toneColor[props.tone] : undefined;
  return (
    <div className={"mlo-kicker " + (props.className ?? "")} style={{ color: tone, ...props.style }}>
      {props.children}
    </div>
  );
}
