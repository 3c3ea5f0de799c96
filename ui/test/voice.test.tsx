import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { greetingFor, ReadAloudPage, voiceLabel, VoiceTtsPage } from "../src/pages/voice";
import { defaultSettings } from "../src/bridge/mock";
import type { AppSettings } from "../src/bridge/api";
import { backend, flush } from "./helpers";

function VoiceHarness(props: { initial: Partial<AppSettings>; out: { s: AppSettings }; flush?: () => Promise<void> }) {
  const [s, setS] = useState<AppSettings>({ ...defaultSettings(), ...props.initial });
  props.out.s = s;
  return <VoiceTtsPage settings={s} onUpdate={(p) => setS((o) => ({ ...o, ...p }))} onFlush={props.flush} />;
}

const click = (name: string | RegExp) => fireEvent.click(screen.getByRole("button", { name }));

describe("voice helpers", () => {
  it("labels and greetings", () => {
    expect(voiceLabel({ id: 7, name: "F3", gender: "female" })).toBe("Female voice 3");
    expect(greetingFor("DE")).toBe("Hallo, das ist die Stimme, mit der ich vorlese.");
    expect(greetingFor("en-GB")).toBe("Hi — this is the voice I'll read with.");
    expect(greetingFor(undefined)).toBe("Hi — this is the voice I'll read with.");
  });
});

describe("read-aloud page", () => {
  it("without voice files: the gate, the amber strip and disabled actions; install shows progress", async () => {
    const m = backend();
    let done: () => void = () => {};
    m.on("download_tts_model", () => new Promise<void>((r) => (done = r)));
    render(<ReadAloudPage settings={{ ...defaultSettings(), TtsPace: 1.25 }} />);
    await flush();
    expect(screen.getByTestId("voice-strip")).toHaveTextContent("I don't have a voice yet");
    expect(screen.getByRole("button", { name: "Speak it" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Try it now: Read selection" })).toBeDisabled();
    expect(screen.getByText("Voice: Male voice 1 · 1.3× pace")).toBeInTheDocument();
    click("Install voice");
    await flush();
    expect(screen.getByText("starting…")).toBeInTheDocument();
    m.emit("model://progress", {
      model: "ParakeetEn",
      overall_bytes: 1,
      overall_total: 2,
      file_index: 1,
      file_total: 1,
    });
    m.emit("model://progress", {
      model: "TtsSupertonic",
      overall_bytes: 120 * 1048576,
      overall_total: 401276744,
      file_index: 1,
      file_total: 16,
    });
    await flush();
    expect(screen.getByText("120 / 383 MB")).toBeInTheDocument();
    done();
    await flush();
    expect(screen.getByText("I can talk now — want to hear?")).toBeInTheDocument();
    click("Play a hello");
    await flush();
    expect(m.callsOf("speak_text")).toEqual([{ text: "Hi — this is the voice I'll read with." }]);
  });

  it("actions show friendly errors; the stop button follows speaking", async () => {
    const m = backend();
    m.on("is_tts_ready", () => true);
    m.on("speak_selection", () => {
      throw "Highlight some text first, then ask me to read it.";
    });
    render(<ReadAloudPage settings={defaultSettings()} />);
    await flush();
    click("Try it now: Read selection");
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("Highlight some text first, then ask me to read it.");
    expect(screen.getByRole("button", { name: "Stop" })).toBeDisabled();
    m.emit("pipeline://status", { status: "speaking", message: null });
    expect(screen.getByText("Reading…")).toBeInTheDocument();
    click("Stop");
    await flush();
    expect(m.callsOf("stop_speaking")).toHaveLength(1);
  });

  it("a failed install keeps the gate with a friendly error", async () => {
    const m = backend();
    m.on("download_tts_model", () => {
      throw "model download HTTP error: 404";
    });
    render(<ReadAloudPage settings={defaultSettings()} />);
    await flush();
    click("Install voice");
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("The download hit a snag");
    expect(screen.getByRole("button", { name: "Install voice" })).toBeEnabled();
  });
});

describe("voice page", () => {
  it("a failed reinstall asks again whether the voice files are there", async () => {
    const m = backend();
    let installed = true;
    m.on("is_tts_ready", () => installed);
    m.on("delete_tts_model", () => void (installed = false));
    m.on("download_tts_model", () => {
      throw "model download HTTP error: 404";
    });
    render(<VoiceHarness initial={{}} out={{ s: {} as AppSettings }} />);
    await flush();
    expect(screen.getByText("Installed · 10 voices")).toBeInTheDocument();
    click("Reinstall");
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("The download hit a snag");
    expect(screen.queryByText("Installed · 10 voices")).toBeNull();
    expect(screen.getByRole("button", { name: "Preview Female voice 2" })).toBeDisabled();
  });

  it("previews a voice in the first language after saving the choice", async () => {
    const m = backend();
    m.on("is_tts_ready", () => true);
    const order: string[] = [];
    const flushSettings = vi.fn(async () => void order.push("saved"));
    m.on("speak_text", (a) => void order.push("speak " + a.text));
    const out = { s: {} as AppSettings };
    render(<VoiceHarness initial={{ Languages: ["de", "en"] }} out={out} flush={flushSettings} />);
    await flush();
    expect(screen.getByText("Installed · 10 voices")).toBeInTheDocument();
    expect(screen.getByText("playing through your default speakers")).toBeInTheDocument();
    click("Preview Female voice 2");
    await flush();
    expect(out.s.TtsVoice).toBe(6);
    expect(order).toEqual(["saved", "speak Hallo, das ist die Stimme, mit der ich vorlese."]);
    expect(screen.getByRole("button", { name: "Preview Female voice 2" })).toHaveAttribute("aria-pressed", "true");
  });

  it("per-language voices set and remove keys; single language shows no card", async () => {
    backend().on("is_tts_ready", () => true);
    const out = { s: {} as AppSettings };
    render(<VoiceHarness initial={{ Languages: ["de", "en"], TtsVoiceByLanguage: {} }} out={out} />);
    await flush();
    fireEvent.click(screen.getByRole("combobox", { name: "Voice for German" }));
    fireEvent.click(screen.getByRole("option", { name: "Female voice 1" }));
    expect(out.s.TtsVoiceByLanguage).toEqual({ de: 5 });
    fireEvent.click(screen.getByRole("combobox", { name: "Voice for German" }));
    fireEvent.click(screen.getByRole("option", { name: "Same as above" }));
    expect(out.s.TtsVoiceByLanguage).toEqual({});
  });

  it("sliders round, the device list maps the default, a gone device still reads its name", async () => {
    const m = backend();
    m.on("is_tts_ready", () => true);
    m.on("list_tts_output_devices", () => ({ devices: ["Speakers", "Headset"], default: "Speakers" }));
    const out = { s: {} as AppSettings };
    render(<VoiceHarness initial={{ Languages: ["en"], TtsOutputDevice: "Old USB", TtsPace: 1.25 }} out={out} />);
    await flush();
    expect(screen.queryByText("A different voice per language")).toBeNull();
    expect(screen.getByText("playing through Old USB")).toBeInTheDocument();
    expect(screen.getByText("1.25×")).toBeInTheDocument();
    const device = screen.getByRole("combobox", { name: "Read-aloud output device" });
    expect(device).toHaveTextContent("System default (Speakers)");
    fireEvent.change(screen.getByRole("slider", { name: "Read-aloud volume" }), { target: { value: "0.35" } });
    expect(out.s.TtsVolume).toBe(0.35);
    expect(screen.getByText("35%")).toBeInTheDocument();
    fireEvent.click(device);
    fireEvent.click(screen.getByRole("option", { name: "Headset" }));
    expect(out.s.TtsOutputDevice).toBe("Headset");
  });

  it("missing voices list shows the help text; missing files disable the buttons", async () => {
    const m = backend();
    m.on("list_tts_voices", () => {
      throw "oops";
    });
    const { unmount } = render(<VoiceHarness initial={{}} out={{ s: {} as AppSettings }} />);
    await flush();
    expect(screen.getByText(/I couldn't find my voices right now/)).toBeInTheDocument();
    unmount();
    backend();
    render(<VoiceHarness initial={{}} out={{ s: {} as AppSettings }} />);
    await flush();
    expect(screen.getByText("I don't have a voice yet")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Preview Male voice 1" })).toBeDisabled();
  });
});
