import { useLayoutEffect, useRef, useState } from "react";
import { Kicker, LogoMark } from "../components/ui";
import { tabGroups, type TabId } from "./tabs";

export function Sidebar(props: {
  active: TabId;
  onSelect: (id: TabId) => void;
  badges: Partial<Record<TabId, string | number | null>>;
  paused: boolean;
  /** The speech model is still loading: a dictation made now waits for it. */
  modelLoading?: boolean;
  onTogglePause: () => void;
  version: string;
  onQuit: () => void;
}) {
  const navRef = useRef<HTMLElement>(null);
  // The active tab's background and bar are one piece that glides (by transform) to the chosen tab.
  const [indicator, setIndicator] = useState({ top: 0, height: 0 });
  useLayoutEffect(() => {
    const item = navRef.current?.querySelector<HTMLElement>('[aria-current="page"]');
    if (item) setIndicator({ top: item.offsetTop, height: item.offsetHeight });
  }, [props.active]);
  const [scrollable, setScrollable] = useState(false);
  useLayoutEffect(() => {
    const el = navRef.current;
    if (!el) return;
    const measure = () => setScrollable(el.scrollHeight - el.clientHeight > 1);
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  return (
    <aside
      style={{
        width: 240,
        flex: "none",
        display: "flex",
        flexDirection: "column",
        borderRight: "1px solid #ffffff0d",
        padding: "16px 12px",
        gap: 12,
        minHeight: 0,
      }}
    >
      <div style={{ display: "flex", alignItems: "center", gap: 8, padding: "0 6px" }}>
        <span style={{ color: "var(--fg-0)" }}>
          <LogoMark size={22} />
        </span>
        <span style={{ fontWeight: 600, fontSize: 15, letterSpacing: "-0.025em", color: "var(--fg-0)" }}>
          mur<span style={{ color: "var(--accent)" }}>melo</span>
        </span>
        <span style={{ flex: 1 }} />
        <span className="mono" style={{ fontSize: 10.5, color: "var(--fg-4)" }}>
          {props.version}
        </span>
      </div>
      <button
        type="button"
        title={props.paused ? "Resume listening" : "Pause listening"}
        onClick={props.onTogglePause}
        style={{
          width: "100%",
          display: "flex",
          alignItems: "center",
          gap: 8,
          padding: "8px 10px",
          borderRadius: "var(--r-chip)",
          background: "#ffffff06",
          border: "1px solid #ffffff0d",
          cursor: "pointer",
          fontSize: 12.5,
        }}
      >
        <span
          style={{
            width: 7,
            height: 7,
            borderRadius: 999,
            background: props.paused ? "var(--warn)" : props.modelLoading ? "var(--fg-3)" : "var(--ok)",
          }}
        />
        <span data-testid="listening-state">
          {props.paused ? "Paused — click to resume" : props.modelLoading ? "Loading speech model…" : "Ready"}
        </span>
      </button>
      <nav
        ref={navRef}
        className="mlo-nav-scroll"
        data-scrollable={scrollable ? "true" : "false"}
        style={{ flex: 1, overflowY: "auto", minHeight: 0, position: "relative" }}
      >
        <span
          aria-hidden="true"
          className="mlo-nav-indicator"
          data-testid="nav-indicator"
          style={{
            transform: `translateY(${indicator.top}px)`,
            height: indicator.height,
            opacity: indicator.height ? 1 : 0,
          }}
        />
        {tabGroups.map((g) => (
          <div key={g.group} style={{ marginBottom: 14 }}>
            <Kicker style={{ padding: "0 10px", marginBottom: 4 }}>{g.group}</Kicker>
            {g.tabs.map((t) => {
              const on = t.id === props.active;
              const badge = props.badges[t.id];
              return (
                <button
                  key={t.id}
                  type="button"
                  className="mlo-sidebar-item"
                  data-mlo-nav={on ? "active" : "idle"}
                  aria-current={on ? "page" : undefined}
                  onClick={() => props.onSelect(t.id)}
                  style={{
                    position: "relative",
                    width: "100%",
                    display: "flex",
                    alignItems: "center",
                    gap: 8,
                    padding: "7px 10px",
                    borderRadius: "var(--r-chip)",
                    fontSize: 13,
                    cursor: "pointer",
                    textAlign: "left",
                    color: on ? "var(--fg-0)" : "var(--fg-2)",
                    fontWeight: on ? 600 : 400,
                    background: "transparent",
                  }}
                >
                  <span style={{ flex: 1 }}>{t.label}</span>
                  {badge ? (
                    <span
                      className="mono"
                      data-testid={`badge-${t.id}`}
                      style={{ fontSize: 10.5, color: "var(--fg-3)" }}
                    >
                      {badge}
                    </span>
                  ) : null}
                </button>
              );
            })}
          </div>
        ))}
      </nav>
      <button type="button" className="mlo-quiet-btn" onClick={props.onQuit}>
        Quit mur<span style={{ color: "var(--accent)" }}>melo</span>
      </button>
    </aside>
  );
}
