import type { ReactNode } from "react";
import { Kicker } from "./Kicker";

export function PageHeader(props: { kicker?: ReactNode; title: ReactNode; sub?: ReactNode; actions?: ReactNode }) {
  return (
    <header className="mlo-page-header">
      <div className="flex-1 min-w-0">
        {props.kicker && <Kicker style={{ marginBottom: 6 }}>{props.kicker}</Kicker>}
        <h1 className="mlo-page-title">{props.title}</h1>
        {props.sub && <p className="mlo-page-sub">{props.sub}</p>}
      </div>
      {props.actions && <div className="mlo-page-actions">{props.actions}</div>}
    </header>
  );
}
