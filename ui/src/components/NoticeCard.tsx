import type { ReactNode } from "react";
import { Kicker } from "./Kicker";

const toneLabel = { default: "", ok: "OK", warn: "WARN", err: "ERR" } as const;

export function NoticeCard(props: {
  title: ReactNode;
  body?: ReactNode;
  cta?: ReactNode;
  tone?: "default" | "ok" | "warn" | "err";
}) {
  const tone = props.tone ?? "default";
  const label = toneLabel[tone];
  return (
    <div
      className="mlo-card mlo-notice"
      style={{ borderColor: tone === "default" ? undefined : `var(--${tone}-line)` }}
    >
      {label && (
        <Kicker tone={tone} style={{ marginBottom: 6 }}>
          {label}
        </Kicker>
      )}
      <div className="mlo-notice-title">{props.title}</div>
      {props.body && <div className="mlo-notice-body">{props.body}</div>}
      {props.cta && <div className="mlo-notice-cta">{props.cta}</div>}
    </div>
  );
}
