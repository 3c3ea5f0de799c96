import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import {
  api,
  errorDetail,
  friendlyError,
  isCancelledDownload,
  languageNames,
  onModelProgress,
  type AsrModel,
  type ModelProgressPayload,
} from "../bridge/api";
import { useSubscription } from "../bridge/hooks";
import { Chip } from "../components/ui";

export interface DownloadStatus {
  downloaded: boolean;
  downloading: boolean;
  progress: ModelProgressPayload | null;
  error: string | null;
  /** The failure's own words when they say more than `error`. */
  detail: string;
  /** The last download ended because the user cancelled it. */
  cancelled: boolean;
}

const initialStatus: DownloadStatus = {
  downloaded: false,
  downloading: false,
  progress: null,
  error: null,
  detail: "",
  cancelled: false,
};

interface DownloadContextValue {
  statusOf: (model: string) => DownloadStatus;
  start: (model: string) => Promise<void>;
  cancel: (model: string) => Promise<void>;
  refresh: (model: string) => Promise<void>;
}

const DownloadContext = createContext<DownloadContextValue | null>(null);

export function DownloadProvider(props: { children: ReactNode }) {
  const [statuses, setStatuses] = useState<Record<string, DownloadStatus>>({});
  const inFlight = useRef(new Map<string, Promise<void>>());

  const patch = useCallback((model: string, p: Partial<DownloadStatus>) => {
    setStatuses((s) => ({ ...s, [model]: { ...(s[model] ?? initialStatus), ...p } }));
  }, []);

  useSubscription(
    onModelProgress,
    useCallback(
      (p: ModelProgressPayload) => {
        if (p?.model) patch(p.model, { downloading: true, progress: p, error: null });
      },
      [patch],
    ),
  );

  const refresh = useCallback(
    (model: string) =>
      api.isModelDownloaded(model).then(
        (d) => patch(model, { downloaded: !!d }),
        (e) => patch(model, { error: friendlyError(e) }),
      ),
    [patch],
  );

  const start = useCallback(
    (model: string) => {
      const running = inFlight.current.get(model);
      if (running) return running;
      patch(model, {
        downloading: true,
        error: null,
        detail: "",
        cancelled: false,
        progress: null,
        downloaded: false,
      });
      const p = api.downloadModel(model).then(
        () => {
          inFlight.current.delete(model);
          patch(model, { downloading: false, downloaded: true, error: null });
        },
        (e) => {
          inFlight.current.delete(model);
          patch(model, {
            downloading: false,
            error: friendlyError(e),
            detail: errorDetail(e),
            cancelled: isCancelledDownload(e),
          });
          throw e;
        },
      );
      inFlight.current.set(model, p);
      return p;
    },
    [patch],
  );

  const cancel = useCallback(
    async (model: string) => {
      try {
        // The running download then fails with the cancelled text, which its own handler shows.
        if (!(await api.cancelDownload(model)) && !inFlight.current.has(model)) {
          patch(model, { downloading: false, progress: null });
          await refresh(model);
        }
      } catch (e) {
        patch(model, { error: friendlyError(e) });
      }
    },
    [patch, refresh],
  );

  const value = useMemo<DownloadContextValue>(
    () => ({ statusOf: (m) => statuses[m] ?? initialStatus, start, cancel, refresh }),
    [statuses, start, cancel, refresh],
  );
  return <DownloadContext.Provider value={value}>{props.children}</DownloadContext.Provider>;
}

export function useDownload(model: string) {
  const ctx = useContext(DownloadContext);
  if (!ctx) throw new Error("useDownload must be used inside <DownloadProvider>");
  const { refresh, start, cancel } = ctx;
  useEffect(() => {
    void refresh(model);
  }, [model, refresh]);
  return {
    ...ctx.statusOf(model),
    start: useCallback(() => start(model), [start, model]),
    cancel: useCallback(() => cancel(model), [cancel, model]),
    refresh: useCallback(() => refresh(model), [refresh, model]),
  };
}

export const europeanLanguages: ReadonlySet<string> = new Set(
  "ar bg ca cs da de el en es et eu fi fr ga hr hu it lt lv mt nl pl pt ro sk sl sv tr uk".split(" "),
);

export function chooseModelForLanguages(codes: readonly string[]): AsrModel {
  const left = codes.filter((c) => c !== "auto");
  if (left.length === 0 || (left.length === 1 && left[0] === "en")) return "ParakeetEn";
  if (left.every((c) => europeanLanguages.has(c))) return "ParakeetMulti";
  return "WhisperTurbo";
}

export const pickerLanguages = ["en", "ml", "es", "fr", "de", "it", "pt", "ru", "zh", "ja", "ko", "hi", "ar"];

export function LanguagePicker(props: {
  selected: readonly string[];
  onToggle: (code: string) => void;
  align?: "start" | "center";
  className?: string;
}) {
  return (
    <div
      className={"flex flex-wrap gap-2 " + (props.className ?? "")}
      style={{ justifyContent: props.align === "center" ? "center" : "flex-start" }}
    >
      {pickerLanguages.map((code) => (
        <Chip key={code} on={props.selected.includes(code)} onClick={() => props.onToggle(code)}>
          {languageNames[code]}
        </Chip>
      ))}
      <Chip on={props.selected.includes("auto")} onClick={() => props.onToggle("auto")}>
        + Something else
      </Chip>
    </div>
  );
}
