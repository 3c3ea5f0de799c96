import { useEffect, useRef, useState } from "react";
import {
  actionHelp,
  actionLabels,
  api,
  friendlyError,
  hotkeyActions,
  MOD_ALT,
  MOD_CONTROL,
  MOD_NOREPEAT,
  MOD_SHIFT,
  MOD_WIN,
  onChordTaken,
  onWindowVisibility,
  tapOnlyActions,
  type AppSettings,
  type HotkeyAction,
  type HotkeyConfig,
  type SettingsPatch,
  type Unsubscribe,
} from "../bridge/api";
import { useSubscription } from "../bridge/hooks";
import {
  Button,
  Card,
  Chip,
  IconButton,
  KeyCombo,
  Kicker,
  PageFrame,
  PageHeader,
  SignalDot,
  Switch,
} from "../components/ui";
import { hotkeyParts } from "./common";
import { ListRemovalPrompts, useListRemoval } from "./removal";

export function chordKey(modifierKeys: number, virtualKey: number): string {
  return `${modifierKeys & ~MOD_NOREPEAT}:${virtualKey}`;
}

export const recommendedBindings: Record<HotkeyAction, HotkeyConfig> = {
  Dictate: { ModifierKeys: 0x400a, VirtualKey: 0, DisplayName: "Ctrl+Win", Mode: "PushToTalk", Action: "Dictate" },
  EditMode: { ModifierKeys: 0x4009, VirtualKey: 0, DisplayName: "Alt + Win", Mode: "PushToTalk", Action: "EditMode" },
  ReadSelection: {
    ModifierKeys: 0x4007,
    VirtualKey: 82,
    DisplayName: "Ctrl+Shift+Alt+R",
    Mode: "Toggle",
    Action: "ReadSelection",
  },
  ReadClipboard: {
    ModifierKeys: 0x4007,
    VirtualKey: 86,
    DisplayName: "Ctrl+Shift+Alt+V",
    Mode: "Toggle",
    Action: "ReadClipboard",
  },
  StopSpeaking: {
    ModifierKeys: 0x4007,
    VirtualKey: 83,
    DisplayName: "Ctrl+Shift+Alt+S",
    Mode: "Toggle",
    Action: "StopSpeaking",
  },
};

export function isModifierOrLockKey(vk: number): boolean {
  return vk === 16 || vk === 17 || vk === 18 || vk === 20 || vk === 91 || vk === 92 || (vk >= 160 && vk <= 165);
}

const namedKeys: Record<string, number> = {
  " ": 32,
  Spacebar: 32,
  Enter: 13,
  Tab: 9,
  Backspace: 8,
  Escape: 27,
  ArrowUp: 38,
  ArrowDown: 40,
  ArrowLeft: 37,
  ArrowRight: 39,
  Home: 36,
  End: 35,
  PageUp: 33,
  PageDown: 34,
  Insert: 45,
  Delete: 46,
  ";": 186,
  ":": 186,
  "=": 187,
  "+": 187,
  ",": 188,
  "<": 188,
  "-": 189,
  _: 189,
  ".": 190,
  ">": 190,
  "/": 191,
  "?": 191,
  "`": 192,
  "~": 192,
  "[": 219,
  "{": 219,
  "\\": 220,
  "|": 220,
  "]": 221,
  "}": 221,
  "'": 222,
  '"': 222,
};

export function keyToVirtualKey(key: string): number | null {
  if (/^[a-zA-Z]$/.test(key)) return key.toUpperCase().charCodeAt(0);
  if (/^[0-9]$/.test(key)) return key.charCodeAt(0);
  const f = /^F([1-9]|1[0-9]|2[0-4])$/.exec(key);
  if (f) return 111 + Number(f[1]);
  return namedKeys[key] ?? null;
}

/** Whether `vk` is a key a capture can take, as `keyToVirtualKey` gives them (Esc ends the capture instead). */
export function isCapturableVirtualKey(vk: number): boolean {
  if ((vk >= 65 && vk <= 90) || (vk >= 48 && vk <= 57) || (vk >= 112 && vk <= 135)) return true;
  return vk !== 27 && Object.values(namedKeys).includes(vk);
}

// The Super (Win) key itself, by any of the names and codes engines give it. An Alt key pressed with Shift
// is named "Meta" on common X keyboard layouts: its code still says Alt.
function isSuperKey(e: Pick<KeyboardEvent, "key" | "code">): boolean {
  if (/^Alt/.test(e.code)) return false;
  return ["Meta", "OS", "Super"].includes(e.key) || /^(Meta|OS)(Left|Right)$/.test(e.code);
}

export function keyEventToChord(e: Pick<KeyboardEvent, "key" | "altKey" | "ctrlKey" | "shiftKey" | "metaKey">) {
  const vk = keyToVirtualKey(e.key);
  if (vk === null) return null;
  let mods = MOD_NOREPEAT;
  if (e.altKey) mods |= MOD_ALT;
  if (e.ctrlKey) mods |= MOD_CONTROL;
  if (e.shiftKey) mods |= MOD_SHIFT;
  if (e.metaKey) mods |= MOD_WIN;
  return { modifierKeys: mods, virtualKey: vk };
}

type Pending = {
  modifierKeys: number;
  virtualKey: number;
  displayName: string;
  available: boolean;
  warning: string | null;
  mode: "Toggle" | "PushToTalk";
};

const switches: { key: keyof AppSettings & string; label: string; hint: string }[] = [
  {
    key: "CopyToClipboardAutomatically",
    label: "Type it for you",
    hint: "The moment I'm done, your words land in whatever you're looking at.",
  },
  {
    key: "VoiceCommandsEnabled",
    label: "Voice macros",
    hint: 'Spoken edits like "scratch that" and "new line", plus spoken punctuation.',
  },
  {
    key: "CueSounds",
    label: "Beep when I start and stop",
    hint: "Off by default. Two soft notes — up when I start listening, down when I stop. Handy if you dictate into something full-screen and can't see me.",
  },
  {
    key: "HistoryEnabled",
    label: "Remember what you said",
    hint: "I'll keep your transcripts here so you can look back — and so I get better at your words.",
  },
  { key: "AutoStartOnLogin", label: "Start on login", hint: "Run murmelo quietly when you log in." },
  {
    key: "MinimizeToTray",
    label: "Tuck away instead of quitting",
    hint: "Close the window and I'll wait quietly in the tray.",
  },
];

export function ActivationPage(props: { settings: AppSettings; onUpdate: (p: SettingsPatch) => void }) {
  const { settings, onUpdate } = props;
  return (
    <PageFrame>
      <PageHeader
        kicker="Settings · Activation"
        title="How you talk to me."
        sub="Which keys wake me, and what I do when you press them."
      />
      <Card padding={0}>
        <div
          style={{
            padding: "16px 20px",
            borderBottom: "1px solid #ffffff0a",
            fontSize: 14,
            fontWeight: 600,
            color: "var(--fg-0)",
          }}
        >
          Hotkeys
        </div>
        <BindingEditor bindings={settings.Bindings ?? []} onChange={(Bindings) => onUpdate({ Bindings })} />
        {switches.map((s) => (
          <div
            key={s.key}
            className="flex items-center gap-4"
            style={{ padding: "14px 20px", borderTop: "1px solid #ffffff0a" }}
          >
            <div style={{ flex: 1 }}>
              <div style={{ fontSize: 13, fontWeight: 500 }}>{s.label}</div>
              <div style={{ fontSize: 12, color: "var(--fg-3)", marginTop: 2 }}>{s.hint}</div>
            </div>
            <Switch checked={!!settings[s.key]} onChange={(v) => onUpdate({ [s.key]: v })} label={s.label} />
          </div>
        ))}
      </Card>
    </PageFrame>
  );
}

function ModeToggle(props: { mode: string; onChange: (m: "Toggle" | "PushToTalk") => void }) {
  return (
    <span
      className="inline-flex"
      style={{ border: "1px solid #ffffff14", borderRadius: "var(--r-chip)", overflow: "hidden" }}
    >
      {(
        [
          ["PushToTalk", "hold"],
          ["Toggle", "tap"],
        ] as const
      ).map(([m, label]) => (
        <button
          key={m}
          type="button"
          aria-pressed={props.mode === m}
          onClick={() => props.onChange(m)}
          className="mono"
          style={{
            padding: "2px 8px",
            fontSize: 11,
            cursor: "pointer",
            background: props.mode === m ? "var(--accent-soft)" : "transparent",
            color: props.mode === m ? "var(--accent)" : "var(--fg-3)",
          }}
        >
          {label}
        </button>
      ))}
    </span>
  );
}

const pickLabel = (b: HotkeyConfig) => `${b.DisplayName} (${b.Mode === "PushToTalk" ? "hold" : "tap"})`;

export function BindingEditor(props: { bindings: HotkeyConfig[]; onChange: (list: HotkeyConfig[]) => void }) {
  const { bindings, onChange } = props;
  const [target, setTarget] = useState<{ action: HotkeyAction; index: number | null } | null>(null);
  const [pending, setPending] = useState<Pending | null>(null);
  const [warnings, setWarnings] = useState<Record<string, string>>({});
  const [error, setError] = useState<string | null>(null);
  const removal = useListRemoval({ items: bindings, onChange });
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // Warnings of the saved bindings, tested one after another; a newer list drops a stale run.
  useEffect(() => {
    let stale = false;
    (async () => {
      const map: Record<string, string> = {};
      for (const b of bindings) {
        try {
          const r = await api.testHotkey(b.ModifierKeys, b.VirtualKey);
          if (r?.warning) map[chordKey(b.ModifierKeys, b.VirtualKey)] = r.warning;
        } catch {
          /* that binding simply gets no warning */
        }
        if (stale) return;
      }
      if (!stale && alive.current) setWarnings(map);
    })();
    return () => {
      stale = true;
    };
  }, [bindings]);

  const test = async (modifierKeys: number, virtualKey: number, base: Partial<Pending>) => {
    try {
      const r = await api.testHotkey(modifierKeys, virtualKey);
      if (!alive.current) return;
      setPending({
        modifierKeys,
        virtualKey,
        displayName: base.displayName ?? r.display_name,
        available: !!r.available,
        warning: r.warning ?? null,
        mode: base.mode ?? "Toggle",
      });
    } catch (e) {
      if (alive.current) setError(friendlyError(e));
    }
  };

  // While a capture is open, every key press belongs to it.
  const capturing = target !== null;
  useEffect(() => {
    if (!capturing) return;
    // WebKitGTK leaves the meta flag of key events unset while the Super (Win) key is held, so the page
    // follows that key itself.
    let superHeld = false;
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      if (e.key === "Escape") {
        setTarget(null);
        setPending(null);
        return;
      }
      if (isSuperKey(e)) superHeld = true;
      const chord = keyEventToChord({
        key: e.key,
        altKey: e.altKey,
        ctrlKey: e.ctrlKey,
        shiftKey: e.shiftKey,
        metaKey: e.metaKey || superHeld,
      });
      if (chord) void test(chord.modifierKeys, chord.virtualKey, {});
    };
    const onKeyUp = (e: KeyboardEvent) => {
      if (isSuperKey(e)) superHeld = false;
    };
    const onBlur = () => {
      superHeld = false;
    };
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("keyup", onKeyUp, true);
    window.addEventListener("blur", onBlur);
    // The program's own hotkeys keep still and leave their keys to this page while it listens; a chord
    // another program takes before the page can see it is told by the back end instead.
    void api.beginHotkeyCapture().catch(() => {});
    let gone = false;
    let unlisten: Unsubscribe | null = null;
    onChordTaken((p) => {
      if (!gone && isCapturableVirtualKey(p.virtual_key)) void test(p.modifier_keys, p.virtual_key, {});
    }).then(
      (u) => {
        if (gone) u();
        else unlisten = u;
      },
      () => {},
    );
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("keyup", onKeyUp, true);
      window.removeEventListener("blur", onBlur);
      gone = true;
      unlisten?.();
      void api.endHotkeyCapture().catch(() => {});
    };
  }, [capturing]);
  // A hidden window keeps the page alive: the capture would keep the hotkeys silent unseen.
  useSubscription(onWindowVisibility, (visible: boolean) => {
    if (visible) return;
    setTarget(null);
    setPending(null);
  });

  const startCapture = (action: HotkeyAction, index: number | null) => {
    setTarget({ action, index });
    setPending(null);
    setError(null);
  };
  const loadPick = (action: HotkeyAction) => {
    const r = recommendedBindings[action];
    void test(r.ModifierKeys, r.VirtualKey, { displayName: r.DisplayName, mode: r.Mode });
  };
  const conflict =
    target && pending
      ? bindings.find(
          (b, i) =>
            i !== target.index &&
            chordKey(b.ModifierKeys, b.VirtualKey) === chordKey(pending.modifierKeys, pending.virtualKey),
        )
      : undefined;

  const accept = (replace: boolean) => {
    if (!target || !pending || !pending.available) return;
    if (conflict && !replace) return;
    const fresh: HotkeyConfig = {
      ModifierKeys: pending.modifierKeys,
      VirtualKey: pending.virtualKey,
      DisplayName: pending.displayName,
      Mode: pending.mode,
      Action: target.action,
    };
    let next: HotkeyConfig[] = bindings.map((b, i) => (i === target.index ? fresh : b));
    if (replace && conflict) next = next.filter((b) => b !== conflict);
    if (target.index === null) next.push(fresh);
    onChange(next);
    setTarget(null);
    setPending(null);
  };
  const remove = (i: number) => {
    setTarget(null);
    setPending(null);
    removal.remove(i);
  };

  return (
    <div>
      <div className="flex justify-between" style={{ padding: "10px 20px 0" }}>
        <Kicker>What I do</Kicker>
        <Kicker>How you ask me</Kicker>
      </div>
      {hotkeyActions.map((action) => {
        const own = bindings.map((b, i) => ({ b, i })).filter(({ b }) => b.Action === action);
        const here = target?.action === action;
        return (
          <div
            key={action}
            data-testid={`action-${action}`}
            className="flex flex-wrap"
            style={{ gap: "10px 16px", padding: "14px 20px", borderTop: "1px solid #ffffff0a" }}
          >
            <div style={{ flex: "1 1 180px", minWidth: 0 }}>
              <div style={{ fontSize: 13.5, fontWeight: 600, color: "var(--fg-0)" }}>{actionLabels[action]}</div>
              <div style={{ fontSize: 12, color: "var(--fg-3)", marginTop: 2 }}>{actionHelp[action]}</div>
            </div>
            <div
              className="flex flex-col items-end gap-2 min-w-0"
              style={{ maxWidth: "min(420px, 100%)", marginLeft: "auto" }}
            >
              {own.length === 0 && !here && (
                <span style={{ fontSize: 12.5, color: "var(--fg-4)" }}>you haven't taught me one yet</span>
              )}
              {own.map(({ b, i }) => {
                const warn = warnings[chordKey(b.ModifierKeys, b.VirtualKey)];
                return (
                  <div key={i} className="flex flex-col items-end gap-1" style={{ maxWidth: "100%" }}>
                    <div className="flex flex-wrap items-center justify-end gap-2">
                      <KeyCombo keys={hotkeyParts(b.DisplayName)} />
                      {tapOnlyActions.has(action) ? (
                        <Chip mono>tap</Chip>
                      ) : (
                        <ModeToggle
                          mode={b.Mode}
                          onChange={(m) => onChange(bindings.map((x, j) => (j === i ? { ...x, Mode: m } : x)))}
                        />
                      )}
                      <Button kind="ghost" size="sm" onClick={() => startCapture(action, i)}>
                        Change
                      </Button>
                      <IconButton label="Forget this hotkey" destructive onClick={() => remove(i)}>
                        ×
                      </IconButton>
                    </div>
                    {warn && (
                      <span
                        style={{ fontSize: 12, color: "var(--warn)", maxWidth: "min(340px, 100%)", textAlign: "right" }}
                      >
                        {warn}
                      </span>
                    )}
                  </div>
                );
              })}
              {!here && (
                <button
                  type="button"
                  onClick={() => startCapture(action, null)}
                  style={{ fontSize: 12.5, color: "var(--accent)", cursor: "pointer" }}
                >
                  {own.length === 0 ? "+ Teach me" : "+ another way"}
                </button>
              )}
              {here && (
                <CapturePanel
                  action={action}
                  pending={pending}
                  conflict={conflict}
                  onMode={(m) => setPending((p) => (p ? { ...p, mode: m } : p))}
                  onRecommend={() => loadPick(action)}
                  onSave={() => accept(false)}
                  onReplace={() => accept(true)}
                  onRetry={() => setPending(null)}
                  onCancel={() => {
                    setTarget(null);
                    setPending(null);
                  }}
                />
              )}
            </div>
          </div>
        );
      })}
      <div style={{ padding: "0 20px" }}>
        <ListRemovalPrompts removal={removal} />
        {error && (
          <p role="alert" style={{ fontSize: 12.5, color: "var(--warn)", padding: "6px 0" }}>
            {error}
          </p>
        )}
      </div>
    </div>
  );
}

function CapturePanel(props: {
  action: HotkeyAction;
  pending: Pending | null;
  conflict: HotkeyConfig | undefined;
  onMode: (m: "Toggle" | "PushToTalk") => void;
  onRecommend: () => void;
  onSave: () => void;
  onReplace: () => void;
  onRetry: () => void;
  onCancel: () => void;
}) {
  const { action, pending, conflict } = props;
  const pick = recommendedBindings[action];
  const caution =
    pending &&
    (action === "EditMode" || action === "ReadSelection") &&
    pending.virtualKey !== 0 &&
    !isModifierOrLockKey(pending.virtualKey);
  const lastPart = pending ? pending.displayName.split("+").pop()!.trim() : "";
  return (
    <div
      data-testid="capture-panel"
      className="mlo-notice"
      style={{
        padding: 14,
        borderRadius: "var(--r-input)",
        border: "1px solid var(--accent-line)",
        background: "var(--bg-3)",
        width: 400,
        maxWidth: "100%",
      }}
    >
      {!pending ? (
        <div className="space-y-2">
          <div className="flex items-center gap-2" style={{ fontSize: 13 }}>
            <SignalDot /> Listening for your new hotkey…
          </div>
          <p style={{ fontSize: 12, color: "var(--fg-3)" }}>
            Hold the keys you want, then press the trigger key. Esc to bail.
          </p>
          <div className="flex items-center gap-2" style={{ fontSize: 12, color: "var(--fg-3)" }}>
            Or take my pick:
            <Chip mono onClick={props.onRecommend}>
              {pickLabel(pick)}
            </Chip>
          </div>
        </div>
      ) : (
        <div className="space-y-2">
          <KeyCombo keys={hotkeyParts(pending.displayName)} />
          {conflict ? (
            <p style={{ fontSize: 12.5 }}>
              {"Already taken by " + actionLabels[conflict.Action] + ". Replace it or pick another combo."}
            </p>
          ) : (
            <>
              {!pending.available && (
                <p style={{ fontSize: 12.5, color: "var(--err)" }}>Your desktop already uses that one — try another?</p>
              )}
              {(action === "Dictate" || action === "EditMode") && (
                <ModeToggle mode={pending.mode} onChange={props.onMode} />
              )}
              {pending.warning && <p style={{ fontSize: 12.5, color: "var(--warn)" }}>{pending.warning}</p>}
            </>
          )}
          {caution && (
            <div style={{ fontSize: 12, color: "var(--warn)" }}>
              <p>
                {"Careful — " +
                  lastPart +
                  " is a typing key. If your desktop ever misses the chord, that key lands in your app and types over the very text you selected for me to rewrite. A modifiers-only combo can't ever do that."}
              </p>
              <div className="flex items-center gap-2 mt-2">
                My safer pick:
                <Chip mono onClick={props.onRecommend}>
                  {pickLabel(pick)}
                </Chip>
              </div>
            </div>
          )}
          <div className="flex gap-2 justify-end">
            {conflict ? (
              <>
                <Button size="sm" onClick={props.onReplace}>
                  Replace it
                </Button>
                <Button size="sm" kind="secondary" onClick={props.onRetry}>
                  Pick another
                </Button>
              </>
            ) : (
              <>
                <Button size="sm" disabled={!pending.available} onClick={props.onSave}>
                  That's the one
                </Button>
                <Button size="sm" kind="secondary" onClick={props.onRetry}>
                  Try again
                </Button>
              </>
            )}
            <Button size="sm" kind="ghost" onClick={props.onCancel}>
              Never mind
            </Button>
          </div>
        </div>
      )}
    </div>
  );
}
