import { useCallback, useEffect, useState } from "react";
import { api, friendlyError, onBootFailed, type AppSettings } from "../bridge/api";
import { useSubscription } from "../bridge/hooks";
import { Button, LogoMark } from "../components/ui";
import { OnboardingFlow } from "../pages/Onboarding";
import { AppShell } from "./AppShell";

export function MainWindowRoot() {
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [bootFailure, setBootFailure] = useState<string | null>(null);
  const [onboarding, setOnboarding] = useState(false);
  const [reloading, setReloading] = useState(false);
  const [reloadError, setReloadError] = useState<string | null>(null);

  useEffect(() => {
    let gone = false;
    api.getSettings().then(
      (s) => {
        if (gone) return;
        setSettings(s);
        setOnboarding(s.FirstRunComplete === false);
      },
      (e) => !gone && setBootFailure(friendlyError(e)),
    );
    return () => {
      gone = true;
    };
  }, []);

  useSubscription(
    onBootFailed,
    useCallback((p: { message: string }) => setBootFailure(friendlyError(p?.message)), []),
  );

  const finishOnboarding = useCallback(() => {
    setReloading(true);
    setReloadError(null);
    api.getSettings().then(
      (s) => {
        setSettings(s);
        setOnboarding(false);
        setReloading(false);
      },
      (e) => {
        setReloading(false);
        setReloadError(friendlyError(e));
      },
    );
  }, []);

  if (bootFailure) return <BootFailureView sentence={bootFailure} />;
  if (settings && onboarding) {
    if (reloading || reloadError) return <LoadingView error={reloadError} onRetry={finishOnboarding} />;
    return <OnboardingFlow settings={settings} onDone={finishOnboarding} />;
  }
  if (settings) return <AppShell initialSettings={settings} onSettings={setSettings} />;
  return <LoadingView />;
}

function LoadingView(props: { error?: string | null; onRetry?: () => void }) {
  return (
    <div
      className="flex flex-col items-center justify-center w-full h-full gap-3 mlo-fade-in"
      style={{ background: "var(--bg-1)" }}
    >
      <span style={{ color: "var(--accent)" }}>
        <LogoMark size={32} />
      </span>
      {props.error ? (
        <>
          <p
            className="mlo-selectable"
            style={{ color: "var(--fg-2)", fontSize: 13, maxWidth: 448, textAlign: "center" }}
          >
            {props.error}
          </p>
          <Button kind="secondary" size="sm" onClick={props.onRetry}>
            Try again
          </Button>
        </>
      ) : (
        <span style={{ color: "var(--fg-3)", fontSize: 13 }}>one sec…</span>
      )}
    </div>
  );
}

export function BootFailureView(props: { sentence: string }) {
  return (
    <div className="flex items-center justify-center w-full h-full" style={{ background: "var(--bg-1)" }}>
      <div
        style={{
          maxWidth: 448,
          display: "flex",
          flexDirection: "column",
          alignItems: "center",
          gap: 14,
          textAlign: "center",
          padding: 24,
        }}
      >
        <span style={{ color: "var(--accent)" }}>
          <LogoMark size={44} />
        </span>
        <h1 style={{ fontSize: 20, fontWeight: 600, color: "var(--fg-0)" }}>I couldn't wake up properly.</h1>
        <p className="mlo-selectable" style={{ color: "var(--fg-2)", fontSize: 13.5 }}>
          {props.sentence}
        </p>
        <Button kind="secondary" onClick={() => void api.revealLogsDir().catch(() => {})}>
          Open log folder
        </Button>
      </div>
    </div>
  );
}
