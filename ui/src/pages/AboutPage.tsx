import { useEffect, useRef, useState } from "react";
import { api, platform, primaryBinding, type AppPaths, type AppSettings } from "../bridge/api";
import { Button, Card, Kicker, LogoMark, PageFrame, PageHeader } from "../components/ui";
import { copyText } from "./common";

export function diagnosticsRows(settings: AppSettings, version: string): [string, string][] {
  const b = primaryBinding(settings);
  const llm = String(settings.LlmRuntime ?? "");
  return [
    ["version", version || "unknown"],
    ["hotkey", b?.DisplayName || "not bound"],
    ["mode", b?.Mode === "PushToTalk" ? "hold to talk" : "tap to toggle"],
    ["bindings", String(settings.Bindings?.length ?? 0)],
    ["asr", String(settings.SelectedModel ?? "")],
    ["llm", llm === "Ollama" ? `${llm} · ${settings.AiModel ?? ""}` : llm],
    ["voice macros", settings.VoiceCommandsEnabled ? "on" : "off"],
    ["history", settings.HistoryEnabled ? "on" : "off"],
    ["dictionary", String(settings.Dictionary?.length ?? 0)],
    ["snippets", String(settings.Snippets?.length ?? 0)],
    ["per-app modes", String(settings.PerAppModes?.length ?? 0)],
    ["languages", (settings.Languages ?? []).join(", ")],
  ];
}

const fileRows: [string, keyof AppPaths][] = [
  ["Settings", "settings_file"],
  ["Models", "models"],
  ["Recordings", "recordings"],
  ["History", "history_db"],
  ["Logs", "logs"],
];

const openSource: [string, string, string][] = [
  ["sherpa-onnx", "k2-fsa", "Apache-2.0"],
  ["Parakeet TDT 0.6B v2 / v3", "NVIDIA", "CC-BY-4.0"],
  ["Whisper Large v3 Turbo", "OpenAI", "MIT"],
  ["WebKitGTK", "The WebKitGTK Project", "LGPL-2.1/BSD-2-Clause"],
];

export function AboutPage(props: { settings: AppSettings }) {
  const [paths, setPaths] = useState<AppPaths | null>(null);
  const [version, setVersion] = useState("");
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    let gone = false;
    api.appPaths().then(
      (p) => !gone && setPaths(p),
      () => {},
    );
    platform.appVersion().then(
      (v) => !gone && v && setVersion("v" + v),
      () => {},
    );
    return () => {
      gone = true;
      if (timer.current) clearTimeout(timer.current);
    };
  }, []);

  const rows = diagnosticsRows(props.settings, version);
  const copy = () => {
    void copyText(rows.map(([k, v]) => `${k}: ${v}`).join("\n"));
    setCopied(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), 1400);
  };

  return (
    <PageFrame>
      <PageHeader kicker="Settings · About" title="A little about me." />
      <Card>
        <div className="flex flex-col items-center gap-2 text-center">
          <div
            style={{
              width: 80,
              height: 80,
              borderRadius: 22,
              display: "flex",
              alignItems: "center",
              justifyContent: "center",
              color: "var(--accent)",
              background: "linear-gradient(135deg, #f472b61f, #f472b605)",
              border: "1px solid var(--accent-line)",
            }}
          >
            <LogoMark size={48} />
          </div>
          <div style={{ fontSize: 28, fontWeight: 700, letterSpacing: "-0.025em", color: "var(--fg-0)" }}>
            mur<span style={{ color: "var(--accent)" }}>melo</span>
          </div>
          <div className="mono" style={{ fontSize: 12, color: "var(--fg-3)" }}>
            {version ? `${version} · 64-bit` : "64-bit"}
          </div>
          <p style={{ fontSize: 13.5, color: "var(--fg-2)" }}>
            A sweet, conversational PC companion. Press one key, talk, your words land.
          </p>
        </div>
      </Card>
      <Card>
        <div className="flex items-center gap-3">
          <svg
            width="22"
            height="22"
            viewBox="0 0 24 24"
            fill="none"
            stroke="var(--ok)"
            strokeWidth="1.8"
            strokeLinecap="round"
            aria-hidden="true"
          >
            <rect x="5" y="11" width="14" height="10" rx="2" />
            <path d="M8 11V8a4 4 0 0 1 8 0v3" />
          </svg>
          <div>
            <div style={{ fontSize: 14, fontWeight: 600, color: "var(--fg-0)" }}>
              100% local. No cloud, no telemetry.
            </div>
            <div style={{ fontSize: 13, color: "var(--fg-2)" }}>
              I run on your machine. Everything you say stays on your disk. I never phone home.
            </div>
          </div>
        </div>
      </Card>
      <Kicker style={{ marginBottom: 8 }}>Files</Kicker>
      <Card padding={0}>
        {fileRows.map(([name, key], i) => {
          const path = paths?.[key];
          return (
            <div
              key={key}
              className="flex items-center gap-3"
              data-testid={"file-" + name}
              style={{ padding: "10px 20px", borderTop: i ? "1px solid #ffffff0a" : undefined }}
            >
              <div style={{ flex: 1, minWidth: 0 }}>
                <div style={{ fontSize: 13 }}>{name}</div>
                <div
                  className="mono truncate mlo-selectable"
                  title={path}
                  style={{ fontSize: 11, color: "var(--fg-3)" }}
                >
                  {path ?? "finding it…"}
                </div>
              </div>
              <Button
                kind="ghost"
                size="sm"
                disabled={!path}
                onClick={() => path && void api.revealPath(path).catch(() => {})}
              >
                Reveal
              </Button>
            </div>
          );
        })}
      </Card>
      <div className="flex items-center justify-between" style={{ marginBottom: 8 }}>
        <Kicker>Diagnostics</Kicker>
        <div className="flex gap-2">
          <Button kind="ghost" size="sm" onClick={copy}>
            {copied ? "Copied" : "Copy"}
          </Button>
          <Button kind="ghost" size="sm" onClick={() => void api.revealLogsDir().catch(() => {})}>
            Open log folder
          </Button>
        </div>
      </div>
      <Card>
        <div className="mono" style={{ fontSize: 12 }}>
          {rows.map(([k, v]) => (
            <div key={k} className="flex" style={{ padding: "2px 0" }}>
              <span style={{ width: 140, flex: "none", color: "var(--fg-4)" }}>{k}</span>
              <span className="mlo-selectable" data-testid={"diag-" + k}>
                {v}
              </span>
            </div>
          ))}
        </div>
      </Card>
      <Kicker style={{ marginBottom: 8 }}>Open source</Kicker>
      <Card>
        {openSource.map(([name, maker, licence]) => (
          <div key={name} className="flex justify-between" style={{ padding: "4px 0", fontSize: 12.5 }}>
            <span className="mono">{name}</span>
            <span style={{ color: "var(--fg-3)" }}>
              {maker} · {licence}
            </span>
          </div>
        ))}
      </Card>
      <p className="text-center" style={{ fontSize: 12, color: "var(--fg-4)", marginTop: 16 }}>
        Made with care.
      </p>
    </PageFrame>
  );
}
