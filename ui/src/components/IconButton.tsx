import type { ReactNode } from "react";

export function IconButton(props: {
  label: string;
  onClick?: () => void;
  disabled?: boolean;
  destructive?: boolean;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      className={"mlo-iconbtn" + (props.destructive ? " mlo-iconbtn-danger" : "")}
      title={props.label}
      aria-label={props.label}
      disabled={props.disabled}
      onClick={props.onClick}
    >
      {props.children}
    </button>
  );
}
