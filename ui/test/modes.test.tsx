import { fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { PerAppModesPage, promptPresets } from "../src/pages/PerAppModesPage";
import type { PerAppMode } from "../src/bridge/api";
import { backend, flush } from "./helpers";

const mode = (Name: string, ExePattern = "", ClassPattern = "", over: Partial<PerAppMode> = {}): PerAppMode => ({
  Name,
  App: { ExePattern, ClassPattern },
  SystemPrompt: "",
  FormatHint: "Default",
  Enabled: true,
  CaptureSelection: false,
  ...over,
});

function Harness(props: { initial: PerAppMode[]; out: { list: PerAppMode[]; changes: number } }) {
  const [list, setList] = useState(props.initial);
  props.out.list = list;
  return (
    <PerAppModesPage
      modes={list}
      onChange={(l) => {
        props.out.changes++;
        setList(l);
      }}
    />
  );
}

function renderModes(initial: PerAppMode[]) {
  const out = { list: initial, changes: 0 };
  render(<Harness initial={initial} out={out} />);
  return out;
}

const click = (name: string | RegExp) => fireEvent.click(screen.getByRole("button", { name }));

describe("per-app modes page", () => {
  it("shows the back end's shadow warnings, naming unnamed modes by position", async () => {
    const m = backend();
    m.on("per_app_mode_shadows", () => [[], [0], [0, 1]]);
    renderModes([mode(""), mode("Code", "code"), mode("Later", "Code.exe")]);
    await flush();
    const warnings = screen.getAllByTestId("shadow-warning");
    expect(warnings[0]).toHaveTextContent(
      "↑ This never runs — rule 1 is above it and already matches the same apps. Move this one up to use it.",
    );
    expect(warnings[1]).toHaveTextContent("rule 1, Code are above it and already match the same apps.");
  });

  it("asks again when an edit lands in the back end, and a failed answer hides the warnings", async () => {
    const m = backend();
    let answer: () => number[][] = () => [[], [0]];
    m.on("per_app_mode_shadows", () => answer());
    renderModes([mode("A"), mode("B")]);
    await flush();
    expect(screen.getAllByTestId("shadow-warning")).toHaveLength(1);
    answer = () => [[], []];
    m.emit("settings://changed", { hotkey_display_name: "" });
    await flush();
    expect(screen.queryByTestId("shadow-warning")).toBeNull();
    answer = () => [[], [0]];
    m.emit("settings://changed", { hotkey_display_name: "" });
    await flush();
    expect(screen.getAllByTestId("shadow-warning")).toHaveLength(1);
    answer = () => {
      throw new Error("no state");
    };
    m.emit("settings://changed", { hotkey_display_name: "" });
    await flush();
    expect(screen.queryByTestId("shadow-warning")).toBeNull();
  });

  it("never warns on a disabled mode, whatever the answer", async () => {
    const m = backend();
    m.on("per_app_mode_shadows", () => [[], [0]]);
    renderModes([mode("A"), mode("B", "", "", { Enabled: false })]);
    await flush();
    expect(screen.queryByTestId("shadow-warning")).toBeNull();
  });

  it("makes a mode for the focused app and opens its editor", async () => {
    const m = backend();
    m.on("detect_focused_app", () => ({ exe_name: "Slack.EXE", class_name: "Chrome_WidgetWin_1", title: "x" }));
    const out = renderModes([]);
    await flush();
    expect(screen.getByText("No modes yet")).toBeInTheDocument();
    click("+ Make a mode for this app");
    expect(out.list).toEqual([mode("Slack mode", "Slack.EXE", "Chrome_WidgetWin_1")]);
    expect(screen.getByLabelText("Match program file name")).toHaveValue("Slack.EXE");
    click("Done");
    expect(screen.queryByLabelText("Match program file name")).toBeNull();
  });

  it("presets apply only when the prompt differs; moving keeps the editor with its mode", async () => {
    backend();
    const notes = promptPresets[2].prompt;
    const out = renderModes([mode("One", "", "", { SystemPrompt: "  " + notes + " " }), mode("Two")]);
    await flush();
    fireEvent.click(screen.getAllByRole("button", { name: "Edit" })[0]);
    expect(screen.getByRole("button", { name: "Tidy notes" })).toHaveAttribute("aria-pressed", "true");
    const before = out.changes;
    click("Tidy notes");
    expect(out.changes).toBe(before);
    click("Exactly my words");
    expect(out.list[0].SystemPrompt).toBe("");
    click("Casual chat");
    expect(out.list[0].SystemPrompt).toBe(promptPresets[1].prompt);
    click("Formal");
    expect(out.list[0].FormatHint).toBe("Formal");
    fireEvent.click(screen.getAllByRole("button", { name: "Move down" })[0]);
    expect(out.list.map((x) => x.Name)).toEqual(["Two", "One"]);
    const cards = screen.getAllByTestId("mode-card");
    expect(within(cards[1]).getByLabelText("Match program file name")).toBeInTheDocument();
    expect(screen.getAllByRole("button", { name: "Move up" })[0]).toBeDisabled();
  });

  it("asks before removing a long prompt, removes short ones at once, and brings one back", async () => {
    backend();
    const out = renderModes([
      mode("Long", "", "", { SystemPrompt: "p".repeat(90) }),
      mode("Short", "", "", { SystemPrompt: "p".repeat(80) }),
    ]);
    await flush();
    fireEvent.click(screen.getAllByRole("button", { name: "Remove" })[1]);
    expect(out.list.map((x) => x.Name)).toEqual(["Long"]);
    click("Remove");
    const dialog = screen.getByRole("dialog", { name: "Delete this mode?" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Delete it" }));
    expect(out.list).toEqual([]);
    click("Bring it back?");
    expect(out.list.map((x) => x.Name)).toEqual(["Long"]);
  });

  it("the open editor stays with its mode when a mode above it goes and comes back", async () => {
    backend();
    renderModes([mode("One"), mode("Two")]);
    await flush();
    fireEvent.click(screen.getAllByRole("button", { name: "Edit" })[1]);
    const editorOf = () =>
      screen
        .getAllByTestId("mode-card")
        .map((c) => (within(c).queryByLabelText("Match program file name") ? c : null))
        .map((c) => (c ? (within(c).getByLabelText("Mode name") as HTMLInputElement).value : null))
        .filter(Boolean);
    expect(editorOf()).toEqual(["Two"]);
    fireEvent.click(screen.getAllByRole("button", { name: "Remove" })[0]);
    expect(editorOf()).toEqual(["Two"]);
    click("Bring it back?");
    expect(editorOf()).toEqual(["Two"]);
    fireEvent.click(screen.getAllByRole("button", { name: "Remove" })[1]);
    expect(editorOf()).toEqual([]);
  });

  it("field edits are stored as typed", async () => {
    backend();
    const out = renderModes([mode("M")]);
    await flush();
    fireEvent.change(screen.getByLabelText("Mode name"), { target: { value: " Mail " } });
    fireEvent.click(screen.getByRole("switch", { name: /^Enable\s+Mail$/ }));
    expect(out.list[0]).toMatchObject({ Name: " Mail ", Enabled: false });
    click("Edit");
    fireEvent.change(screen.getByLabelText("Match window class"), { target: { value: " x " } });
    fireEvent.click(screen.getByRole("switch", { name: "Use my selection as context" }));
    expect(out.list[0].App).toEqual({ ExePattern: "", ClassPattern: " x " });
    expect(out.list[0].CaptureSelection).toBe(true);
  });
});
