import { fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { ActivationPage, chordKey, keyEventToChord, keyToVirtualKey } from "../src/pages/ActivationPage";
import { defaultSettings } from "../src/bridge/mock";
import type { AppSettings, HotkeyConfig } from "../src/bridge/api";
import { backend, flush } from "./helpers";

const dictate: HotkeyConfig = {
  ModifierKeys: 0x400a,
  VirtualKey: 0,
  DisplayName: "Ctrl+Win",
  Mode: "PushToTalk",
  Action: "Dictate",
};
const readSel: HotkeyConfig = {
  ModifierKeys: 0x4007,
  VirtualKey: 82,
  DisplayName: "Ctrl+Shift+Alt+R",
  Mode: "Toggle",
  Action: "ReadSelection",
};

function Harness(props: { initial: Partial<AppSettings>; out: { s: AppSettings } }) {
  const [s, setS] = useState<AppSettings>({ ...defaultSettings(), ...props.initial });
  props.out.s = s;
  return <ActivationPage settings={s} onUpdate={(p) => setS((o) => ({ ...o, ...p }))} />;
}
function renderPage(initial: Partial<AppSettings>) {
  const out = { s: {} as AppSettings };
  render(<Harness initial={initial} out={out} />);
  return out;
}
const block = (a: string) => screen.getByTestId("action-" + a);

describe("key mapping", () => {
  it.each([
    ["a", 65],
    ["Z", 90],
    ["7", 55],
    ["F1", 112],
    ["F24", 135],
    [" ", 32],
    ["?", 191],
    ['"', 222],
    ["Shift", null],
    ["AltGraph", null],
    ["CapsLock", null],
    ["!", null],
    ["F25", null],
  ])("%j → %s", (key, vk) => expect(keyToVirtualKey(key)).toBe(vk));

  it("builds chords with the no-repeat bit, compared without it", () => {
    expect(keyEventToChord({ key: " ", ctrlKey: true, shiftKey: true, altKey: false, metaKey: false })).toEqual({
      modifierKeys: 0x4006,
      virtualKey: 32,
    });
    expect(chordKey(0x400a, 0)).toBe("10:0");
    expect(chordKey(10, 0)).toBe(chordKey(0x400a, 0));
  });
});

describe("activation page", () => {
  it("captures Ctrl+Shift+Space with the back end's name and saves it as a new binding", async () => {
    const m = backend();
    m.on("test_hotkey", (a) => ({
      available: true,
      display_name: a.virtualKey === 32 ? "Ctrl+Shift+Space" : "Ctrl+Win",
      warning: null,
    }));
    const out = renderPage({ Bindings: [dictate] });
    await flush();
    fireEvent.click(within(block("Dictate")).getByRole("button", { name: "+ another way" }));
    expect(screen.getByText("Listening for your new hotkey…")).toBeInTheDocument();
    fireEvent.keyDown(window, { key: "Shift", shiftKey: true });
    await flush();
    expect(screen.getByText("Listening for your new hotkey…")).toBeInTheDocument();
    fireEvent.keyDown(window, { key: " ", ctrlKey: true, shiftKey: true });
    await flush();
    expect(m.callsOf("test_hotkey").at(-1)).toEqual({ modifierKeys: 0x4006, virtualKey: 32 });
    fireEvent.click(screen.getByRole("button", { name: "That's the one" }));
    await flush();
    expect(out.s.Bindings!.at(-1)).toEqual({
      ModifierKeys: 0x4006,
      VirtualKey: 32,
      DisplayName: "Ctrl+Shift+Space",
      Mode: "Toggle",
      Action: "Dictate",
    });
    expect(screen.queryByTestId("capture-panel")).toBeNull();
  });

  it("a letter typed while Super is held is a Win chord, though the engine leaves the meta flag unset", async () => {
    const m = backend();
    m.on("test_hotkey", () => ({ available: true, display_name: "Win+D", warning: null }));
    renderPage({ Bindings: [dictate] });
    await flush();
    fireEvent.click(within(block("Dictate")).getByRole("button", { name: "+ another way" }));
    fireEvent.keyDown(window, { key: "Super", code: "OSLeft", metaKey: false });
    fireEvent.keyDown(window, { key: "d", code: "KeyD", metaKey: false });
    await flush();
    expect(m.callsOf("test_hotkey").at(-1)).toEqual({ modifierKeys: 0x4008, virtualKey: 68 });
    // Once Super is let go, the same letter is a plain key again.
    fireEvent.keyUp(window, { key: "Super", code: "OSLeft" });
    fireEvent.keyDown(window, { key: "d", code: "KeyD", metaKey: false });
    await flush();
    expect(m.callsOf("test_hotkey").at(-1)).toEqual({ modifierKeys: 0x4000, virtualKey: 68 });
  });

  it("Shift then Alt (named Meta on X layouts) is no Win key", async () => {
    const m = backend();
    m.on("test_hotkey", () => ({ available: true, display_name: "Ctrl+Shift+Alt+R", warning: null }));
    renderPage({ Bindings: [dictate, readSel] });
    await flush();
    fireEvent.click(within(block("Dictate")).getByRole("button", { name: "+ another way" }));
    fireEvent.keyDown(window, { key: "Control", code: "ControlLeft", ctrlKey: true });
    fireEvent.keyDown(window, { key: "Shift", code: "ShiftLeft", ctrlKey: true, shiftKey: true });
    fireEvent.keyDown(window, { key: "Meta", code: "AltLeft", ctrlKey: true, shiftKey: true, metaKey: true });
    fireEvent.keyDown(window, { key: "R", code: "KeyR", ctrlKey: true, shiftKey: true, altKey: true });
    await flush();
    expect(m.callsOf("test_hotkey").at(-1)).toEqual({ modifierKeys: 0x4007, virtualKey: 82 });
    expect(screen.getByText(/Already taken by Read this to me\./)).toBeTruthy();
  });

  it("the program's hotkeys are quiet while a capture is open, and a chord another program took is shown", async () => {
    const m = backend();
    m.on("test_hotkey", (a) => ({ available: a.virtualKey !== 74, display_name: "Ctrl+Alt+J", warning: null }));
    renderPage({ Bindings: [dictate] });
    await flush();
    expect(m.callsOf("begin_hotkey_capture")).toHaveLength(0);
    fireEvent.click(within(block("Dictate")).getByRole("button", { name: "+ another way" }));
    await flush();
    expect(m.callsOf("begin_hotkey_capture")).toHaveLength(1);
    const tested = () => m.callsOf("test_hotkey").length;
    const before = tested();
    // A key the page cannot take is no chord.
    m.emit("hotkeys://chord-taken", { modifier_keys: 0x4002, virtual_key: 44 });
    await flush();
    expect(tested()).toBe(before);
    m.emit("hotkeys://chord-taken", { modifier_keys: 0x4003, virtual_key: 74 });
    await flush();
    expect(m.callsOf("test_hotkey").at(-1)).toEqual({ modifierKeys: 0x4003, virtualKey: 74 });
    expect(screen.getByText("Your desktop already uses that one — try another?")).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    await flush();
    expect(m.callsOf("end_hotkey_capture")).toHaveLength(1);
    // With no capture open, the back end's word changes nothing.
    m.emit("hotkeys://chord-taken", { modifier_keys: 0x4003, virtual_key: 74 });
    await flush();
    expect(tested()).toBe(before + 1);
  });

  it("Esc ends a capture with nothing changed; changing a binding to its own chord is no conflict", async () => {
    const m = backend();
    m.on("test_hotkey", () => ({ available: true, display_name: "Ctrl+Shift+Alt+R", warning: null }));
    const out = renderPage({ Bindings: [dictate, readSel] });
    await flush();
    fireEvent.click(within(block("ReadSelection")).getByRole("button", { name: "Change" }));
    fireEvent.click(screen.getByRole("button", { name: "Ctrl+Shift+Alt+R (tap)" }));
    await flush();
    expect(screen.queryByText(/Already taken/)).toBeNull();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByTestId("capture-panel")).toBeNull();
    expect(out.s.Bindings).toEqual([dictate, readSel]);
  });

  it("conflict with another binding: Replace it removes that binding", async () => {
    const m = backend();
    const other: HotkeyConfig = {
      ModifierKeys: 10,
      VirtualKey: 0,
      DisplayName: "Ctrl + Win",
      Mode: "PushToTalk",
      Action: "EditMode",
    };
    m.on("test_hotkey", () => ({ available: true, display_name: "Ctrl+Win", warning: null }));
    const out = renderPage({ Bindings: [other, readSel] });
    await flush();
    fireEvent.click(within(block("Dictate")).getByRole("button", { name: "+ Teach me" }));
    fireEvent.click(screen.getByRole("button", { name: "Ctrl+Win (hold)" }));
    await flush();
    expect(
      screen.getByText("Already taken by Edit what I've written. Replace it or pick another combo."),
    ).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "That's the one" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Replace it" }));
    expect(out.s.Bindings).toEqual([readSel, { ...dictate }]);
    await flush();
  });

  it("unavailable chords cannot be saved; typing keys for edits get a caution", async () => {
    const m = backend();
    m.on("test_hotkey", (a) => ({ available: a.virtualKey !== 69, display_name: "Alt+E", warning: null }));
    renderPage({ Bindings: [] });
    await flush();
    fireEvent.click(within(block("EditMode")).getByRole("button", { name: "+ Teach me" }));
    fireEvent.keyDown(window, { key: "e", altKey: true });
    await flush();
    expect(screen.getByText("Your desktop already uses that one — try another?")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "That's the one" })).toBeDisabled();
    expect(screen.getByText(/^Careful — E is a typing key\./)).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Alt + Win (hold)" }));
    await flush();
    expect(screen.queryByText(/Careful/)).toBeNull();
  });

  it("shows warnings of saved bindings, removes with undo, and the switches write their keys", async () => {
    const m = backend();
    const rightAlt: HotkeyConfig = {
      ModifierKeys: 0,
      VirtualKey: 165,
      DisplayName: "Right Alt",
      Mode: "PushToTalk",
      Action: "Dictate",
    };
    m.on("test_hotkey", (a) =>
      a.virtualKey === 165
        ? {
            available: false,
            display_name: "Right Alt",
            warning: "That key does too much on its own — pick a combo instead.",
          }
        : { available: true, display_name: "", warning: null },
    );
    const out = renderPage({ Bindings: [rightAlt, readSel], CueSounds: false });
    await flush();
    expect(screen.getByText("That key does too much on its own — pick a combo instead.")).toBeInTheDocument();
    expect(within(block("EditMode")).getByText("you haven't taught me one yet")).toBeInTheDocument();
    fireEvent.click(within(block("Dictate")).getByRole("button", { name: "tap" }));
    expect(out.s.Bindings![0].Mode).toBe("Toggle");
    fireEvent.click(within(block("Dictate")).getByRole("button", { name: "Forget this hotkey" }));
    fireEvent.click(within(block("ReadSelection")).getByRole("button", { name: "Forget this hotkey" }));
    expect(out.s.Bindings).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Bring it back?" }));
    expect(out.s.Bindings).toEqual([readSel]);
    fireEvent.click(screen.getByRole("switch", { name: "Beep when I start and stop" }));
    expect(out.s.CueSounds).toBe(true);
    expect(
      screen.getByText('Spoken edits like "scratch that" and "new line", plus spoken punctuation.'),
    ).toBeInTheDocument();
    await flush();
  });

  it("a failed test during capture shows the shaped error", async () => {
    const m = backend();
    renderPage({ Bindings: [] });
    await flush();
    m.on("test_hotkey", () => {
      throw "invalid args `virtualKey` for command `test_hotkey`: bad";
    });
    fireEvent.click(within(block("StopSpeaking")).getByRole("button", { name: "+ Teach me" }));
    fireEvent.keyDown(window, { key: "s", ctrlKey: true });
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("Something went sideways: invalid args");
    expect(screen.getByText("Listening for your new hotkey…")).toBeInTheDocument();
  });
});
