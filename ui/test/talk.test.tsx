import { act, fireEvent, render, screen } from "@testing-library/react";
import { TalkPage } from "../src/pages/TalkPage";
import { BrainInstallPanel, SERVER_BYTES } from "../src/pages/BrainInstallPanel";
import { relativeTime } from "../src/pages/common";
import { defaultSettings } from "../src/bridge/mock";
import type { AppSettings, HistoryEntry, PerAppMode } from "../src/bridge/api";
import { backend, flush } from "./helpers";

const entry = (id: number, cleaned: string, raw = "raw"): HistoryEntry => ({
  id,
  created_at: new Date(Date.now() - 90_000).toISOString(),
  raw_text: raw,
  cleaned_text: cleaned,
  audio_path: null,
  focused_app_exe: null,
  duration_ms: 1000,
  kind: "dictation",
});

const mode = (Name: string, ExePattern: string, ClassPattern: string, Enabled = true): PerAppMode => ({
  Name,
  App: { ExePattern, ClassPattern },
  SystemPrompt: "",
  FormatHint: "Email",
  Enabled,
  CaptureSelection: false,
});

function renderTalk(settings: Partial<AppSettings> = {}, onNavigate = vi.fn()) {
  render(
    <TalkPage settings={{ ...defaultSettings(), UseAiEnhancement: false, ...settings }} onNavigate={onNavigate} />,
  );
  return onNavigate;
}

describe("relativeTime", () => {
  const now = Date.parse("2026-01-02T00:00:00Z");
  it.each([
    ["2026-01-01T23:59:30+00:00", "30s ago"],
    ["2026-01-01T23:55:00Z", "5m ago"],
    ["2026-01-01T21:00:00Z", "3h ago"],
    ["2025-12-30T00:00:00Z", "3d ago"],
    ["2026-01-03T00:00:00Z", "0s ago"],
    ["not a date", "earlier"],
  ])("%s → %s", (stamp, text) => expect(relativeTime(stamp, now)).toBe(text));
});

describe("talk page", () => {
  it("says when no speech model is installed, and finds out after a failed dictation", async () => {
    const m = backend();
    let installed = true;
    m.on("is_model_downloaded", () => installed);
    const nav = renderTalk({ SelectedModel: "ParakeetMulti" });
    await flush();
    expect(m.callsOf("is_model_downloaded")[0]).toEqual({ model: "ParakeetMulti" });
    expect(screen.queryByTestId("speech-model-missing")).toBeNull();
    installed = false;
    m.emit("pipeline://status", { status: "error", message: "No speech model is installed yet, so nothing was typed" });
    await flush();
    expect(screen.getByTestId("speech-model-missing")).toHaveTextContent(
      "No speech model is installed yet, so nothing you say gets typed.",
    );
    fireEvent.click(screen.getByRole("button", { name: "Get it in Speech & AI" }));
    expect(nav).toHaveBeenCalledWith("speech");
  });

  it.each([
    ["Ctrl + Win", ["Ctrl", "Win"]],
    ["Right Alt", ["Right Alt"]],
    ["", ["Fn"]],
  ])("binding %j shows keys %j", async (name, keys) => {
    backend();
    renderTalk({
      Bindings: name
        ? [{ ModifierKeys: 0, VirtualKey: 0, DisplayName: name, Mode: "PushToTalk", Action: "Dictate" }]
        : [],
    });
    await flush();
    const heading = screen.getByRole("heading", { level: 1 });
    expect([...heading.querySelectorAll("kbd")].map((k) => k.textContent)).toEqual(keys);
  });

  it("celebrates the first dictation 250 ms after its result", async () => {
    vi.useFakeTimers();
    try {
      const m = backend();
      renderTalk();
      await flush(10);
      expect(screen.getByText(/Nothing yet/)).toBeInTheDocument();
      m.history = [entry(1, "", "hello raw")];
      m.emit("pipeline://result", { text: "hello", raw: "hello" });
      await flush(200);
      expect(screen.queryByText("hello raw")).toBeNull();
      await flush(60);
      expect(screen.getByText("That's your first one. I got every word.")).toBeInTheDocument();
      fireEvent.click(screen.getByRole("button", { name: "Paste" }));
      fireEvent.click(screen.getByRole("button", { name: "Read" }));
      await flush(1);
      expect(m.callsOf("paste_text")).toEqual([{ text: "hello raw" }]);
      expect(m.callsOf("speak_text")).toEqual([{ text: "hello raw" }]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("never celebrates when history had entries at open", async () => {
    const m = backend({ history: [entry(1, "first")] });
    renderTalk();
    await flush();
    expect(screen.getByText("You said")).toBeInTheDocument();
    expect(screen.getByText("1m ago")).toBeInTheDocument();
    m.history = [entry(2, "second"), entry(1, "first")];
    m.emit("pipeline://result", { text: "second", raw: "" });
    await act(() => new Promise((r) => setTimeout(r, 300)));
    await flush();
    expect(screen.getAllByTestId("recent-row")).toHaveLength(2);
    expect(screen.queryByText(/That's your first one/)).toBeNull();
  });

  it("names the mode the back end picked for the focused program", async () => {
    const m = backend();
    m.on("detect_focused_app", () => ({ exe_name: "", class_name: "x", title: "", per_app_mode_index: 1 }));
    renderTalk({ PerAppModes: [mode("Off", "", "", false), mode("Anywhere", "", "")] });
    await flush();
    expect(screen.getByTestId("focused-mode")).toHaveTextContent("? — focused now");
    expect(screen.getByTestId("focused-mode")).toHaveTextContent("Mode: Anywhere · email");
  });

  it("shows no mode when the back end picked none, whatever the patterns say", async () => {
    const m = backend();
    m.on("detect_focused_app", () => ({ exe_name: "editor", class_name: "x", title: "", per_app_mode_index: null }));
    renderTalk({ PerAppModes: [mode("Anywhere", "", "")] });
    await flush();
    expect(m.callsOf("detect_focused_app").length).toBeGreaterThan(0);
    expect(screen.queryByTestId("focused-mode")).toBeNull();
  });

  it("asks for the focused program only while its window is on screen", async () => {
    vi.useFakeTimers();
    try {
      const m = backend();
      m.on("detect_focused_app", () => ({ exe_name: "editor", class_name: "x", title: "" }));
      renderTalk();
      await flush(3000);
      const shown = m.callsOf("detect_focused_app").length;
      expect(shown).toBeGreaterThanOrEqual(3);
      m.emit("shell://window-visibility", { visible: false });
      await flush(10_000);
      expect(m.callsOf("detect_focused_app")).toHaveLength(shown);
      m.emit("shell://window-visibility", { visible: true });
      await flush(1);
      expect(m.callsOf("detect_focused_app").length).toBeGreaterThan(shown);
    } finally {
      vi.useRealTimers();
    }
  });

  it("starts dictation and navigates", async () => {
    const m = backend();
    const nav = renderTalk();
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Start dictating" }));
    fireEvent.click(screen.getByRole("button", { name: "Try a phrase first — nothing gets pasted" }));
    fireEvent.click(screen.getByRole("button", { name: /Tidied, never rewritten/ }));
    await flush();
    expect(m.callsOf("start_pipeline")).toHaveLength(1);
    expect(nav.mock.calls).toEqual([["try"], ["history"]]);
  });

  it.each([
    [{ UseAiEnhancement: true, LlmRuntime: "Embedded" as const }, true],
    [{ UseAiEnhancement: false, LlmRuntime: "Embedded" as const }, false],
    [{ UseAiEnhancement: true, LlmRuntime: "Ollama" as const }, false],
  ])("brain strip with %j shown: %s", async (s, shown) => {
    backend();
    renderTalk(s);
    await flush();
    expect(!!screen.queryByText(/install the brain to get tidy-up back/)).toBe(shown);
  });
});

describe("brain install panel", () => {
  it("installed: the card says so and the inline strip stays hidden", async () => {
    backend().on("is_llm_ready", () => true);
    const { unmount } = render(<BrainInstallPanel variant="card" />);
    await flush();
    expect(screen.getByText("Brain installed — everything stays on this machine.")).toBeInTheDocument();
    unmount();
    render(<BrainInstallPanel variant="inline" />);
    await flush();
    expect(screen.queryByTestId("brain-panel")).toBeNull();
  });

  it("picks up a running model download with the server counted complete", async () => {
    const m = backend();
    m.on("llm_download_status", () => ({
      model: "LlmQwen3",
      file_name: "m",
      bytes_downloaded: 100 * 1048576,
      bytes_total: null,
    }));
    render(<BrainInstallPanel variant="card" />);
    await flush();
    const expected = Math.round((SERVER_BYTES + 100 * 1048576) / 1048576);
    expect(screen.getByText(`${expected} / 2,399 MB`)).toBeInTheDocument();
    m.emit("model://progress", {
      model: "TtsSupertonic",
      overall_bytes: 5,
      overall_total: 10,
      file_index: 1,
      file_total: 1,
    });
    await flush();
    expect(screen.getByText(`${expected} / 2,399 MB`)).toBeInTheDocument();
    m.on("is_llm_ready", () => true);
    m.emit("model://progress", {
      model: "LlmQwen3",
      overall_bytes: 10,
      overall_total: 10,
      file_index: 1,
      file_total: 1,
    });
    await flush();
    expect(screen.getByText("The brain is in — your dictation gets tidied from now on.")).toBeInTheDocument();
  });

  it("install: starting… at zero bytes; false keeps downloading; a failure offers Try again", async () => {
    const m = backend();
    let answer: (v: boolean) => void = () => {};
    m.on("download_llm_model", () => new Promise<boolean>((r) => (answer = r)));
    render(<BrainInstallPanel variant="inline" note="Need it." />);
    await flush();
    expect(screen.getByText("Need it.")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Install the brain" }));
    await flush();
    expect(screen.getByText("starting…")).toBeInTheDocument();
    expect(screen.getByRole("progressbar")).not.toHaveAttribute("aria-valuenow");
    answer(false);
    await flush();
    expect(screen.getByText("Bringing the brain in…")).toBeInTheDocument();
    expect(m.callsOf("download_llm_model")).toHaveLength(1);
  });

  it("is never declared failed while progress arrives, and progress brings it back from an error", async () => {
    vi.useFakeTimers();
    try {
      const m = backend();
      render(<BrainInstallPanel variant="card" />);
      await flush(1);
      const progress = (mb: number) =>
        m.emit("model://progress", {
          model: "LlmQwen3",
          overall_bytes: mb * 1048576,
          overall_total: 2e9,
          file_index: 1,
          file_total: 1,
        });
      for (let s = 1; s <= 12; s++) {
        progress(s);
        await flush(1000);
      }
      expect(screen.queryByRole("alert")).toBeNull();
      await flush(6000);
      expect(screen.getByRole("alert")).toHaveTextContent("The download stopped before it finished.");
      progress(40);
      await flush(1);
      expect(screen.queryByRole("alert")).toBeNull();
      expect(screen.getByText("Bringing the brain in…")).toBeInTheDocument();
    } finally {
      vi.useRealTimers();
    }
  });

  it("a refusal this build cannot get past offers no Try again", async () => {
    const m = backend();
    m.on("download_llm_model", () => {
      throw "this build has no pinned checksum for the AI brain's server, so it can't be installed safely";
    });
    render(<BrainInstallPanel variant="card" />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Install the brain" }));
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("Trying again won't change that");
    expect(screen.queryByRole("button", { name: "Try again" })).toBeNull();
  });

  it("an install that stops elsewhere is noticed after two empty polls", async () => {
    vi.useFakeTimers();
    try {
      const m = backend();
      render(<BrainInstallPanel variant="card" />);
      await flush(1);
      m.emit("model://progress", {
        model: "LlamaServer",
        overall_bytes: 1048576,
        overall_total: SERVER_BYTES,
        file_index: 1,
        file_total: 1,
      });
      await flush(1);
      expect(screen.getByText("1 / 2,399 MB")).toBeInTheDocument();
      // The first poll follows progress, so it is no miss; two empty polls after it are.
      await flush(3000);
      await flush(3000);
      expect(screen.queryByRole("alert")).toBeNull();
      await flush(3000);
      expect(screen.getByRole("alert")).toHaveTextContent("The download stopped before it finished.");
      m.on("download_llm_model", () => {
        throw "brain HTTP error 500";
      });
      fireEvent.click(screen.getByRole("button", { name: "Try again" }));
      await flush(1);
      expect(screen.getByRole("alert")).toHaveTextContent(
        "The built-in brain stumbled — give it a moment and try again.",
      );
    } finally {
      vi.useRealTimers();
    }
  });
});
