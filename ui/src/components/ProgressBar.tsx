import type { CSSProperties } from "react";

export function ProgressBar(props: {
  value: number | null;
  height?: number;
  className?: string;
  style?: CSSProperties;
}) {
  const v = props.value === null ? null : Math.max(0, Math.min(100, props.value));
  return (
    <div
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={v === null ? undefined : Math.round(v)}
      className={"mlo-progress " + (props.className ?? "")}
      style={{ height: props.height, ...props.style }}
    >
      <div data-mlo-fill="" className="mlo-progress-fill" style={{ width: `${v === null ? 4 : v}%` }} />
    </div>
  );
}
