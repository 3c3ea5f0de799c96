import type { ReactNode } from "react";

export function SettingRow(props: {
  label: ReactNode;
  hint?: ReactNode;
  children?: ReactNode;
  stacked?: boolean;
  divider?: boolean;
}) {
  return (
    <div
      className="mlo-setting-row"
      data-mlo-stacked={props.stacked ? "" : undefined}
      data-mlo-divider={props.divider ? "" : undefined}
    >
      <div className="flex-1 min-w-0">
        <div className="mlo-setting-label">{props.label}</div>
        {props.hint && <div className="mlo-setting-hint">{props.hint}</div>}
      </div>
      <div>{props.children}</div>
    </div>
  );
}
