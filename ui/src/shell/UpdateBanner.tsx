import { useEffect, useRef, useState } from "react";
import { friendlyError, platform } from "../bridge/api";
import type { UpdateProgress } from "../bridge/shell";
import { Button, FoldAway, ProgressBar } from "../components/ui";

const CHECK_EVERY_MS = 21_600_000;

type Phase = "idle" | "downloading" | "installing" | "error";

export function UpdateBanner() {
  const [update, setUpdate] = useState<{ version: string; body?: string | null } | null>(null);
  const [phase, setPhase] = useState<Phase>("idle");
  const [done, setDone] = useState(0);
  const [total, setTotal] = useState<number | null>(null);
  const [error, setError] = useState("");
  const [dismissed, setDismissed] = useState(false);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    const check = () =>
      platform.checkForUpdate(8000).then(
        (u) => {
          if (alive.current && u) setUpdate({ version: u.version, body: u.body });
        },
        (e) => console.error("update check failed", e),
      );
    void check();
    const t = setInterval(check, CHECK_EVERY_MS);
    return () => {
      alive.current = false;
      clearInterval(t);
    };
  }, []);

  if (!update) return null;

  const install = async () => {
    setError("");
    setPhase("downloading");
    setDone(0);
    setTotal(null);
    try {
      await platform.downloadAndInstall((p: UpdateProgress) => {
        if (!alive.current) return;
        if (p.event === "Started") {
          setDone(0);
          setTotal(p.data?.contentLength ? p.data.contentLength : null);
        } else if (p.event === "Progress") {
          setDone((d) => d + (p.data?.chunkLength ?? 0));
        } else if (p.event === "Finished") {
          setPhase("installing");
        }
      });
      await platform.relaunch();
    } catch (e) {
      console.error("update install failed", e);
      if (!alive.current) return;
      setError(typeof e === "string" ? e : e instanceof Error ? e.message : String(e ?? ""));
      setPhase("error");
    }
  };

  const firstLine =
    (update.body ?? "")
      .split("\n")
      .find((l) => l.trim())
      ?.trim() ?? "";
  const pct = total ? Math.round(Math.min(100, (done / total) * 100)) : null;

  // Dismissing folds the banner away; it never comes back in this window's life.
  return (
    <FoldAway open={!dismissed}>
      <div
        role="region"
        aria-label="Update"
        style={{
          display: "flex",
          alignItems: "center",
          gap: 12,
          padding: "8px 16px",
          borderBottom: "1px solid var(--accent-line)",
          fontSize: 13,
          background: "var(--bg-1)",
        }}
      >
        {phase === "idle" && (
          <>
            <span>
              A new mur<span style={{ color: "var(--accent)" }}>melo</span> is ready —{" "}
              <span className="mono">v{update.version}</span>
            </span>
            {firstLine && (
              <span className="truncate" style={{ maxWidth: 380, color: "var(--fg-3)" }}>
                {firstLine}
              </span>
            )}
            <span style={{ flex: 1 }} />
            <Button size="sm" onClick={install}>
              Install + restart
            </Button>
            <button
              type="button"
              aria-label="Dismiss"
              onClick={() => setDismissed(true)}
              style={{ cursor: "pointer", color: "var(--fg-3)" }}
            >
              ×
            </button>
          </>
        )}
        {phase === "downloading" && (
          <>
            <span>{pct === null ? "Downloading…" : `Downloading… ${pct}%`}</span>
            <ProgressBar value={pct} height={4} style={{ width: 160 }} />
          </>
        )}
        {phase === "installing" && <span>Installing… the app will restart in a moment.</span>}
        {phase === "error" && (
          <>
            <span className="mlo-selectable" style={{ color: "var(--err)" }}>
              {error ? friendlyError(error) : "The update hit a snag — give it another go."}
            </span>
            <span style={{ flex: 1 }} />
            <Button size="sm" kind="secondary" onClick={() => setPhase("idle")}>
              Retry
            </Button>
          </>
        )}
      </div>
    </FoldAway>
  );
}
