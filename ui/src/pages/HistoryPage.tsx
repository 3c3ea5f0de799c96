import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { api, friendlyError, type HistoryEntry } from "../bridge/api";
import { useHistoryChanged, useSpeechModelLoading } from "../bridge/hooks";
import { ConfirmDialog } from "../components/ConfirmDialog";
import {
  AnimatedListItem,
  Button,
  Card,
  Chip,
  ErrorNote,
  NoticeCard,
  PageFrame,
  PageHeader,
  SkeletonList,
  TextInput,
  WarnNote,
} from "../components/ui";
import { springCss, useLeavingItems } from "../components/motion";
import { copyText } from "./common";
import { RecordingPlayer, warmRecordingOutput } from "./recordingPlayer";

type Kind = "all" | "dictation" | "edit_mode";
type Range = "all" | "today" | "week";
const LIMIT = 200;
const MAX_DIFF_WORDS = 1200;
const LIST_EXIT_MS = 320;

export type DiffSegment = { kind: "same" | "added" | "removed"; text: string };

/** Word-by-word comparison of the raw transcript with the tidied text; null when either is too long. */
export function wordDiff(raw: string, tidied: string): DiffSegment[] | null {
  const a = raw.split(/\s+/).filter(Boolean);
  const b = tidied.split(/\s+/).filter(Boolean);
  if (a.length > MAX_DIFF_WORDS || b.length > MAX_DIFF_WORDS) return null;
  const w = b.length + 1;
  const lcs = new Uint16Array((a.length + 1) * w);
  for (let i = a.length - 1; i >= 0; i--)
    for (let j = b.length - 1; j >= 0; j--)
      lcs[i * w + j] =
        a[i] === b[j] ? lcs[(i + 1) * w + j + 1] + 1 : Math.max(lcs[(i + 1) * w + j], lcs[i * w + j + 1]);
  const out: DiffSegment[] = [];
  const push = (kind: DiffSegment["kind"], word: string) => {
    const last = out[out.length - 1];
    if (last && last.kind === kind) last.text += " " + word;
    else out.push({ kind, text: word });
  };
  let i = 0;
  let j = 0;
  while (i < a.length && j < b.length) {
    if (a[i] === b[j]) {
      push("same", a[i]);
      i++;
      j++;
    } else if (lcs[(i + 1) * w + j] >= lcs[i * w + j + 1]) push("removed", a[i++]);
    else push("added", b[j++]);
  }
  while (i < a.length) push("removed", a[i++]);
  while (j < b.length) push("added", b[j++]);
  return out;
}

let timeFormat: Intl.DateTimeFormat | null = null;
const timeOfDay = () => (timeFormat ??= new Intl.DateTimeFormat(undefined, { hour: "numeric", minute: "2-digit" }));

export function inRange(createdAt: string, range: Range, now = Date.now()): boolean {
  if (range === "all") return true;
  const t = Date.parse(createdAt);
  if (!Number.isFinite(t)) return false;
  return now - t < (range === "today" ? 24 : 168) * 3_600_000;
}

// What a card says while its re-transcription waits for the speech model, as a dictation does meanwhile.
const WAITING_FOR_SPEECH_MODEL = "Loading the speech model — your words will follow once it's ready.";

export function HistoryPage(props: { initialKind: "all" | "edit_mode"; onDeleted?: () => void }) {
  const [query, setQuery] = useState("");
  const [kind, setKind] = useState<Kind>(props.initialKind);
  const [range, setRange] = useState<Range>("all");
  const [entries, setEntries] = useState<HistoryEntry[] | null>(null);
  const [pageError, setPageError] = useState<string | null>(null);
  const [playingId, setPlayingId] = useState<number | null>(null);
  const [pendingDelete, setPendingDelete] = useState<HistoryEntry | null>(null);
  const [flashIds, setFlashIds] = useState<Set<number>>(new Set());
  const modelLoading = useSpeechModelLoading();
  const knownIds = useRef<Set<number> | null>(null);
  const flashTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const alive = useRef(true);
  const current = useRef({ query, kind });
  current.current = { query, kind };

  const loads = useRef(0);
  const load = useCallback(async (q: string, k: Kind, reset: boolean) => {
    setPageError(null);
    // Loads may answer out of order: only the newest one asked for is shown.
    const ticket = ++loads.current;
    try {
      const list = await api.listHistory(q.trim() || null, LIMIT, k === "all" ? null : k);
      if (!alive.current || ticket !== loads.current) return;
      if (!knownIds.current || reset) {
        knownIds.current = new Set([...(knownIds.current ?? []), ...list.map((e) => e.id)]);
      } else {
        const fresh = list.map((e) => e.id).filter((id) => !knownIds.current!.has(id));
        fresh.forEach((id) => knownIds.current!.add(id));
        if (fresh.length) {
          setFlashIds(new Set(fresh));
          if (flashTimer.current) clearTimeout(flashTimer.current);
          flashTimer.current = setTimeout(() => setFlashIds(new Set()), 900);
        }
      }
      setEntries(list);
    } catch (e) {
      if (alive.current && ticket === loads.current) setPageError(friendlyError(e));
    }
  }, []);
  const reload = useCallback(() => load(current.current.query, current.current.kind, false), [load]);

  useEffect(() => {
    alive.current = true;
    // The sound output is made while the list loads, so a Play finds it ready.
    warmRecordingOutput();
    return () => {
      alive.current = false;
      if (flashTimer.current) clearTimeout(flashTimer.current);
    };
  }, []);

  useEffect(() => {
    void load(current.current.query, kind, true);
  }, [kind, load]);

  const firstQuery = useRef(true);
  useEffect(() => {
    if (firstQuery.current) {
      firstQuery.current = false;
      return;
    }
    const t = setTimeout(() => void load(query, current.current.kind, false), 180);
    return () => clearTimeout(t);
  }, [query, load]);

  useHistoryChanged(reload);

  const shown = useMemo(() => (entries ?? []).filter((e) => inRange(e.created_at, range)), [entries, range]);
  const drawn = useLeavingItems(shown, (e) => e.id, LIST_EXIT_MS);
  const historyEmpty = entries !== null && entries.length === 0 && !query && kind === "all";

  const confirmDelete = async () => {
    const target = pendingDelete;
    setPendingDelete(null);
    if (!target) return;
    if (playingId === target.id) setPlayingId(null);
    try {
      await api.deleteHistoryEntry(target.id);
      // A delete sends no change event: the sidebar's count learns of it from here.
      props.onDeleted?.();
      await reload();
    } catch (e) {
      setPageError(friendlyError(e));
    }
  };

  let list: ReactNode;
  if (entries === null) list = <SkeletonList count={3} height={96} />;
  else if (shown.length === 0) {
    if (query.trim()) list = <NoticeCard title="No matches" body={`Nothing matches "${query}".`} />;
    else if (kind === "edit_mode")
      list = (
        <NoticeCard
          title="No edits yet"
          body="Highlight some text in any app, hold your Edit Mode hotkey, and tell me what to change. The before/after lands here."
        />
      );
    else
      list = (
        <NoticeCard title="Nothing here yet" body="Hold your hotkey and start talking — anything you say lands here." />
      );
  } else
    list = (
      <div className="flex flex-col" style={{ gap: 10 }}>
        {drawn.map(({ item: e, leaving }) => (
          <AnimatedListItem key={e.id} layout={false} leaving={leaving}>
            <HistoryEntryCard
              entry={e}
              flash={flashIds.has(e.id)}
              playing={playingId === e.id}
              modelLoading={modelLoading}
              onTogglePlay={() => setPlayingId((p) => (p === e.id ? null : e.id))}
              onPlayerEnded={() => setPlayingId((p) => (p === e.id ? null : p))}
              onDelete={() => setPendingDelete(e)}
              reload={reload}
            />
          </AnimatedListItem>
        ))}
      </div>
    );

  return (
    <PageFrame width={900}>
      <PageHeader kicker="Your history" title="Everything you've said." />
      {!historyEmpty && (
        <div className="space-y-3" style={{ marginBottom: 16 }}>
          <TextInput
            label="Search transcripts"
            placeholder="Search transcripts…"
            leading={<span aria-hidden="true">⌕</span>}
            value={query}
            onChange={(e) => setQuery(e.target.value)}
          />
          <div className="flex flex-wrap items-center gap-2">
            <Chip on={kind === "all"} onClick={() => setKind("all")}>
              Everything
            </Chip>
            <Chip on={kind === "dictation"} onClick={() => setKind("dictation")}>
              Dictations
            </Chip>
            <Chip on={kind === "edit_mode"} onClick={() => setKind("edit_mode")}>
              Edits
            </Chip>
            <span aria-hidden="true" style={{ width: 1, height: 16, background: "#ffffff1a" }} />
            {(
              [
                ["all", "all"],
                ["today", "today"],
                ["week", "this week"],
              ] as const
            ).map(([r, label]) => (
              <Chip key={r} mono on={range === r} onClick={() => setRange(r)}>
                {label}
              </Chip>
            ))}
          </div>
        </div>
      )}
      <ErrorNote message={pageError} />
      {list}
      {entries && entries.length >= LIMIT && (
        <p className="mono text-center" style={{ fontSize: 11, color: "var(--fg-4)", marginTop: 16 }}>
          showing your latest {LIMIT} — search finds the rest
        </p>
      )}
      <ConfirmDialog
        open={!!pendingDelete}
        title="Delete this one?"
        body={
          pendingDelete?.audio_path
            ? "The transcript and its recording go away for good — there's no undo."
            : "The transcript goes away for good — there's no undo."
        }
        confirmLabel="Delete it"
        danger
        onConfirm={confirmDelete}
        onCancel={() => setPendingDelete(null)}
      />
    </PageFrame>
  );
}

function HistoryEntryCard(props: {
  entry: HistoryEntry;
  flash: boolean;
  playing: boolean;
  /** The speech model loads now: a re-transcription waits for it. */
  modelLoading: boolean;
  onTogglePlay: () => void;
  onPlayerEnded: () => void;
  onDelete: () => void;
  reload: () => Promise<void>;
}) {
  const { entry: e } = props;
  const [transcribing, setTranscribing] = useState(false);
  const [cardError, setCardError] = useState<string | null>(null);
  const [showRaw, setShowRaw] = useState(false);
  const [showDiff, setShowDiff] = useState(false);
  const [flashing] = useState(props.flash);
  const [settled, setSettled] = useState(!props.flash);
  // From the click until the first sound (or the recording turns out unplayable): the player's start takes
  // a moment, longer on a busy machine, and the button says it is on its way.
  const [loading, setLoading] = useState(false);
  useEffect(() => setLoading(props.playing), [props.playing]);
  useEffect(() => {
    if (!flashing) return;
    const f = requestAnimationFrame(() => setSettled(true));
    return () => cancelAnimationFrame(f);
  }, [flashing]);

  const isEdit = e.kind === "edit_mode";
  const canReplay = !!e.audio_path && !isEdit;
  const rawLabel = isEdit ? "before" : "what you said";
  const displayText = e.cleaned_text || e.raw_text;
  const changed = !!e.raw_text.trim() && !!e.cleaned_text.trim() && e.raw_text.trim() !== e.cleaned_text.trim();
  const diff = useMemo(
    () => (showDiff && changed ? wordDiff(e.raw_text, e.cleaned_text) : undefined),
    [showDiff, changed, e.raw_text, e.cleaned_text],
  );

  const transcribe = async () => {
    setTranscribing(true);
    setCardError(null);
    try {
      await api.retranscribeHistoryEntry(e.id);
      await props.reload();
    } catch (err) {
      setCardError(friendlyError(err));
    } finally {
      setTranscribing(false);
    }
  };

  const time = useMemo(() => {
    const t = Date.parse(e.created_at);
    return Number.isFinite(t) ? timeOfDay().format(new Date(t)) : "";
  }, [e.created_at]);

  return (
    <Card
      padding={18}
      style={{
        marginBottom: 0,
        borderColor: flashing && !settled ? "#f472b673" : "#ffffff0d",
        transition: "border-color 0.6s var(--ease)",
      }}
    >
      <div data-testid={`entry-${e.id}`} data-flash={flashing ? "true" : undefined}>
        <div className="flex flex-wrap items-center" style={{ gap: "6px 8px", marginBottom: 10 }}>
          <div className="flex items-center gap-2 min-w-0" style={{ flex: "1 1 auto" }}>
            <span className="mono shrink-0" style={{ fontSize: 12, color: "var(--fg-2)", whiteSpace: "nowrap" }}>
              {time}
            </span>
            {isEdit && <Chip mono>edit</Chip>}
            {e.focused_app_exe && (
              <Chip mono style={{ maxWidth: 220, minWidth: 0 }}>
                <span className="truncate">{e.focused_app_exe}</span>
              </Chip>
            )}
            {e.duration_ms != null && (
              <span className="mono shrink-0" style={{ fontSize: 11, color: "var(--fg-4)", whiteSpace: "nowrap" }}>
                · {(e.duration_ms / 1000).toFixed(1)}s
              </span>
            )}
          </div>
          <div className="flex flex-wrap items-center justify-end gap-1" style={{ marginLeft: "auto" }}>
            {canReplay && (
              <>
                <Button kind="ghost" size="sm" aria-busy={loading} onClick={props.onTogglePlay}>
                  {loading ? "Loading…" : props.playing ? "Hide" : "Play"}
                </Button>
                <Button kind="ghost" size="sm" disabled={transcribing} onClick={transcribe}>
                  {transcribing ? "Transcribing…" : "Transcribe"}
                </Button>
              </>
            )}
            <Button kind="ghost" size="sm" onClick={() => void api.pasteText(displayText).catch(() => {})}>
              Paste
            </Button>
            <Button kind="ghost" size="sm" onClick={() => void api.speakText(displayText).catch(() => {})}>
              Read
            </Button>
            <Button kind="ghost" size="sm" onClick={props.onDelete}>
              Delete
            </Button>
          </div>
        </div>

        {displayText && changed ? (
          <>
            <div
              className="flex items-center justify-between mono"
              style={{ fontSize: 11, color: "var(--fg-4)", marginBottom: 4 }}
            >
              <span>{showDiff && diff ? "what changed" : isEdit ? "after" : "after tidy-up"}</span>
              <CopyButton text={e.cleaned_text} />
            </div>
            <CollapsibleText watch={e.cleaned_text + (showDiff && diff ? "diff" : "clean")}>
              {showDiff && diff ? (
                <WordDiffView segments={diff} />
              ) : (
                <p className="mlo-selectable" style={{ fontSize: 14 }}>
                  {e.cleaned_text}
                </p>
              )}
            </CollapsibleText>
            <div className="flex gap-3 mono" style={{ fontSize: 11, marginTop: 8 }}>
              <TextToggle on={showRaw} onClick={() => setShowRaw((v) => !v)}>
                {rawLabel}
              </TextToggle>
              <TextToggle on={showDiff} onClick={() => setShowDiff((v) => !v)}>
                what changed
              </TextToggle>
            </div>
            {showDiff && diff === null && (
              <p style={{ fontSize: 12, color: "var(--fg-3)", marginTop: 6 }}>
                This one's too long for a word-by-word compare — peek at "{rawLabel}" instead.
              </p>
            )}
            {showRaw && (
              <div
                className="mlo-notice"
                style={{ marginTop: 10, paddingLeft: 12, borderLeft: "2px solid var(--accent-line)" }}
              >
                <div
                  className="flex items-center justify-between mono"
                  style={{ fontSize: 11, color: "var(--fg-4)", marginBottom: 4 }}
                >
                  <span>{rawLabel}</span>
                  <CopyButton text={e.raw_text} />
                </div>
                <CollapsibleText watch={e.raw_text}>
                  <p className="mlo-selectable" style={{ fontSize: 13.5, color: "var(--fg-3)" }}>
                    {e.raw_text}
                  </p>
                </CollapsibleText>
              </div>
            )}
          </>
        ) : displayText ? (
          <>
            <CollapsibleText watch={displayText}>
              <p className="mlo-selectable" style={{ fontSize: 14 }}>
                {displayText}
              </p>
            </CollapsibleText>
            <div className="flex items-center gap-2 mono" style={{ fontSize: 11, color: "var(--fg-4)", marginTop: 6 }}>
              <span>{isEdit ? "the rewrite kept it as-is" : "kept your words as-is"}</span>
              <span>·</span>
              <CopyButton text={displayText} />
            </div>
          </>
        ) : (
          <p style={{ fontStyle: "italic", fontSize: 13, color: "var(--fg-3)" }}>
            {e.audio_path
              ? "No transcript yet — tap Play to hear the saved recording."
              : "I didn't catch anything that time — too short or too quiet."}
          </p>
        )}
        <WarnNote message={transcribing && props.modelLoading ? WAITING_FOR_SPEECH_MODEL : null} />
        <ErrorNote message={cardError} />
        {props.playing && e.audio_path && (
          <RecordingPlayer path={e.audio_path} onEnded={props.onPlayerEnded} onSettled={() => setLoading(false)} />
        )}
      </div>
    </Card>
  );
}

function TextToggle(props: { on: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      aria-pressed={props.on}
      onClick={props.onClick}
      style={{ cursor: "pointer", color: props.on ? "var(--accent)" : "var(--fg-3)" }}
    >
      {props.children}
    </button>
  );
}

export function CopyButton(props: { text: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  return (
    <button
      type="button"
      className="mono"
      style={{ fontSize: 11, cursor: "pointer", color: copied ? "var(--accent)" : "var(--fg-3)" }}
      onClick={() => {
        void copyText(props.text);
        setCopied(true);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), 1400);
      }}
    >
      {copied ? "copied" : "copy"}
    </button>
  );
}

function CollapsibleText(props: { watch: string; children: ReactNode }) {
  const inner = useRef<HTMLDivElement>(null);
  const [collapsible, setCollapsible] = useState(false);
  const [expanded, setExpanded] = useState(false);
  const [animate, setAnimate] = useState(false);
  const [full, setFull] = useState(0);
  useLayoutEffect(() => {
    const el = inner.current;
    if (!el) return;
    const measure = () => {
      const h = el.scrollHeight;
      setFull(h);
      setCollapsible(h > 148);
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [props.watch]);
  const folded = collapsible && !expanded;
  const mask = "linear-gradient(to bottom, #000 62%, transparent 100%)";
  return (
    <div>
      <div
        style={{
          overflow: "hidden",
          height: collapsible ? (expanded ? full : 136) : undefined,
          transition: animate ? `height ${springCss}` : undefined,
          maskImage: folded ? mask : undefined,
          WebkitMaskImage: folded ? mask : undefined,
        }}
      >
        <div ref={inner}>{props.children}</div>
      </div>
      {collapsible && (
        <button
          type="button"
          className="mono"
          style={{ fontSize: 11, color: "var(--fg-3)", cursor: "pointer", marginTop: 4 }}
          onClick={() => {
            setAnimate(true);
            setExpanded((v) => !v);
          }}
        >
          {expanded ? "tuck it back" : "show everything"}
        </button>
      )}
    </div>
  );
}

function WordDiffView(props: { segments: DiffSegment[] }) {
  return (
    <p className="mlo-selectable" style={{ fontSize: 14 }} data-testid="diff">
      {props.segments.map((s, i) => (
        <span key={i}>
          {i > 0 && " "}
          {s.kind === "same" ? (
            s.text
          ) : s.kind === "added" ? (
            <span
              data-diff="added"
              style={{ background: "var(--accent-soft)", color: "var(--accent)", borderRadius: 4, padding: "1px 3px" }}
            >
              {s.text}
            </span>
          ) : (
            <span
              data-diff="removed"
              style={{ textDecoration: "line-through", color: "#f87171b3", textDecorationColor: "#f8717173" }}
            >
              {s.text}
            </span>
          )}
        </span>
      ))}
    </p>
  );
}
