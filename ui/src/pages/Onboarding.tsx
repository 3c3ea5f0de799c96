import { useEffect, useRef, useState, type ReactNode } from "react";
import {
  api,
  friendlyError,
  MOD_CONTROL,
  MOD_NOREPEAT,
  MOD_SHIFT,
  MOD_WIN,
  findBinding,
  type AppSettings,
  type HotkeyConfig,
} from "../bridge/api";
import { useSwap } from "../components/motion";
import { Button, Chip, ErrorNote, KeyCap, Kicker, LogoMark, ProgressBar } from "../components/ui";
import { chooseModelForLanguages, LanguagePicker, useDownload } from "./downloads";

export const triggerPresets: { label: string; chip?: string; binding: HotkeyConfig }[] = [
  {
    label: "Right Alt (hold)",
    chip: "recommended",
    binding: { ModifierKeys: 0, VirtualKey: 165, DisplayName: "Right Alt", Mode: "PushToTalk", Action: "Dictate" },
  },
  {
    label: "Caps Lock (hold)",
    binding: { ModifierKeys: 0, VirtualKey: 20, DisplayName: "Caps Lock", Mode: "PushToTalk", Action: "Dictate" },
  },
  {
    label: "Ctrl + Win (hold)",
    binding: {
      ModifierKeys: MOD_CONTROL + MOD_WIN,
      VirtualKey: 0,
      DisplayName: "Ctrl + Win",
      Mode: "PushToTalk",
      Action: "Dictate",
    },
  },
  {
    label: "Ctrl + Shift + Space (tap)",
    binding: {
      ModifierKeys: MOD_CONTROL + MOD_SHIFT,
      VirtualKey: 32,
      DisplayName: "Ctrl + Shift + Space",
      Mode: "Toggle",
      Action: "Dictate",
    },
  },
];

// The no-repeat bit is how a binding is delivered, not which keys it is.
function sameTrigger(a: HotkeyConfig, b: HotkeyConfig): boolean {
  return (
    (a.ModifierKeys & ~MOD_NOREPEAT) === (b.ModifierKeys & ~MOD_NOREPEAT) &&
    a.VirtualKey === b.VirtualKey &&
    a.Mode === b.Mode
  );
}

const MB = 1048576;
const STEP_EXIT_MS = 160;

export function OnboardingFlow(props: { settings: AppSettings; onDone: () => void }) {
  const initial = props.settings;
  const [step, setStep] = useState(1);
  const [languages, setLanguages] = useState<string[]>(() =>
    initial.Languages && initial.Languages.length ? [...initial.Languages] : ["en"],
  );
  // The dictation binding the user has, else the recommended preset (never another action's key, which
  // would then be saved as the dictation key too).
  const [pick, setPick] = useState<HotkeyConfig>(() => findBinding(initial, "Dictate") ?? triggerPresets[0].binding);

  // The record is read again before each save: the start-up may have loaded the settings file after this
  // page first asked, and the defaults seen then must not overwrite it.
  const sendChoices = async (extra: Partial<AppSettings>) => {
    const base = await api.getSettings().catch(() => initial);
    const next: AppSettings = {
      ...base,
      Languages: languages,
      SelectedModel: chooseModelForLanguages(languages),
      Bindings: [{ ...pick, Action: "Dictate" }, ...(base.Bindings ?? []).filter((b) => b.Action !== "Dictate")],
      ...extra,
    };
    await api.updateSettings(next);
  };
  const saveChoices = async () => {
    try {
      await sendChoices({});
    } catch (e) {
      console.error("save onboarding settings failed", e);
    }
  };

  const toggle = (code: string) =>
    setLanguages((l) => {
      const next = l.includes(code) ? l.filter((c) => c !== code) : [...l, code];
      return next.length ? next : ["en"];
    });

  // The old step leaves before the new one enters (0.32 s in all).
  const { shown: shownStep, leaving } = useSwap(step, STEP_EXIT_MS);
  let content: ReactNode;
  if (shownStep === 1) {
    content = (
      <div className="flex flex-col items-center gap-4 text-center">
        <div
          style={{
            width: 120,
            height: 120,
            borderRadius: 28,
            background: "var(--accent-soft)",
            border: "1px solid var(--accent-line)",
            display: "flex",
            alignItems: "center",
            justifyContent: "center",
            color: "var(--accent)",
          }}
        >
          <LogoMark size={68} />
        </div>
        <h1 style={{ fontSize: 32, fontWeight: 600, color: "var(--fg-0)", letterSpacing: "-0.025em" }}>
          Hey. Talk to your computer.
        </h1>
        <p style={{ color: "var(--fg-2)", fontSize: 15 }}>
          Press one key, dictate, your words land in any app. Setup takes about a minute.
        </p>
        <div className="flex gap-3">
          {[
            ["Talk", "Hold a key, speak naturally"],
            ["Read", "Hear text in any app"],
            ["Edit", "Rewrite with your voice"],
          ].map(([k, line]) => (
            <div
              key={k}
              style={{
                padding: 14,
                width: 170,
                background: "var(--bg-2)",
                border: "1px solid #ffffff0d",
                borderRadius: "var(--r-card)",
                textAlign: "left",
              }}
            >
              <Kicker tone="accent">{k}</Kicker>
              <div style={{ fontSize: 13, marginTop: 4 }}>{line}</div>
            </div>
          ))}
        </div>
        <Button size="lg" onClick={() => setStep(2)}>
          Let's go →
        </Button>
      </div>
    );
  } else if (shownStep === 2) {
    content = (
      <div className="flex flex-col items-center gap-4 text-center" style={{ maxWidth: 560 }}>
        <h1 style={{ fontSize: 28, fontWeight: 600, color: "var(--fg-0)" }}>What languages do you speak?</h1>
        <p style={{ color: "var(--fg-2)", fontSize: 14 }}>
          Pick anything you might want to talk to me in. I'll set everything else up for you.
        </p>
        <LanguagePicker selected={languages} onToggle={toggle} align="center" />
        <Button
          size="lg"
          onClick={async () => {
            await saveChoices();
            setStep(3);
          }}
        >
          Sounds good →
        </Button>
      </div>
    );
  } else if (shownStep === 3) {
    // A dictation key of the user's own that no preset names is offered too, chosen, as it is.
    const own = !triggerPresets.some((p) => sameTrigger(p.binding, pick));
    const choices = own
      ? [
          { label: `${pick.DisplayName} (${pick.Mode === "Toggle" ? "tap" : "hold"})`, chip: "yours", binding: pick },
          ...triggerPresets,
        ]
      : triggerPresets;
    content = (
      <div className="flex flex-col items-center gap-4 text-center" style={{ maxWidth: 600 }}>
        <h1 style={{ fontSize: 28, fontWeight: 600, color: "var(--fg-0)" }}>Pick your trigger key</h1>
        <p style={{ color: "var(--fg-2)", fontSize: 14 }}>
          The one you'll hold to talk. Pick a preset — you can change it any time.
        </p>
        <div className="grid gap-3 w-full" style={{ gridTemplateColumns: "1fr 1fr" }}>
          {choices.map((p) => {
            const on = sameTrigger(p.binding, pick);
            return (
              <button
                key={p.label}
                type="button"
                aria-pressed={on}
                onClick={() => setPick(p.binding)}
                style={{
                  display: "flex",
                  alignItems: "center",
                  gap: 8,
                  padding: "16px 18px",
                  borderRadius: "var(--r-card)",
                  cursor: "pointer",
                  background: on ? "var(--accent-soft)" : "var(--bg-2)",
                  border: `1px solid ${on ? "var(--accent-line)" : "#ffffff0d"}`,
                }}
              >
                <span
                  className="mono"
                  style={{ flex: 1, textAlign: "left", color: on ? "var(--accent)" : "var(--fg-1)", fontSize: 13 }}
                >
                  {p.label}
                </span>
                {p.chip && <Chip on>{p.chip}</Chip>}
              </button>
            );
          })}
        </div>
        <div className="flex gap-3">
          <Button kind="ghost" size="sm" onClick={() => setStep(2)}>
            ← Back
          </Button>
          <Button
            onClick={async () => {
              await saveChoices();
              setStep(4);
            }}
          >
            Next: download voice →
          </Button>
        </div>
      </div>
    );
  } else {
    content = (
      <ModelStep
        model={chooseModelForLanguages(languages)}
        displayName={pick.DisplayName}
        tap={pick.Mode === "Toggle"}
        onBack={() => setStep(3)}
        onFinish={async () => {
          // Only a saved finish ends the flow; a failure stays on this step (ModelStep shows it).
          await sendChoices({ FirstRunComplete: true });
          props.onDone();
        }}
      />
    );
  }

  return (
    <div className="flex flex-col w-full h-full relative" style={{ background: "var(--bg-0)" }}>
      <div
        aria-hidden="true"
        className="absolute pointer-events-none"
        style={{
          top: -200,
          left: "20%",
          width: 600,
          height: 400,
          background: "radial-gradient(closest-side, #f472b61f, transparent)",
        }}
      />
      <div className="flex items-center" style={{ padding: "18px 24px", gap: 8, position: "relative" }}>
        <span style={{ color: "var(--accent)" }}>
          <LogoMark size={20} />
        </span>
        <span style={{ fontWeight: 600 }}>
          mur<span style={{ color: "var(--accent)" }}>melo</span>
        </span>
        <div className="flex-1 flex justify-center gap-1" aria-hidden="true">
          {[1, 2, 3, 4].map((n) => (
            <span
              key={n}
              style={{
                height: 4,
                width: n === step ? 28 : 8,
                borderRadius: 2,
                background: n <= step ? "var(--accent)" : "#ffffff1a",
                transition: "width .32s var(--ease)",
              }}
            />
          ))}
        </div>
        <span className="mono" style={{ fontSize: 11, color: "var(--fg-3)" }}>
          step {step} of 4
        </span>
      </div>
      <div
        key={shownStep}
        className="flex-1 flex items-center justify-center mlo-step overflow-y-auto"
        data-leaving={leaving ? "true" : undefined}
        aria-hidden={leaving ? true : undefined}
        style={{ padding: 24 }}
      >
        {content}
      </div>
      <div
        className="text-center"
        style={{ borderTop: "1px solid #ffffff0a", padding: "12px 0", fontSize: 12, color: "var(--fg-4)" }}
      >
        Everything stays on this machine. No cloud, no telemetry — promise.
      </div>
    </div>
  );
}

function ModelStep(props: {
  model: string;
  displayName: string;
  tap: boolean;
  onBack: () => void;
  onFinish: () => Promise<void>;
}) {
  const dl = useDownload(props.model);
  const started = useRef(false);
  const [finishing, setFinishing] = useState(false);
  const [finishError, setFinishError] = useState<string | null>(null);
  const { downloaded, downloading, start, refresh } = dl;

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void refresh();
    if (!downloaded && !downloading) start().catch(() => {});
    // once per showing of the step
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const failed = !!dl.error && !downloaded;
  const p = dl.progress;
  const pct = p ? Math.min(100, (p.overall_bytes / Math.max(1, p.overall_total)) * 100) : null;
  const keys = props.displayName
    .split("+")
    .map((k) => k.trim())
    .filter(Boolean);

  return (
    <div className="flex flex-col items-center gap-4 text-center" style={{ maxWidth: 560 }}>
      {downloaded ? (
        <>
          <h1 style={{ fontSize: 28, fontWeight: 600, color: "var(--fg-0)" }}>You're set, melo.</h1>
          <p style={{ color: "var(--fg-2)", fontSize: 14 }}>
            {props.tap
              ? "Press " +
                props.displayName +
                ", talk, then press it again. Or click the pill at the bottom of your screen."
              : "Hold " + props.displayName + " and talk. Or click the pill at the bottom of your screen."}
          </p>
          <div className="flex items-center gap-2">
            {keys.map((k, i) => (
              <span
                key={i}
                className="flex items-center gap-2 mlo-notice"
                style={{ animationDelay: `${0.12 + i * 0.08}s`, animationFillMode: "both" }}
              >
                {i > 0 && <span style={{ color: "var(--fg-4)" }}>+</span>}
                <KeyCap size="lg">{k}</KeyCap>
              </span>
            ))}
          </div>
        </>
      ) : (
        <>
          <h1 style={{ fontSize: 28, fontWeight: 600, color: "var(--fg-0)" }}>Getting your voice files…</h1>
          <p style={{ color: "var(--fg-2)", fontSize: 14 }}>
            The model runs on your laptop, so you don't need internet to dictate later.
          </p>
          <div style={{ width: 480, maxWidth: "100%" }}>
            <div className="flex justify-between mono" style={{ fontSize: 12, marginBottom: 6 }}>
              <span style={{ color: "var(--fg-3)" }}>voice model</span>
              <span style={{ color: "var(--accent)" }}>
                {p && pct !== null
                  ? `${Math.round(p.overall_bytes / MB)} / ${Math.round(p.overall_total / MB)} MB · ${Math.round(pct)}%`
                  : failed
                    ? "stopped"
                    : "starting…"}
              </span>
            </div>
            <ProgressBar value={pct} />
          </div>
          <ErrorNote message={dl.error} />
          {failed && dl.detail && (
            // The cause in full: a long address must wrap, never push the cause out of sight.
            <p
              data-testid="download-cause"
              className="mono mlo-selectable"
              style={{ fontSize: 11, color: "var(--fg-3)", maxWidth: "100%", overflowWrap: "anywhere" }}
            >
              {dl.detail}
            </p>
          )}
          <p style={{ fontSize: 12, color: "var(--fg-3)" }}>
            {failed && dl.cancelled
              ? null
              : failed
                ? "No luck — but I'll pick up right where we left off."
                : "You can start using me as soon as this finishes."}
          </p>
        </>
      )}
      <ErrorNote message={finishError} onDismiss={() => setFinishError(null)} />
      <div className="flex gap-3">
        <Button kind="ghost" size="sm" onClick={props.onBack}>
          ← Back
        </Button>
        {downloading && (
          <Button kind="ghost" size="sm" onClick={() => void dl.cancel()}>
            Cancel download
          </Button>
        )}
        {failed && (
          <Button onClick={() => start().catch(() => {})}>{dl.cancelled ? "Start again" : "Try again"}</Button>
        )}
        <Button
          kind={failed && !downloaded ? "secondary" : "primary"}
          disabled={(!downloaded && !failed) || finishing}
          onClick={async () => {
            setFinishing(true);
            setFinishError(null);
            try {
              await props.onFinish();
            } catch (e) {
              setFinishError(friendlyError(e));
              setFinishing(false);
            }
          }}
        >
          {finishError
            ? "Try saving again →"
            : downloaded
              ? "Open the app →"
              : failed
                ? "Continue anyway →"
                : "Almost done…"}
        </Button>
      </div>
    </div>
  );
}
