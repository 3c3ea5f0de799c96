import {
  forwardRef,
  useEffect,
  useRef,
  useState,
  type AnimationEvent,
  type ButtonHTMLAttributes,
  type CSSProperties,
  type InputHTMLAttributes,
  type ReactNode,
  type TextareaHTMLAttributes,
} from "react";
import { springCss, usePresence } from "./motion";

type Tone = "default" | "ok" | "err" | "warn" | "accent";
const toneColor: Record<Tone, string> = {
  default: "var(--fg-4)",
  ok: "var(--ok)",
  err: "var(--err)",
  warn: "var(--warn)",
  accent: "var(--accent)",
};

export function Kicker(props: { children: ReactNode; tone?: Tone; className?: string; style?: CSSProperties }) {
  return (
    <div
      className={"mlo-kicker " + (props.className ?? "")}
      style={{
        fontFamily: "var(--font-mono)",
        fontSize: 10.5,
        letterSpacing: "0.6px",
        textTransform: "uppercase",
        color: toneColor[props.tone ?? "default"],
        ...props.style,
      }}
    >
      {props.children}
    </div>
  );
}

export function PageFrame(props: { children: ReactNode; width?: number; className?: string; style?: CSSProperties }) {
  return (
    <div
      className={props.className}
      style={{ maxWidth: props.width ?? 820, margin: "0 auto", padding: "40px 48px 60px", ...props.style }}
    >
      {props.children}
    </div>
  );
}

export function PageHeader(props: { kicker?: ReactNode; title: ReactNode; sub?: ReactNode; actions?: ReactNode }) {
  return (
    <header style={{ display: "flex", alignItems: "flex-end", gap: 16, marginBottom: 24 }}>
      <div style={{ flex: 1, minWidth: 0 }}>
        {props.kicker && <Kicker style={{ marginBottom: 6 }}>{props.kicker}</Kicker>}
        <h1 style={{ fontSize: 30, fontWeight: 600, color: "var(--fg-0)", letterSpacing: "-0.025em" }}>
          {props.title}
        </h1>
        {props.sub && <p style={{ fontSize: 14, color: "var(--fg-3)", marginTop: 6 }}>{props.sub}</p>}
      </div>
      {props.actions && <div style={{ display: "flex", gap: 8 }}>{props.actions}</div>}
    </header>
  );
}

export function Card(props: {
  children?: ReactNode;
  title?: ReactNode;
  kicker?: ReactNode;
  rightSlot?: ReactNode;
  description?: ReactNode;
  padding?: number;
  flush?: boolean;
  className?: string;
  style?: CSSProperties;
}) {
  const padding = props.padding ?? 20;
  const hasHeader = props.title || props.kicker || props.rightSlot || props.description;
  return (
    <section
      className={props.className}
      style={{
        background: "var(--bg-2)",
        border: "1px solid #ffffff0d",
        borderRadius: "var(--r-card)",
        padding: props.flush ? 0 : padding,
        marginBottom: 16,
        ...props.style,
      }}
    >
      {hasHeader && (
        <div
          style={{
            display: "flex",
            alignItems: "flex-start",
            gap: 12,
            marginBottom: 12,
            padding: props.flush ? "20px 20px 0" : 0,
          }}
        >
          <div style={{ flex: 1, minWidth: 0 }}>
            {props.kicker && <Kicker style={{ marginBottom: props.title ? 6 : 0 }}>{props.kicker}</Kicker>}
            {props.title && <h2 style={{ fontSize: 14, fontWeight: 600, color: "var(--fg-0)" }}>{props.title}</h2>}
            {props.description && (
              <p style={{ fontSize: 12, color: "var(--fg-3)", marginTop: 4 }}>{props.description}</p>
            )}
          </div>
          {props.rightSlot}
        </div>
      )}
      {props.children}
    </section>
  );
}

export function SettingRow(props: {
  label: ReactNode;
  hint?: ReactNode;
  children?: ReactNode;
  stacked?: boolean;
  divider?: boolean;
}) {
  return (
    <div
      style={{
        display: "flex",
        flexDirection: props.stacked ? "column" : "row",
        alignItems: props.stacked ? "stretch" : "center",
        gap: props.stacked ? 8 : 16,
        padding: "10px 0",
        borderBottom: props.divider ? "1px solid #ffffff0a" : undefined,
      }}
    >
      <div style={{ flex: 1, minWidth: 0 }}>
        <div style={{ fontSize: 13, fontWeight: 500 }}>{props.label}</div>
        {props.hint && <div style={{ fontSize: 12, color: "var(--fg-3)", marginTop: 2 }}>{props.hint}</div>}
      </div>
      <div>{props.children}</div>
    </div>
  );
}

export function NoticeCard(props: {
  title: ReactNode;
  body?: ReactNode;
  cta?: ReactNode;
  tone?: "default" | "ok" | "warn" | "err";
}) {
  const tone = props.tone ?? "default";
  const label = { default: "", ok: "OK", warn: "WARN", err: "ERR" }[tone];
  return (
    <div
      className="mlo-notice"
      style={{
        background: "var(--bg-2)",
        border: `1px solid ${tone === "default" ? "#ffffff0d" : `var(--${tone}-line)`}`,
        borderRadius: "var(--r-card)",
        padding: 20,
        marginBottom: 16,
      }}
    >
      {label && (
        <Kicker tone={tone} style={{ marginBottom: 6 }}>
          {label}
        </Kicker>
      )}
      <div style={{ fontSize: 15, fontWeight: 600, color: "var(--fg-0)" }}>{props.title}</div>
      {props.body && <div style={{ fontSize: 13, color: "var(--fg-2)", marginTop: 4 }}>{props.body}</div>}
      {props.cta && <div style={{ marginTop: 14 }}>{props.cta}</div>}
    </div>
  );
}

export function LogoMark(props: { size?: number; color?: string }) {
  const c = props.color ?? "currentColor";
  return (
    <svg width={props.size ?? 20} height={props.size ?? 20} viewBox="0 0 24 24" aria-hidden="true" fill="none">
      <path
        d="M4 14 Q4 8 8 8 L14 8 Q18 8 18 12 Q18 16 14 16 L9 16 L6 19 L6 16 Q4 16 4 14 Z"
        fill={c}
        fillOpacity={0.14}
      />
      <g stroke={c} strokeWidth={1.6} strokeLinecap="round">
        <line x1="9" y1="11" x2="9" y2="13" />
        <line x1="11.5" y1="9.5" x2="11.5" y2="14.5" />
        <line x1="14" y1="10.5" x2="14" y2="13.5" />
      </g>
    </svg>
  );
}

type ButtonKind = "primary" | "secondary" | "ghost" | "danger";
const buttonSizes = { sm: [28, 12, 12], md: [34, 14, 13], lg: [42, 18, 14] } as const;
const buttonKinds: Record<ButtonKind, CSSProperties> = {
  primary: { background: "var(--accent)", color: "var(--on-accent)", fontWeight: 600, border: "1px solid transparent" },
  secondary: { background: "#ffffff0a", color: "var(--fg-1)", border: "1px solid #ffffff14" },
  ghost: { background: "transparent", color: "var(--fg-2)", border: "1px solid transparent" },
  danger: { background: "var(--err-soft)", color: "var(--err)", border: "1px solid var(--err-line)" },
};

type ButtonProps = ButtonHTMLAttributes<HTMLButtonElement> & {
  kind?: ButtonKind;
  size?: "sm" | "md" | "lg";
  leading?: ReactNode;
  trailing?: ReactNode;
};

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { kind = "primary", size = "md", leading, trailing, children, style, className, ...rest },
  ref,
) {
  const [h, pad, font] = buttonSizes[size];
  return (
    <button
      ref={ref}
      {...rest}
      type="button"
      className={"mlo-btn " + (className ?? "")}
      data-mlo-btn={kind}
      style={{
        display: "inline-flex",
        alignItems: "center",
        justifyContent: "center",
        gap: 6,
        height: h,
        padding: `0 ${pad}px`,
        fontSize: font,
        borderRadius: "var(--r-chip)",
        cursor: rest.disabled ? "not-allowed" : "pointer",
        opacity: rest.disabled ? 0.5 : 1,
        whiteSpace: "nowrap",
        ...buttonKinds[kind],
        ...style,
      }}
    >
      {leading}
      {children}
      {trailing}
    </button>
  );
});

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
      style={{
        width: 28,
        height: 28,
        borderRadius: 6,
        display: "inline-flex",
        alignItems: "center",
        justifyContent: "center",
        opacity: props.disabled ? 0.3 : 1,
        cursor: props.disabled ? "not-allowed" : "pointer",
      }}
    >
      {props.children}
    </button>
  );
}

export function Chip(props: {
  children: ReactNode;
  on?: boolean;
  mono?: boolean;
  onClick?: () => void;
  className?: string;
  style?: CSSProperties;
}) {
  const on = !!props.on;
  const wasOn = useRef(on);
  const [pop, setPop] = useState(false);
  useEffect(() => {
    if (on && !wasOn.current) {
      setPop(true);
      const t = setTimeout(() => setPop(false), 260);
      wasOn.current = on;
      return () => clearTimeout(t);
    }
    wasOn.current = on;
  }, [on]);
  const style: CSSProperties = {
    display: "inline-flex",
    alignItems: "center",
    gap: 4,
    padding: "3px 10px",
    borderRadius: 999,
    fontSize: 11.5,
    fontFamily: props.mono ? "var(--font-mono)" : undefined,
    background: on ? "var(--accent-soft)" : "#ffffff08",
    color: on ? "var(--accent)" : "var(--fg-2)",
    border: `1px solid ${on ? "var(--accent-line)" : "#ffffff12"}`,
    ...props.style,
  };
  if (!props.onClick)
    return (
      <span className={props.className} style={style}>
        {props.children}
      </span>
    );
  return (
    <button
      type="button"
      className={"mlo-chip " + (props.className ?? "")}
      aria-pressed={on}
      data-mlo-pop={pop ? "true" : undefined}
      onClick={props.onClick}
      style={{ ...style, cursor: "pointer" }}
    >
      {props.children}
    </button>
  );
}

export function Switch(props: { checked: boolean; onChange: (v: boolean) => void; disabled?: boolean; label: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={props.checked}
      aria-label={props.label}
      disabled={props.disabled}
      className="mlo-switch"
      onClick={() => !props.disabled && props.onChange(!props.checked)}
      style={{
        width: 32,
        height: 18,
        borderRadius: 999,
        position: "relative",
        background: props.checked ? "var(--accent)" : "#ffffff1f",
        opacity: props.disabled ? 0.5 : 1,
        cursor: props.disabled ? "not-allowed" : "pointer",
        transition: "background var(--dur-fast) var(--ease)",
      }}
    >
      <span
        style={{
          position: "absolute",
          top: 2,
          left: 2,
          width: 14,
          height: 14,
          borderRadius: 999,
          background: props.checked ? "var(--on-accent)" : "var(--fg-1)",
          transform: `translateX(${props.checked ? 14 : 0}px)`,
          transition: `transform ${springCss}`,
        }}
      />
    </button>
  );
}

type TextInputProps = InputHTMLAttributes<HTMLInputElement> & {
  mono?: boolean;
  leading?: ReactNode;
  trailing?: ReactNode;
  label?: string;
  containerClassName?: string;
  containerStyle?: CSSProperties;
};

export const TextInput = forwardRef<HTMLInputElement, TextInputProps>(function TextInput(
  { mono, leading, trailing, label, containerClassName, containerStyle, className, style, ...rest },
  ref,
) {
  const named = rest["aria-labelledby"] ? undefined : label;
  return (
    <div
      data-mlo-input=""
      className={containerClassName}
      style={{
        display: "flex",
        alignItems: "center",
        gap: 8,
        height: 36,
        padding: "0 12px",
        background: "#ffffff05",
        border: "1px solid #ffffff14",
        borderRadius: "var(--r-input)",
        ...containerStyle,
      }}
    >
      {leading}
      <input
        ref={ref}
        aria-label={named}
        {...rest}
        className={className}
        style={{
          flex: 1,
          minWidth: 0,
          background: "transparent",
          color: "var(--fg-1)",
          fontFamily: mono ? "var(--font-mono)" : undefined,
          fontSize: 13,
          outline: "none",
          ...style,
        }}
      />
      {trailing}
    </div>
  );
});

type TextAreaProps = TextareaHTMLAttributes<HTMLTextAreaElement> & { mono?: boolean; label?: string };

export const TextArea = forwardRef<HTMLTextAreaElement, TextAreaProps>(function TextArea(
  { rows = 3, mono, label, className, style, ...rest },
  ref,
) {
  return (
    <textarea
      ref={ref}
      rows={rows}
      aria-label={rest["aria-labelledby"] ? undefined : label}
      {...rest}
      className={className}
      style={{
        width: "100%",
        resize: "vertical",
        fontSize: 13.5,
        lineHeight: 1.5,
        padding: "8px 12px",
        background: "#ffffff05",
        color: "var(--fg-1)",
        border: "1px solid #ffffff14",
        borderRadius: "var(--r-input)",
        fontFamily: mono ? "var(--font-mono)" : undefined,
        ...style,
      }}
    />
  );
});

export function Slider(props: {
  value: number;
  min: number;
  max: number;
  step?: number;
  onChange: (v: number) => void;
  unit?: string;
  format?: (v: number) => string;
  label: string;
}) {
  const text = props.format ? props.format(props.value) : `${props.value}${props.unit ?? ""}`;
  const pct = props.max > props.min ? ((props.value - props.min) / (props.max - props.min)) * 100 : 0;
  return (
    <div style={{ minWidth: 160 }}>
      <div style={{ fontFamily: "var(--font-mono)", fontSize: 12, color: "var(--accent)", marginBottom: 6 }}>
        {text}
      </div>
      <div className="mlo-slider" style={{ position: "relative", height: 14 }}>
        <div
          style={{
            position: "absolute",
            top: 5,
            left: 0,
            right: 0,
            height: 4,
            borderRadius: 2,
            background: "#ffffff14",
          }}
        />
        <div
          style={{
            position: "absolute",
            top: 5,
            left: 0,
            width: `${pct}%`,
            height: 4,
            borderRadius: 2,
            background: "var(--accent)",
          }}
        />
        <div
          className="mlo-slider-thumb"
          style={{
            position: "absolute",
            top: 0,
            left: `calc(${pct}% - 7px)`,
            width: 14,
            height: 14,
            borderRadius: 999,
            background: "var(--fg-0)",
          }}
        />
        <input
          type="range"
          aria-label={props.label}
          aria-valuetext={text}
          min={props.min}
          max={props.max}
          step={props.step}
          value={props.value}
          onChange={(e) => props.onChange(Number(e.target.value))}
          style={{ position: "absolute", inset: 0, width: "100%", opacity: 0, margin: 0, cursor: "pointer" }}
        />
      </div>
    </div>
  );
}

export function KeyCap(props: { children: ReactNode; size?: "sm" | "md" | "lg"; dim?: boolean }) {
  const [h, f] = { sm: [18, 10.5], md: [26, 11.5], lg: [36, 13] }[props.size ?? "md"];
  return (
    <kbd
      style={{
        display: "inline-flex",
        alignItems: "center",
        justifyContent: "center",
        height: h,
        minWidth: h,
        padding: "0 6px",
        fontFamily: "var(--font-mono)",
        fontSize: f,
        borderRadius: props.size === "lg" ? "var(--r-chip)" : 5,
        background: "#ffffff0d",
        border: "1px solid #ffffff1a",
        borderBottomWidth: 2,
        color: "var(--fg-1)",
        opacity: props.dim ? 0.5 : 1,
      }}
    >
      {props.children}
    </kbd>
  );
}

export function KeyCombo(props: { keys: string[] }) {
  return (
    <span style={{ display: "inline-flex", alignItems: "center", gap: 4 }}>
      {props.keys.map((k, i) => (
        <span key={i} style={{ display: "inline-flex", alignItems: "center", gap: 4 }}>
          {i > 0 && <span style={{ color: "var(--fg-4)", fontSize: 11 }}>+</span>}
          <KeyCap>{k}</KeyCap>
        </span>
      ))}
    </span>
  );
}

function Note(props: {
  tone: "err" | "warn";
  message?: string | null;
  onDismiss?: () => void;
  className?: string;
  style?: CSSProperties;
}) {
  // The last message stays on screen while the note folds away.
  const shownMessage = useRef(props.message);
  if (props.message) shownMessage.current = props.message;
  return (
    <FoldAway open={!!props.message}>
      <div
        role={props.tone === "err" ? "alert" : "status"}
        className={"mlo-note " + (props.className ?? "")}
        style={{
          display: "flex",
          alignItems: "flex-start",
          gap: 8,
          padding: "8px 12px",
          borderRadius: "var(--r-input)",
          background: `var(--${props.tone}-soft)`,
          border: `1px solid var(--${props.tone}-line)`,
          fontSize: 13,
          margin: "8px 0",
          ...props.style,
        }}
      >
        <span
          style={{
            width: 6,
            height: 6,
            borderRadius: 999,
            background: `var(--${props.tone})`,
            marginTop: 6,
            flex: "none",
          }}
        />
        <span className="mlo-selectable" style={{ flex: 1 }}>
          {shownMessage.current}
        </span>
        {props.onDismiss && (
          <button
            type="button"
            aria-label="Dismiss"
            onClick={props.onDismiss}
            style={{ color: "var(--fg-3)", cursor: "pointer" }}
          >
            ×
          </button>
        )}
      </div>
    </FoldAway>
  );
}

const FOLD_MS = 320;

/** Unfolds its content from height 0 when `open` turns on and folds it away when it turns off. */
export function FoldAway(props: { open: boolean; children: ReactNode }) {
  const { mounted, leaving } = usePresence(props.open, FOLD_MS);
  // Content is clipped only while it moves, so focus rings and pop-up lists show once it has unfolded.
  const [settled, setSettled] = useState(false);
  if (!mounted) {
    if (settled) setSettled(false);
    return null;
  }
  return (
    <div
      className="mlo-collapse"
      data-leaving={leaving ? "true" : undefined}
      aria-hidden={leaving ? true : undefined}
      data-settled={settled && !leaving ? "" : undefined}
      onAnimationEnd={(e) => e.target === e.currentTarget && setSettled(true)}
    >
      {props.children}
    </div>
  );
}

export const ErrorNote = (p: Omit<Parameters<typeof Note>[0], "tone">) => <Note tone="err" {...p} />;
export const WarnNote = (p: Omit<Parameters<typeof Note>[0], "tone">) => <Note tone="warn" {...p} />;

export function ProgressBar(props: {
  value: number | null;
  height?: number;
  className?: string;
  style?: CSSProperties;
}) {
  const v = props.value === null ? null : Math.max(0, Math.min(100, props.value));
  return (
    <div
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={v === null ? undefined : Math.round(v)}
      className={props.className}
      style={{
        height: props.height ?? 6,
        borderRadius: 999,
        background: "#ffffff12",
        overflow: "hidden",
        ...props.style,
      }}
    >
      <div
        data-mlo-fill=""
        style={{
          height: "100%",
          width: `${v === null ? 4 : v}%`,
          background: "var(--accent)",
          transition: `width ${springCss}`,
        }}
      />
    </div>
  );
}

export function SignalDot(props: { size?: number }) {
  const s = props.size ?? 7;
  return (
    <span
      className="mlo-signal"
      style={{ display: "inline-block", width: s, height: s, borderRadius: 999, background: "var(--accent)" }}
    />
  );
}

export function Spinner(props: { size?: number }) {
  const s = props.size ?? 12;
  return (
    <span
      className="mlo-spinner"
      aria-hidden="true"
      style={{
        display: "inline-block",
        width: s,
        height: s,
        borderRadius: 999,
        border: "1.5px solid #ffffff26",
        borderTopColor: "var(--accent)",
        animation: "mlo2-spin 0.85s linear infinite",
      }}
    />
  );
}

export function SpeakingBars(props: { height?: number }) {
  const h = props.height ?? 14;
  return (
    <span aria-hidden="true" style={{ display: "inline-flex", alignItems: "center", gap: 2.5, height: h }}>
      {[0, 0.12, 0.24].map((d) => (
        <span
          key={d}
          className="mlo-tts-bar"
          style={{
            width: 2.5,
            height: h,
            borderRadius: 2,
            background: "var(--accent)",
            animation: `mlo2-tts 0.9s var(--ease) ${d}s infinite`,
          }}
        />
      ))}
    </span>
  );
}

export function UndoBar(props: { open: boolean; onUndo: () => void; label?: string; className?: string }) {
  return (
    <FoldAway open={props.open}>
      <div
        role="status"
        className={"mlo-undo " + (props.className ?? "")}
        style={{
          display: "inline-flex",
          alignItems: "center",
          gap: 10,
          padding: "6px 12px",
          borderRadius: "var(--r-input)",
          background: "var(--bg-3)",
          border: "1px solid #ffffff14",
          fontSize: 12.5,
          margin: "8px 0",
        }}
      >
        <span>{props.label ?? "Gone."}</span>
        <button
          type="button"
          onClick={props.onUndo}
          style={{ color: "var(--accent)", textDecoration: "underline", cursor: "pointer" }}
        >
          Bring it back?
        </button>
      </div>
    </FoldAway>
  );
}

export function SkeletonList(props: { count?: number; height?: number }) {
  return (
    <div aria-hidden="true">
      {Array.from({ length: props.count ?? 3 }, (_, i) => (
        <div
          key={i}
          className="mlo-shimmer"
          style={{
            height: props.height ?? 92,
            borderRadius: "var(--r-card)",
            background: "var(--bg-2)",
            marginBottom: 12,
          }}
        />
      ))}
    </div>
  );
}

export function AnimatedListItem(props: {
  children: ReactNode;
  as?: "div" | "li";
  layout?: boolean;
  style?: CSSProperties;
  /** Set while the item plays its way out (see useLeavingItems). */
  leaving?: boolean;
}) {
  const Tag = props.as ?? "div";
  const [settled, setSettled] = useState(false);
  return (
    <Tag
      className="mlo-list-item"
      style={props.style}
      data-leaving={props.leaving ? "true" : undefined}
      aria-hidden={props.leaving ? true : undefined}
      data-settled={settled && !props.leaving ? "" : undefined}
      onAnimationEnd={(e: AnimationEvent) => e.target === e.currentTarget && setSettled(true)}
    >
      <div>{props.children}</div>
    </Tag>
  );
}
