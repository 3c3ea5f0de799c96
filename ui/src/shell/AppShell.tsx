import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import {
  api,
  friendlyError,
  micTestApi,
  onPipelinePaused,
  pauseApi,
  platform,
  type AppSettings,
  type SettingsPatch,
} from "../bridge/api";
import { useHistoryChanged, useSpeechModelLoading, useSubscription } from "../bridge/hooks";
import { useSwap } from "../components/motion";
import { Kicker } from "../components/ui";
import { renderPage } from "../pages";
import { Sidebar } from "./Sidebar";
import { ErrorToast, SaveErrorToast } from "./Toasts";
import { UpdateBanner } from "./UpdateBanner";
import type { TabId } from "./tabs";

const SAVE_DELAY_MS = 250;
const SAVED_BADGE_MS = 1200;
const HISTORY_COUNT_LIMIT = 200;
const PAGE_EXIT_MS = 120;

export type HistoryKind = "all" | "edit_mode";

export function AppShell(props: { initialSettings: AppSettings; onSettings?: (s: AppSettings) => void }) {
  const [tab, setTab] = useState<TabId>("talk");
  const [settings, setSettings] = useState<AppSettings>(props.initialSettings);
  const [paused, setPaused] = useState(false);
  const modelLoading = useSpeechModelLoading();
  const [historyCount, setHistoryCount] = useState<number | null>(null);
  const [historyKind, setHistoryKind] = useState<HistoryKind>("all");
  const [saveError, setSaveError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const [version, setVersion] = useState("");
  // Every navigation builds the chosen page anew, also when it is the page already shown.
  const [visit, setVisit] = useState(0);
  const latest = useRef(settings);
  const saveTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const savedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const alive = useRef(true);
  const pageArea = useRef<HTMLElement>(null);
  const onSettingsRef = useRef(props.onSettings);
  onSettingsRef.current = props.onSettings;

  const countHistory = useCallback(() => {
    api.listHistory(null, HISTORY_COUNT_LIMIT, null).then(
      (list) => alive.current && setHistoryCount(list.length),
      () => {},
    );
  }, []);

  useEffect(() => {
    alive.current = true;
    platform.appVersion().then(
      (v) => alive.current && setVersion(v ? "v" + v : ""),
      () => {},
    );
    pauseApi.get().then(
      (p) => alive.current && setPaused(!!p),
      () => {},
    );
    countHistory();
    return () => {
      alive.current = false;
      if (saveTimer.current) clearTimeout(saveTimer.current);
      if (savedTimer.current) clearTimeout(savedTimer.current);
    };
  }, [countHistory]);

  useSubscription(
    onPipelinePaused,
    useCallback((p: boolean) => setPaused(p), []),
  );
  useHistoryChanged(countHistory);

  const save = useCallback(() => {
    saveTimer.current = null;
    return api.updateSettings(latest.current).then(
      () => {
        if (!alive.current) return;
        setSaved(true);
        if (savedTimer.current) clearTimeout(savedTimer.current);
        savedTimer.current = setTimeout(() => setSaved(false), SAVED_BADGE_MS);
      },
      (e) => {
        console.error("settings save failed", e);
        if (alive.current) setSaveError(friendlyError(e));
      },
    );
  }, []);

  const applySettingsPatch = useCallback(
    (patch: SettingsPatch) => {
      const next = { ...latest.current, ...patch };
      latest.current = next;
      setSettings(next);
      onSettingsRef.current?.(next);
      if (saveTimer.current) clearTimeout(saveTimer.current);
      saveTimer.current = setTimeout(() => void save(), SAVE_DELAY_MS);
    },
    [save],
  );

  const flushSettings = useCallback(async () => {
    if (!saveTimer.current) return;
    clearTimeout(saveTimer.current);
    await save();
  }, [save]);

  // The last edit and a running microphone test are settled before the process goes.
  const quit = async () => {
    await flushSettings();
    await micTestApi.stop().catch(() => {});
    await api.quit().catch(() => {});
  };

  const navigate = useCallback((id: TabId) => {
    setTab(id);
    setVisit((v) => v + 1);
    pageArea.current?.scrollTo?.({ top: 0 });
  }, []);

  const selectFromSidebar = (id: TabId) => {
    if (id === "history") setHistoryKind("all");
    navigate(id);
  };

  const showEdits = useCallback(() => {
    setHistoryKind("edit_mode");
    navigate("history");
  }, [navigate]);

  const [shellError, setShellError] = useState<{ text: string } | null>(null);
  const togglePause = () => {
    const next = !paused;
    setPaused(next);
    // The switch must never claim a state the back end refused.
    pauseApi.set(next).catch((e) => {
      if (!alive.current) return;
      setPaused(!next);
      setShellError({ text: friendlyError(e) });
    });
  };

  // The page on screen lags the chosen one while it leaves.
  const chosen = useMemo(() => ({ tab, visit }), [tab, visit]);
  const page = useSwap(chosen, PAGE_EXIT_MS);

  const badgeOf = (n: number | null | undefined) => (n ? n : null);
  const badges = {
    history: historyCount === null ? null : historyCount >= HISTORY_COUNT_LIMIT ? "200+" : badgeOf(historyCount),
    dictionary: badgeOf(settings.Dictionary?.length),
    snippets: badgeOf(settings.Snippets?.length),
    modes: badgeOf(settings.PerAppModes?.length),
  };

  const dismissSaveError = useCallback(() => setSaveError(null), []);

  return (
    <div className="flex flex-col w-full h-full" style={{ background: "var(--bg-1)" }}>
      <UpdateBanner />
      <div className="flex flex-1" style={{ minHeight: 0 }}>
        <Sidebar
          active={tab}
          onSelect={selectFromSidebar}
          badges={badges}
          paused={paused}
          modelLoading={modelLoading}
          onTogglePause={togglePause}
          version={version}
          onQuit={() => void quit()}
        />
        <main ref={pageArea} className="flex-1 overflow-y-auto" style={{ minWidth: 0 }}>
          <div
            key={`${page.shown.tab}-${page.shown.visit}`}
            className="mlo-page"
            data-leaving={page.leaving ? "true" : undefined}
            aria-hidden={page.leaving ? true : undefined}
          >
            {renderPage(page.shown.tab, {
              settings,
              onUpdate: applySettingsPatch,
              onNavigate: navigate,
              onShowEdits: showEdits,
              historyKind,
              flushSettings,
              onHistoryDeleted: countHistory,
            })}
          </div>
        </main>
      </div>
      {saved && (
        <Kicker tone="ok" style={{ position: "fixed", top: 14, right: 18, zIndex: 40 }}>
          Saved
        </Kicker>
      )}
      <SaveErrorToast message={saveError} onDismiss={dismissSaveError} />
      <ErrorToast raised={shellError} />
    </div>
  );
}
