import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { EditSelectionPage } from "../src/pages/EditSelectionPage";
import { TryPhrasePage } from "../src/pages/TryPhrasePage";
import { BrainInstallPanel } from "../src/pages/BrainInstallPanel";
import { defaultSettings } from "../src/bridge/mock";
import type { AppSettings, HistoryEntry } from "../src/bridge/api";
import { backend, flush } from "./helpers";

const click = (name: string | RegExp) => fireEvent.click(screen.getByRole("button", { name }));

function EditHarness(props: { initial: Partial<AppSettings>; nav?: (id: string) => void; showEdits?: () => void }) {
  const [s, setS] = useState<AppSettings>({ ...defaultSettings(), ...props.initial });
  return (
    <EditSelectionPage
      settings={s}
      onUpdate={(p) => setS((o) => ({ ...o, ...p }))}
      onNavigate={props.nav ?? (() => {})}
      onShowEdits={props.showEdits ?? (() => {})}
    />
  );
}

const edit = (id: number, raw: string): HistoryEntry => ({
  id,
  created_at: new Date().toISOString(),
  raw_text: raw,
  cleaned_text: "after " + id,
  audio_path: null,
  focused_app_exe: null,
  duration_ms: null,
  kind: "edit_mode",
});

describe("edit selection page", () => {
  it("without an Edit Mode hotkey and with the AI off", async () => {
    backend();
    const nav = vi.fn();
    render(<EditHarness initial={{ LlmRuntime: "Disabled" }} nav={nav} />);
    await flush();
    expect(screen.getByText("No hotkey assigned yet")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Start now" })).toBeDisabled();
    expect(screen.getByText("Add an Edit Mode hotkey first.")).toBeInTheDocument();
    click("Set in Activation");
    click("Turn it on in Speech & AI");
    expect(nav.mock.calls).toEqual([["activation"], ["speech"]]);
    fireEvent.click(screen.getByRole("combobox", { name: "AI brain" }));
    fireEvent.click(screen.getByRole("option", { name: "Built-in" }));
    await flush();
    expect(screen.queryByText(/needs the AI switched on/)).toBeNull();
    expect(screen.getByText(/Edit Mode needs the brain to do its rewriting/)).toBeInTheDocument();
  });

  it("after a refusal for good the brain panels show the refusal, not the install button", async () => {
    const m = backend();
    m.on("download_llm_model", () => {
      throw "LlmQwen3 has no pinned checksum, so it can't be installed safely";
    });
    const first = render(<BrainInstallPanel variant="card" />);
    await flush();
    click("Install the brain");
    await flush();
    const refusal = screen.getByRole("alert").textContent;
    expect(refusal).toMatch(/^This build can't install the AI brain/);
    first.unmount();
    render(<EditHarness initial={{ LlmRuntime: "Embedded" }} />);
    await flush();
    expect(screen.queryByRole("button", { name: "Install the brain" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Try again" })).toBeNull();
    expect(screen.getByRole("alert")).toHaveTextContent(refusal!);
    expect(m.callsOf("download_llm_model")).toHaveLength(1);
  });

  it("suggestion chips fill the instruction; blanks cannot run; Enter runs without text", async () => {
    const m = backend();
    m.on("run_edit_sandbox", (a) => {
      if (!String(a.text).trim()) throw "Give me some text to work on first.";
      return "• one\n• two";
    });
    render(<EditHarness initial={{ LlmRuntime: "Ollama" }} />);
    await flush();
    click("as bullets");
    expect(screen.getByLabelText("What to change")).toHaveValue("as bullets");
    expect(screen.getByRole("button", { name: "as bullets" })).toHaveAttribute("aria-pressed", "true");
    click("Run edit");
    await flush();
    expect(m.callsOf("run_edit_sandbox")[0]).toEqual({
      text: "The deliverable will be sent prior to end of business on Friday.",
      instruction: "as bullets",
    });
    expect(screen.getByTestId("edit-result").textContent).toBe("• one\n• two");
    fireEvent.change(screen.getByLabelText("What to change"), { target: { value: "   " } });
    expect(screen.getByRole("button", { name: "as bullets" })).toHaveAttribute("aria-pressed", "false");
    expect(screen.getByRole("button", { name: "Run edit" })).toBeDisabled();
    fireEvent.keyDown(screen.getByLabelText("What to change"), { key: "Enter" });
    await flush();
    expect(m.callsOf("run_edit_sandbox")).toHaveLength(1);
    fireEvent.change(screen.getByLabelText("Text to rewrite"), { target: { value: " " } });
    fireEvent.change(screen.getByLabelText("What to change"), { target: { value: "shorter" } });
    expect(screen.getByRole("button", { name: "Run edit" })).toBeDisabled();
    fireEvent.keyDown(screen.getByLabelText("What to change"), { key: "Enter" });
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("Give me some text to work on first.");
    expect(screen.queryByTestId("edit-result")).toBeNull();
  });

  it("lists the last edits clipped, refreshes on history changes, and starts Edit Mode", async () => {
    const m = backend({ history: [edit(1, "x".repeat(500))] });
    const showEdits = vi.fn();
    render(
      <EditHarness
        initial={{
          Bindings: [
            {
              ModifierKeys: 6,
              VirtualKey: 69,
              DisplayName: "Ctrl + Shift + E",
              Mode: "PushToTalk",
              Action: "EditMode",
            },
          ],
        }}
        showEdits={showEdits}
      />,
    );
    await flush();
    expect(m.callsOf("list_history")[0]).toEqual({ query: null, limit: 3, kind: "edit_mode" });
    expect(screen.getByText("x".repeat(220) + "…")).toBeInTheDocument();
    m.history = [edit(2, "new"), ...m.history];
    m.emit("history://changed", null);
    await flush();
    expect(screen.getAllByTestId("recent-edit")).toHaveLength(2);
    click("See all");
    expect(showEdits).toHaveBeenCalled();
    expect([...document.querySelectorAll("kbd")].map((k) => k.textContent)).toEqual(["Ctrl", "Shift", "E"]);
    click("Start now");
    await flush();
    expect(m.callsOf("start_edit_mode")).toHaveLength(1);
  });
});

describe("try-a-phrase page", () => {
  it("shows results, the original on demand, and follows listening", async () => {
    const m = backend();
    render(<TryPhrasePage />);
    await flush();
    expect(screen.getByRole("button", { name: "Speak it" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Show original" })).toBeDisabled();
    m.emit("pipeline://result", { text: "Same.", raw: "Same." });
    click("Show original");
    expect(screen.queryByTestId("original")).toBeNull();
    fireEvent.change(screen.getByLabelText("Transcript"), { target: { value: "Edited." } });
    expect(screen.getByTestId("original")).toHaveTextContent("Same.");
    m.emit("pipeline://result", { text: "  ", raw: "x" });
    expect(screen.getByLabelText("Transcript")).toHaveValue("Edited.");
    click("Start dictating");
    await flush();
    expect(m.callsOf("start_sandbox_capture")).toHaveLength(1);
    m.emit("pipeline://status", { status: "listening", message: null });
    expect(screen.getByRole("button", { name: "Speak it" })).toBeDisabled();
    click("Stop & transcribe");
    await flush();
    expect(m.callsOf("stop_pipeline")).toHaveLength(1);
    m.emit("pipeline://status", { status: "processing", message: null });
    m.on("speak_text", () => {
      throw "TTS unavailable";
    });
    click("Speak it");
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("My voice isn't set up");
    expect(screen.getByRole("button", { name: "Soon, promise" })).toBeDisabled();
  });

  it("a microphone failure shows the friendly sentence", async () => {
    const m = backend();
    m.on("start_sandbox_capture", () => {
      throw "microphone unavailable: device busy";
    });
    render(<TryPhrasePage />);
    click("Start dictating");
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("I couldn't reach your microphone.");
  });
});
