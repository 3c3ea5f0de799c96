import { fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { DictionaryPage } from "../src/pages/DictionaryPage";
import { SnippetsPage } from "../src/pages/SnippetsPage";
import { useStableKeys } from "../src/components/useStableKeys";
import type { DictionaryEntry, Snippet } from "../src/bridge/api";
import { backend, flush } from "./helpers";

function Dict(props: { initial: DictionaryEntry[]; seen: DictionaryEntry[][] }) {
  const [list, setList] = useState(props.initial);
  return (
    <DictionaryPage
      entries={list}
      onChange={(l) => {
        props.seen.push(l);
        setList(l);
      }}
    />
  );
}

function Snips(props: { initial: Snippet[]; seen: Snippet[][] }) {
  const [list, setList] = useState(props.initial);
  return (
    <SnippetsPage
      snippets={list}
      onChange={(l) => {
        props.seen.push(l);
        setList(l);
      }}
    />
  );
}

const e = (Pattern: string): DictionaryEntry => ({ Pattern, Replacement: Pattern.toUpperCase(), WordBoundary: true });
const patterns = () => screen.queryAllByLabelText("Pattern").map((i) => (i as HTMLInputElement).value);

describe("useStableKeys", () => {
  it("keeps keys across an insert at the front", () => {
    let api: ReturnType<typeof useStableKeys> | null = null;
    function Probe(p: { n: number }) {
      api = useStableKeys(p.n);
      return null;
    }
    const { rerender } = render(<Probe n={2} />);
    expect([api!.keyAt(0), api!.keyAt(1)]).toEqual([1, 2]);
    api!.insertAt(0);
    rerender(<Probe n={3} />);
    expect([api!.keyAt(0), api!.keyAt(1), api!.keyAt(2)]).toEqual([3, 1, 2]);
    api!.swap(0, 2);
    expect(api!.keyAt(0)).toBe(2);
    expect(api!.keyAt(7)).toBe(7);
  });
});

describe("dictionary page", () => {
  it("adds trimmed patterns with the replacement as typed; blank patterns do nothing", () => {
    const seen: DictionaryEntry[][] = [];
    render(<Dict initial={[]} seen={seen} />);
    expect(screen.getByText("From you · 0 terms")).toBeInTheDocument();
    expect(screen.getByText("Nothing here yet")).toBeInTheDocument();
    fireEvent.change(screen.getByLabelText("Word as I hear it"), { target: { value: "   " } });
    fireEvent.change(screen.getByLabelText("Correct spelling"), { target: { value: "x" } });
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    expect(seen).toHaveLength(0);
    expect(screen.getByLabelText("Correct spelling")).toHaveValue("x");
    fireEvent.change(screen.getByLabelText("Word as I hear it"), { target: { value: "  new yen " } });
    fireEvent.change(screen.getByLabelText("Correct spelling"), { target: { value: " Nguyen " } });
    fireEvent.click(screen.getByRole("switch", { name: "Whole word" }));
    fireEvent.keyDown(screen.getByLabelText("Word as I hear it"), { key: "Enter" });
    expect(seen).toHaveLength(0);
    fireEvent.keyDown(screen.getByLabelText("Correct spelling"), { key: "Enter" });
    expect(seen[0]).toEqual([{ Pattern: "new yen", Replacement: " Nguyen ", WordBoundary: false }]);
    expect(screen.getByLabelText("Word as I hear it")).toHaveValue("");
    expect(screen.getByRole("switch", { name: "Whole word" })).toHaveAttribute("aria-checked", "false");
    expect(screen.getByText("From you · 1 term")).toBeInTheDocument();
  });

  it("edits rows in place and flips whole word", () => {
    const seen: DictionaryEntry[][] = [];
    render(<Dict initial={[e("a")]} seen={seen} />);
    fireEvent.change(screen.getByLabelText("Pattern"), { target: { value: "" } });
    fireEvent.click(screen.getByRole("button", { name: "whole word" }));
    expect(seen.at(-1)).toEqual([{ Pattern: "", Replacement: "A", WordBoundary: false }]);
    expect(screen.getByRole("button", { name: "partial" })).toBeInTheDocument();
  });

  it("only the last removal comes back, at its place or at the end, for 5 seconds", async () => {
    vi.useFakeTimers();
    try {
      const seen: DictionaryEntry[][] = [];
      render(<Dict initial={[e("a"), e("b"), e("c")]} seen={seen} />);
      const rows = () => screen.getAllByRole("button", { name: "Remove entry" });
      fireEvent.click(rows()[0]);
      fireEvent.click(rows()[1]);
      expect(patterns()).toEqual(["b"]);
      fireEvent.click(screen.getByRole("button", { name: "Bring it back?" }));
      expect(patterns()).toEqual(["b", "c"]);
      expect(screen.queryByRole("button", { name: "Bring it back?" })).toBeNull();
      fireEvent.click(rows()[1]);
      fireEvent.click(rows()[0]);
      expect(patterns()).toEqual([]);
      fireEvent.click(screen.getByRole("button", { name: "Bring it back?" }));
      expect(patterns()).toEqual(["b"]);
      fireEvent.click(rows()[0]);
      await flush(5001);
      expect(screen.queryByRole("button", { name: "Bring it back?" })).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("snippets page", () => {
  it("adds, edits and tries snippets", async () => {
    const m = backend();
    const seen: Snippet[][] = [];
    render(<Snips initial={[]} seen={seen} />);
    expect(screen.getByText("No snippets yet")).toBeInTheDocument();
    fireEvent.change(screen.getByLabelText("New snippet trigger"), { target: { value: "  /intro " } });
    fireEvent.change(screen.getByLabelText("What the new snippet expands to"), { target: { value: "Hi,\nI'm Ana " } });
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    expect(seen[0]).toEqual([{ Trigger: "/intro", Expansion: "Hi,\nI'm Ana " }]);
    fireEvent.click(screen.getByRole("button", { name: "Try it" }));
    await flush();
    expect(m.callsOf("paste_text")).toEqual([{ text: "Hi,\nI'm Ana " }]);
    fireEvent.click(screen.getByRole("button", { name: "Edit" }));
    fireEvent.change(screen.getByLabelText("Snippet trigger"), { target: { value: " /bio" } });
    fireEvent.click(screen.getByRole("button", { name: "Done" }));
    expect(seen.at(-1)).toEqual([{ Trigger: " /bio", Expansion: "Hi,\nI'm Ana " }]);
  });

  it("asks before deleting a snippet over 120 characters only", () => {
    const seen: Snippet[][] = [];
    render(
      <Snips
        initial={[
          { Trigger: "/long", Expansion: "x".repeat(121) },
          { Trigger: "/edge", Expansion: "y".repeat(120) },
        ]}
        seen={seen}
      />,
    );
    fireEvent.click(screen.getAllByRole("button", { name: "Edit" })[1]);
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(seen.at(-1)!.map((s) => s.Trigger)).toEqual(["/long"]);
    fireEvent.click(screen.getByRole("button", { name: "Edit" }));
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    const dialog = screen.getByRole("dialog", { name: "Delete this snippet?" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Never mind" }));
    expect(seen.at(-1)!).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Delete it" }));
    expect(seen.at(-1)!).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Bring it back?" }));
    expect(seen.at(-1)!.map((s) => s.Trigger)).toEqual(["/long"]);
  });
});
