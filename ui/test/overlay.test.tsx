import { Profiler } from "react";
import { fireEvent, render, screen } from "@testing-library/react";
import {
  compactHotkeyLabel,
  editTail,
  ElapsedTimer,
  nextMeterValue,
  OverlayPill,
  signalPulse,
} from "../src/overlay/OverlayPill";
import { backend, flush } from "./helpers";

const pill = () => screen.getByTestId("pill");

describe("compactHotkeyLabel", () => {
  it.each([
    ["", "Hotkey"],
    ["Ctrl+Win", "Ctrl+Win"],
    ["Ctrl + Win", "⌃  ⊞"],
    ["Right Alt", "Right ⌥"],
    ["Ctrl + Shift + Space", "⌃  ⇧  Space"],
  ])("%j → %j", (hint, shown) => expect(compactHotkeyLabel(hint)).toBe(shown));
});

describe("overlay pill", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("shows listening at once when a capture is already running", async () => {
    const m = backend();
    m.on("get_pipeline_state", () => ({ is_recording: true }));
    render(<OverlayPill />);
    await flush();
    expect(pill()).toHaveAttribute("data-state", "listening");
    expect(pill()).toHaveTextContent("0:00");
    await flush(7200);
    expect(pill()).toHaveTextContent("0:07");
  });

  it("says at rest that the speech model loads, and that a dictation made then waits for it", async () => {
    const m = backend();
    m.on("get_speech_model_state", () => ({ loading: true, model: "parakeet-tdt" }));
    render(<OverlayPill />);
    await flush();
    expect(pill()).toHaveAttribute("data-state", "idle");
    expect(pill()).toHaveTextContent("Loading speech model…");
    m.emit("pipeline://status", { status: "listening", message: null });
    await flush();
    expect(pill()).not.toHaveTextContent("Loading speech model…");
    const waiting = "Loading the speech model — your words will follow once it's ready.";
    m.emit("pipeline://status", { status: "processing", message: waiting });
    await flush();
    expect(pill()).toHaveTextContent(waiting);
    m.emit("asr://model-loading", { loading: false, model: "parakeet-tdt" });
    m.emit("pipeline://status", { status: "idle", message: null });
    await flush();
    expect(pill()).not.toHaveTextContent("Loading");
  });

  it("an event that comes before the first answer wins over that answer", async () => {
    const m = backend();
    let answer: (v: unknown) => void = () => {};
    m.on("get_speech_model_state", () => new Promise((resolve) => (answer = resolve)));
    render(<OverlayPill />);
    await flush();
    m.emit("asr://model-loading", { loading: false, model: "parakeet-tdt" });
    answer({ loading: true, model: "parakeet-tdt" });
    await flush();
    expect(pill()).not.toHaveTextContent("Loading speech model…");
  });

  it("places itself bottom-centre, turns click-through on and says once that it runs", async () => {
    const m = backend({
      monitor: {
        name: "A",
        scale_factor: 1,
        position: { x: 1920, y: 0 },
        size: { width: 2560, height: 1440 },
        work_area: { position: { x: 1920, y: 0 }, size: { width: 2560, height: 1400 } },
      },
    });
    render(<OverlayPill />);
    await flush(10);
    expect(m.callsOf("shell:window_set_position")).toEqual([{ x: 1920 + 1090, y: 1440 - 72 - 80 }]);
    expect(m.callsOf("shell:window_ignore_cursor_events")[0]).toEqual({ ignore: true });
    expect(m.callsOf("overlay_heartbeat")).toHaveLength(1);
    // The shell answers for the running page from then on: no timer wakes it to say so again.
    await flush(4000);
    expect(m.callsOf("overlay_heartbeat")).toHaveLength(1);
  });

  it("lets clicks through only while the cursor is over the pill", async () => {
    const m = backend();
    let cursor = { x: 5000, y: 5000 };
    m.on("shell:cursor_position", () => cursor);
    const { unmount } = render(<OverlayPill />);
    await flush(300);
    const toggles = () => m.callsOf("shell:window_ignore_cursor_events").map((a) => a.ignore);
    expect(toggles()).toEqual([true]);
    cursor = { x: 0, y: 0 }; // the pill's box in the test page is at the origin
    await flush(300);
    expect(toggles()).toEqual([true, false]);
    await flush(300);
    expect(toggles()).toEqual([true, false]);
    cursor = { x: 5000, y: 5000 };
    await flush(300);
    expect(toggles()).toEqual([true, false, true]);
    unmount();
    await flush();
    expect(toggles().at(-1)).toBe(false);
  });

  it("stops asking while the shell says the pointer rests, and looks again on a move or a change of the pill", async () => {
    const m = backend();
    let answer: Record<string, unknown> = { x: 0, y: 0, within_reach: true }; // over the pill, at the origin
    m.on("shell:cursor_position", () => answer);
    render(<OverlayPill />);
    await flush(300);
    const asks = () => m.callsOf("shell:cursor_position").length;
    const toggles = () => m.callsOf("shell:window_ignore_cursor_events").map((a) => a.ignore);
    expect(asks()).toBeGreaterThan(3);
    answer = { ...answer, resting: true };
    await flush(100);
    const resting = asks();
    await flush(2000);
    expect(asks()).toBe(resting);
    expect(toggles()).toEqual([true, false]);
    // Moved off the pill: the shell's wake-up brings a poll at once, which lets clicks through again.
    answer = { x: 5000, y: 5000, within_reach: true };
    m.emit("shell://pointer-near", {});
    await flush(1);
    expect(asks()).toBe(resting + 1);
    expect(toggles()).toEqual([true, false, true]);
    answer = { ...answer, resting: true };
    await flush(2000);
    expect(asks()).toBe(resting + 2);
    // The pill changing under the resting pointer is looked at too.
    fireEvent.transitionEnd(pill());
    await flush(1);
    expect(asks()).toBe(resting + 3);
    // A pointer that moves keeps the polls going.
    answer = { x: 5000, y: 5000, within_reach: true };
    m.emit("shell://pointer-near", {});
    await flush(2000);
    expect(asks()).toBeGreaterThan(resting + 10);
  });

  it("the hover hint goes when the pointer has left, even without a leave event", async () => {
    const m = backend();
    let cursor = { x: 0, y: 0 }; // the pill's box in the test page is at the origin
    m.on("shell:cursor_position", () => cursor);
    render(<OverlayPill />);
    await flush(300);
    fireEvent.mouseEnter(pill());
    await flush(300);
    expect(pill()).toHaveTextContent(/to dictate/);
    cursor = { x: 5000, y: 5000 };
    await flush(300);
    expect(pill()).not.toHaveTextContent(/to dictate/);
    expect(pill()).toHaveAttribute("data-hovered", "false");
  });

  it("clicks act on the status", async () => {
    const m = backend();
    render(<OverlayPill />);
    await flush();
    fireEvent.click(pill());
    expect(m.callsOf("start_pipeline")).toHaveLength(1);
    await flush();
    for (const [status, cmd] of [
      ["listening", "stop_pipeline"],
      ["speaking", "stop_speaking"],
    ]) {
      m.emit("pipeline://status", { status, message: null });
      await flush();
      fireEvent.click(pill());
      await flush();
      expect(m.callsOf(cmd)).toHaveLength(1);
    }
    const before = m.calls.length;
    m.emit("pipeline://status", { status: "processing", message: null });
    await flush();
    fireEvent.click(pill());
    await flush();
    expect(m.calls.slice(before).filter((c) => !c.cmd.startsWith("shell:") && c.cmd !== "overlay_heartbeat")).toEqual(
      [],
    );
  });

  it("an error without a message shows a default, and a click dismisses it locally", async () => {
    const m = backend();
    render(<OverlayPill />);
    await flush();
    m.emit("pipeline://status", { status: "error", message: null });
    await flush();
    expect(pill()).toHaveTextContent("Something went wrong");
    expect(pill()).toHaveAttribute("data-error", "true");
    fireEvent.click(pill());
    await flush();
    expect(pill()).toHaveAttribute("data-state", "idle");
    expect(m.callsOf("start_pipeline")).toHaveLength(0);
    m.emit("pipeline://status", { status: "error", message: "microphone unavailable: gone" });
    await flush();
    expect(pill()).toHaveTextContent("I couldn't reach your microphone.");
  });

  it("shows Done with the word count for 2200 ms, restarted by a second result; blanks are ignored", async () => {
    const m = backend();
    render(<OverlayPill />);
    await flush();
    m.emit("pipeline://result", { text: "   \n ", raw: "" });
    await flush();
    expect(pill()).toHaveAttribute("data-state", "idle");
    m.emit("pipeline://result", { text: "hello", raw: "hello" });
    await flush(2000);
    expect(pill()).toHaveTextContent("Done1 word");
    m.emit("pipeline://result", { text: "  hello there  world ", raw: "" });
    await flush(2000);
    expect(pill()).toHaveTextContent("3 words");
    await flush(300);
    expect(pill()).toHaveAttribute("data-state", "idle");
  });

  it("a new capture replaces Done at once", async () => {
    const m = backend();
    render(<OverlayPill />);
    await flush();
    m.emit("pipeline://result", { text: "one two", raw: "" });
    await flush();
    m.emit("pipeline://status", { status: "listening", message: null });
    await flush();
    expect(pill()).toHaveAttribute("data-state", "listening");
  });

  it("shows the tail of a streamed rewrite and clears it after processing", async () => {
    const m = backend();
    render(<OverlayPill />);
    await flush();
    m.emit("pipeline://status", {
      status: "processing",
      message: "Waking up the AI brain — first time takes a few seconds.",
    });
    await flush();
    expect(pill()).toHaveTextContent("Waking up the AI brain");
    m.emit("edit-mode://chunk", { text: "The quick brown fox jumps\n\n over " });
    m.emit("edit-mode://chunk", { text: "the lazy dog" });
    await flush();
    expect(pill()).toHaveTextContent("Rewriting" + editTail("The quick brown fox jumps\n\n over the lazy dog"));
    m.emit("pipeline://status", { status: "injecting", message: null });
    m.emit("pipeline://status", { status: "processing", message: null });
    await flush();
    expect(pill()).toHaveTextContent("Transcribing");
  });

  it("hover shows the hint; the open button opens the window without starting dictation", async () => {
    const m = backend();
    render(<OverlayPill />);
    await flush();
    fireEvent.mouseEnter(pill());
    expect(pill()).toHaveTextContent(/Click or press and hold.*to dictate/);
    expect(pill().querySelector("kbd")?.textContent).toBe("⌃  ⊞");
    m.emit("settings://changed", { hotkey_display_name: "Caps Lock" });
    await flush();
    expect(pill()).toHaveTextContent("Caps Lock");
    // A tap binding is pressed once, not held.
    m.settings = {
      ...m.settings,
      Bindings: [{ ModifierKeys: 2, VirtualKey: 68, DisplayName: "Ctrl+D", Mode: "Toggle", Action: "Dictate" }],
    };
    m.emit("settings://changed", { hotkey_display_name: "Ctrl+D" });
    await flush();
    expect(pill()).toHaveTextContent(/Click or press\s*Ctrl\+D\s*to dictate/);
    expect(pill()).not.toHaveTextContent("hold");
    fireEvent.click(screen.getByRole("button", { name: "Open murmelo" }));
    await flush();
    expect(m.callsOf("open_main_window")).toHaveLength(1);
    expect(m.callsOf("start_pipeline")).toHaveLength(0);
  });

  it("Esc cancels the capture", async () => {
    const m = backend();
    render(<OverlayPill />);
    await flush();
    fireEvent.keyDown(window, { key: "Escape" });
    await flush();
    expect(m.callsOf("cancel_pipeline")).toHaveLength(1);
  });
});

describe("level meter", () => {
  it("rises by 70 % of the gap and falls by 35 %", () => {
    expect(nextMeterValue(0, { level: 1, peak: 1 })).toBeCloseTo(0.7);
    expect(nextMeterValue(1, { level: 0, peak: 0 })).toBeCloseTo(0.65);
  });
});

describe("elapsed timer", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("renders once per shown second, when that second begins", async () => {
    backend();
    const renders = vi.fn();
    render(
      <Profiler id="timer" onRender={renders}>
        <ElapsedTimer startedAt={Date.now() - 400} />
      </Profiler>,
    );
    await flush();
    expect(screen.getByText("0:00")).toBeInTheDocument();
    const atStart = renders.mock.calls.length;
    await flush(599);
    expect(screen.getByText("0:00")).toBeInTheDocument();
    await flush(2);
    expect(screen.getByText("0:01")).toBeInTheDocument();
    // In small steps, so that no step gathers several updates into one render.
    for (let i = 0; i < 36; i++) await flush(250);
    expect(screen.getByText("0:10")).toBeInTheDocument();
    expect(renders.mock.calls.length - atStart).toBe(10);
  });
});

describe("listening dot", () => {
  it.each([
    [0, false, 1, 1],
    [700, false, 0.55, 0.85],
    [1400, false, 1, 1],
    [2100, false, 0.55, 0.85],
    [700, true, 0.55, 1],
  ])("%d ms in (reduced motion %s): opacity %d, scale %d", (ms, reduced, opacity, scale) => {
    const p = signalPulse(ms, reduced);
    expect(p.opacity).toBeCloseTo(opacity);
    expect(p.scale).toBeCloseTo(scale);
  });

  it("eases each half: most of the fade is done a quarter into the cycle, and it comes back the same way", () => {
    const quarter = signalPulse(350, false);
    expect(quarter.opacity).toBeLessThan(0.7);
    expect(signalPulse(1050, false).opacity).toBeGreaterThan(0.85);
    expect(signalPulse(175, false).opacity).toBeGreaterThan(quarter.opacity);
  });

  it("pulses in the level meter's draws, with no endless animation on the page", async () => {
    vi.useFakeTimers();
    const alphas: number[] = [];
    const ctx = {
      scale() {},
      clearRect() {},
      beginPath() {},
      // The dot is the one shape 7 px wide or less that is no meter bar.
      roundRect(_x: number, _y: number, w: number) {
        if (w > 3 && w <= 7) alphas.push(ctx.globalAlpha);
      },
      rect() {},
      fill() {},
      globalAlpha: 1,
      fillStyle: "",
    };
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(ctx as never);
    const m = backend();
    m.on("get_pipeline_state", () => ({ is_recording: true }));
    render(<OverlayPill />);
    await flush();
    expect(screen.getByTestId("signal-dot")).toBeInTheDocument();
    expect(document.querySelector(".mlo-signal")).toBeNull();
    await flush(700);
    m.emit("pipeline://audio-level", { level: 0.2, peak: 0.2 });
    expect(alphas.at(-1)).toBeCloseTo(0.55, 1);
    await flush(700);
    m.emit("pipeline://audio-level", { level: 0.2, peak: 0.2 });
    expect(alphas.at(-1)).toBeCloseTo(1, 1);
    vi.useRealTimers();
    vi.restoreAllMocks();
  });
});
