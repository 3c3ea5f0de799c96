import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { SpeechAiPage } from "../src/pages/SpeechAiPage";
import { DownloadProvider } from "../src/pages/downloads";
import { defaultSettings } from "../src/bridge/mock";
import type { AppSettings } from "../src/bridge/api";
import { backend, flush } from "./helpers";

function Harness(props: { initial: Partial<AppSettings>; out: { s: AppSettings } }) {
  const [s, setS] = useState<AppSettings>({ ...defaultSettings(), ...props.initial });
  props.out.s = s;
  return (
    <DownloadProvider>
      <SpeechAiPage settings={s} onUpdate={(p) => setS((old) => ({ ...old, ...p }))} />
    </DownloadProvider>
  );
}

function renderPage(initial: Partial<AppSettings> = {}) {
  const out = { s: {} as AppSettings };
  render(<Harness initial={initial} out={out} />);
  return out;
}

const click = (name: string | RegExp) => fireEvent.click(screen.getByRole("button", { name }));

describe("speech and AI page", () => {
  it("languages pick the model until the user overrides it", async () => {
    backend();
    const out = renderPage({ Languages: [], SelectedModel: "ParakeetEn" });
    await flush();
    expect(screen.getByRole("button", { name: "English" })).toHaveAttribute("aria-pressed", "true");
    click("English");
    expect(out.s.Languages).toEqual(["en"]);
    // Each model change asks the back end whether that model is installed: the answer is let in before
    // the next step.
    click("Russian");
    await flush();
    expect(out.s.Languages).toEqual(["en", "ru"]);
    expect(out.s.SelectedModel).toBe("WhisperTurbo");
    expect(screen.getByText("I picked this for the languages you speak")).toBeInTheDocument();
    click("Advanced");
    await flush();
    fireEvent.click(screen.getByRole("combobox", { name: "Speech model" }));
    fireEvent.click(screen.getByRole("option", { name: /Cohere Transcribe/ }));
    await flush();
    expect(out.s.SelectedModel).toBe("CohereTranscribe");
    click("Russian");
    expect(out.s.SelectedModel).toBe("CohereTranscribe");
    expect(
      screen.getByText("You chose this one — I'd have picked English — tuned for the sharpest ear."),
    ).toBeInTheDocument();
    click("Reset to auto-pick");
    await flush();
    expect(out.s.SelectedModel).toBe("ParakeetEn");
  });

  it("shows download parts and sizes, and a failure brings Get it back", async () => {
    const m = backend();
    let fail: (e: string) => void = () => {};
    m.on("download_model", () => new Promise((_, rej) => (fail = rej)));
    renderPage({ Languages: ["en"], SelectedModel: "ParakeetEn" });
    await flush();
    expect(screen.getByTestId("model-status")).toHaveTextContent("not installed");
    click("Get it (~662 MB)");
    await flush();
    expect(screen.getByText("starting…")).toBeInTheDocument();
    m.emit("model://progress", {
      model: "ParakeetEn",
      file_index: 2,
      file_total: 4,
      overall_bytes: 100 * 1048576,
      overall_total: 662 * 1048576,
    });
    await flush();
    expect(screen.getByText("Part 2 of 4")).toBeInTheDocument();
    expect(screen.getByText("100 / 662 MB")).toBeInTheDocument();
    expect(screen.getByTestId("model-status")).toHaveTextContent("on its way…");
    fail("model download HTTP error: 500");
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("The download hit a snag");
    expect(screen.getByRole("button", { name: "Get it (~662 MB)" })).toBeInTheDocument();
  });

  it("reinstall deletes and downloads again", async () => {
    const m = backend();
    m.on("is_model_downloaded", () => true);
    renderPage({ Languages: ["en"], SelectedModel: "ParakeetEn" });
    await flush();
    expect(screen.getByText("Your ears are ready.")).toBeInTheDocument();
    click("Reinstall");
    await flush();
    expect(m.calls.filter((c) => c.cmd === "delete_model" || c.cmd === "download_model").map((c) => c.cmd)).toEqual([
      "delete_model",
      "download_model",
    ]);
  });

  it("runtime chips: Off hides both panels and keeps the switch; Ollama test cuts the reply", async () => {
    const m = backend();
    m.on("ping_ollama", () => "0123456789".repeat(5));
    const out = renderPage({ LlmRuntime: "Embedded", UseAiEnhancement: true });
    await flush();
    expect(screen.getByTestId("brain-panel")).toBeInTheDocument();
    click("Off");
    expect(out.s.LlmRuntime).toBe("Disabled");
    expect(out.s.UseAiEnhancement).toBe(true);
    expect(screen.queryByTestId("brain-panel")).toBeNull();
    click("Ollama");
    fireEvent.change(screen.getByLabelText("Ollama model name"), { target: { value: " qwen3:1.7b " } });
    expect(out.s.AiModel).toBe(" qwen3:1.7b ");
    expect(screen.getByText("Tap test and I'll see if I can reach it.")).toBeInTheDocument();
    click("Test connection");
    await flush();
    expect(m.callsOf("ping_ollama")).toEqual([{ url: "http://localhost:11434", model: " qwen3:1.7b " }]);
    expect(screen.getByTestId("ollama-status")).toHaveTextContent(/^Reachable · reply: (0123456789){4}$/);
    m.on("ping_ollama", () => {
      throw "That server didn't answer within 30 seconds.";
    });
    click("Test connection");
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("That server didn't answer within 30 seconds.");
    fireEvent.click(screen.getByRole("switch", { name: "Tidy up my dictation with AI" }));
    expect(out.s.UseAiEnhancement).toBe(false);
  });

  it("audio device and microphone test", async () => {
    const m = backend();
    m.on("list_audio_devices", () => ["USB Mic", "Built-in"]);
    m.on("start_mic_test", () => {
      throw "audio device is busy";
    });
    const out = renderPage({ AudioDevice: "Gone Mic" });
    await flush();
    click("Advanced");
    await flush();
    const select = screen.getByRole("combobox", { name: "Audio device" });
    expect(select).toHaveTextContent("System default");
    fireEvent.click(select);
    fireEvent.click(screen.getByRole("option", { name: "USB Mic" }));
    expect(out.s.AudioDevice).toBe("USB Mic");
    fireEvent.click(screen.getByRole("combobox", { name: "Audio device" }));
    fireEvent.click(screen.getByRole("option", { name: "System default" }));
    expect(out.s.AudioDevice).toBeNull();
    click("Start");
    await flush();
    expect(screen.getByRole("button", { name: "Stop" })).toBeInTheDocument();
    m.emit("pipeline://audio-level", { level: 0.05, peak: 0.1 });
    expect(screen.getByTestId("mic-level").style.width).toBe(`${Math.min(1, (0.07 + 0.015) * 6) * 100}%`);
    click("Stop");
    await flush();
    expect(m.callsOf("stop_mic_test")).toHaveLength(1);
    m.emit("pipeline://audio-level", { level: 1, peak: 1 });
    expect(screen.getByTestId("mic-level").style.width).not.toBe("100%");
  });

  it("a test that a dictation ended puts the row back at rest", async () => {
    const m = backend();
    m.on("start_mic_test", () => null);
    renderPage({});
    await flush();
    click("Advanced");
    await flush();
    click("Start");
    await flush();
    expect(screen.getByRole("button", { name: "Stop" })).toBeInTheDocument();
    m.emit("pipeline://mic-test-ended");
    await flush();
    expect(screen.getByRole("button", { name: "Start" })).toBeInTheDocument();
    // The dictation's own levels are not the test's.
    m.emit("pipeline://audio-level", { level: 1, peak: 1 });
    expect(screen.getByTestId("mic-level").style.width).not.toBe("100%");
    expect(m.callsOf("stop_mic_test")).toHaveLength(0);
  });
});
