import { fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { HistoryPage, inRange, wordDiff } from "../src/pages/HistoryPage";
import { ConfirmDialog } from "../src/components/ConfirmDialog";
import type { HistoryEntry } from "../src/bridge/api";
import { backend, flush } from "./helpers";

const hoursAgo = (h: number) => new Date(Date.now() - h * 3_600_000).toISOString();
const entry = (id: number, over: Partial<HistoryEntry> = {}): HistoryEntry => ({
  id,
  created_at: hoursAgo(1),
  raw_text: "text " + id,
  cleaned_text: "text " + id,
  audio_path: "/home/u/.murmelo/recordings/" + id + ".wav",
  focused_app_exe: null,
  duration_ms: 1500,
  kind: "dictation",
  ...over,
});

describe("wordDiff", () => {
  it("compares case-sensitively and removes first on ties", () => {
    expect(wordDiff("so um we ship friday", "So we ship Friday.")).toEqual([
      { kind: "removed", text: "so um" },
      { kind: "added", text: "So" },
      { kind: "same", text: "we ship" },
      { kind: "removed", text: "friday" },
      { kind: "added", text: "Friday." },
    ]);
  });
  it("gives up beyond 1,200 words a side", () => {
    expect(wordDiff("w ".repeat(1201), "w")).toBeNull();
    expect(wordDiff("w ".repeat(1200), "w")).not.toBeNull();
  });
});

describe("inRange", () => {
  it("uses rolling windows", () => {
    expect(inRange(hoursAgo(23), "today")).toBe(true);
    expect(inRange(hoursAgo(25), "today")).toBe(false);
    expect(inRange(hoursAgo(25), "week")).toBe(true);
    expect(inRange("garbage", "week")).toBe(false);
    expect(inRange("garbage", "all")).toBe(true);
  });
});

describe("history page", () => {
  it("shows the newest load when an older one answers last", async () => {
    const m = backend({ history: [entry(1, { cleaned_text: "first" })] });
    const answers: ((list: HistoryEntry[]) => void)[] = [];
    m.on("list_history", () => new Promise<HistoryEntry[]>((resolve) => answers.push(resolve)));
    render(<HistoryPage initialKind="all" />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Edits" }));
    await flush();
    expect(answers.length).toBe(2);
    answers[1]([entry(2, { kind: "edit_mode", cleaned_text: "newest edit" })]);
    await flush();
    answers[0]([entry(1, { cleaned_text: "stale dictation" })]);
    await flush();
    expect(screen.getByText("newest edit")).toBeInTheDocument();
    expect(screen.queryByText("stale dictation")).toBeNull();
  });

  it("an empty history shows no search and the empty note", async () => {
    backend();
    render(<HistoryPage initialKind="all" />);
    await flush();
    expect(screen.getByText("Nothing here yet")).toBeInTheDocument();
    expect(screen.queryByLabelText("Search transcripts")).toBeNull();
  });

  it("searches after a pause, shows No matches, and comes back without flashing", async () => {
    vi.useFakeTimers();
    try {
      const m = backend({ history: [entry(1, { cleaned_text: "hello world" })] });
      render(<HistoryPage initialKind="all" />);
      await flush(1);
      fireEvent.change(screen.getByLabelText("Search transcripts"), { target: { value: "zz" } });
      fireEvent.change(screen.getByLabelText("Search transcripts"), { target: { value: "zzz" } });
      await flush(100);
      expect(m.callsOf("list_history")).toHaveLength(1);
      await flush(100);
      expect(m.callsOf("list_history").at(-1)).toEqual({ query: "zzz", limit: 200, kind: null });
      expect(screen.getByText("No matches")).toBeInTheDocument();
      expect(screen.getByText('Nothing matches "zzz".')).toBeInTheDocument();
      fireEvent.change(screen.getByLabelText("Search transcripts"), { target: { value: "" } });
      await flush(200);
      expect(screen.getByTestId("entry-1")).not.toHaveAttribute("data-flash");
    } finally {
      vi.useRealTimers();
    }
  });

  it("flashes an entry that arrives while open", async () => {
    const m = backend({ history: [entry(1)] });
    render(<HistoryPage initialKind="all" />);
    await flush();
    m.history = [entry(2), entry(1)];
    m.emit("history://changed", null);
    await flush();
    expect(screen.getByTestId("entry-2")).toHaveAttribute("data-flash", "true");
    expect(screen.getByTestId("entry-1")).not.toHaveAttribute("data-flash");
  });

  it("starts on Edits when asked and reloads at once for Everything", async () => {
    const m = backend({
      history: [entry(1), entry(2, { kind: "edit_mode", raw_text: "before text", cleaned_text: "after text" })],
    });
    render(<HistoryPage initialKind="edit_mode" />);
    await flush();
    expect(m.callsOf("list_history")[0].kind).toBe("edit_mode");
    const card = screen.getByTestId("entry-2");
    expect(within(card).getByText("edit")).toBeInTheDocument();
    expect(within(card).getByText("after")).toBeInTheDocument();
    expect(within(card).getByRole("button", { name: "before" })).toBeInTheDocument();
    expect(within(card).queryByRole("button", { name: "Play" })).toBeNull();
    expect(within(card).queryByRole("button", { name: "Transcribe" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Everything" }));
    await flush();
    expect(m.callsOf("list_history").at(-1)!.kind).toBeNull();
    expect(screen.getByTestId("entry-1")).toBeInTheDocument();
  });

  it("shows what changed and the raw text", async () => {
    backend({ history: [entry(1, { raw_text: "so um we ship friday", cleaned_text: "So we ship Friday." })] });
    render(<HistoryPage initialKind="all" />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "what changed" }));
    expect(screen.getByTestId("diff").querySelectorAll("[data-diff=removed]")).toHaveLength(2);
    fireEvent.click(screen.getByRole("button", { name: "what you said" }));
    expect(screen.getAllByText("so um we ship friday").length).toBeGreaterThan(0);
  });

  it("empty texts: a note depending on the recording", async () => {
    backend({
      history: [
        entry(1, { raw_text: "", cleaned_text: "" }),
        entry(2, { raw_text: "", cleaned_text: "", audio_path: null }),
        entry(3, { raw_text: "", cleaned_text: "", kind: "edit_mode" }),
      ],
    });
    render(<HistoryPage initialKind="all" />);
    await flush();
    expect(within(screen.getByTestId("entry-1")).getByText(/No transcript yet/)).toBeInTheDocument();
    expect(within(screen.getByTestId("entry-2")).getByText(/I didn't catch anything/)).toBeInTheDocument();
    expect(within(screen.getByTestId("entry-3")).queryByRole("button", { name: "Play" })).toBeNull();
  });

  it("date range filters on the page and the 200 line stays", async () => {
    const m = backend({ history: [entry(1, { created_at: hoursAgo(23) }), entry(2, { created_at: hoursAgo(25) })] });
    m.on("list_history", () => [
      entry(1, { created_at: hoursAgo(23) }),
      ...Array.from({ length: 199 }, (_, i) => entry(i + 2, { created_at: hoursAgo(25) })),
    ]);
    render(<HistoryPage initialKind="all" />);
    await flush();
    fireEvent.click(screen.getByText("today"));
    expect(screen.getByTestId("entry-1")).toBeInTheDocument();
    expect(screen.queryByTestId("entry-2")).toBeNull();
    expect(screen.getByText("showing your latest 200 — search finds the rest")).toBeInTheDocument();
  });

  it("re-transcription failures show under the card", async () => {
    const m = backend({ history: [entry(1)] });
    m.on("retranscribe_history_entry", () => {
      throw "the recording file is missing from disk";
    });
    render(<HistoryPage initialKind="all" />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Transcribe" }));
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent(
      "Something went sideways: the recording file is missing from disk",
    );
  });

  it("shows the player loading from the click until its first sound, or until the recording fails", async () => {
    backend({ history: [entry(1), entry(2)] });
    const fetchMock = vi.fn(async (url: string) =>
      url.endsWith(encodeURIComponent("1.wav"))
        ? { ok: true, blob: async () => new Blob(["RIFF"]) }
        : { ok: false, blob: async () => new Blob([]) },
    );
    vi.stubGlobal("fetch", fetchMock);
    URL.createObjectURL = vi.fn(() => "blob:x");
    URL.revokeObjectURL = vi.fn();
    try {
      render(<HistoryPage initialKind="all" />);
      await flush();
      const row = within(screen.getByTestId("entry-1"));
      fireEvent.click(row.getByRole("button", { name: "Play" }));
      expect(row.getByRole("button", { name: "Loading…" })).toHaveAttribute("aria-busy", "true");
      await flush();
      expect(screen.getByTestId("player")).toHaveAttribute("src", "blob:x");
      expect(row.getByRole("button", { name: "Loading…" })).toBeInTheDocument();
      fireEvent.playing(screen.getByTestId("player"));
      expect(row.getByRole("button", { name: "Hide" })).toHaveAttribute("aria-busy", "false");

      const other = within(screen.getByTestId("entry-2"));
      fireEvent.click(other.getByRole("button", { name: "Play" }));
      await flush();
      expect(other.getByRole("button", { name: "Hide" })).toBeInTheDocument();
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("deletes after confirming, closing the player first", async () => {
    const m = backend({ history: [entry(1), entry(2, { audio_path: null })] });
    const fetchMock = vi.fn(async () => ({ ok: true, blob: async () => new Blob(["RIFF"]) }));
    vi.stubGlobal("fetch", fetchMock);
    URL.createObjectURL = vi.fn(() => "blob:x");
    URL.revokeObjectURL = vi.fn();
    try {
      render(<HistoryPage initialKind="all" />);
      await flush();
      fireEvent.click(within(screen.getByTestId("entry-1")).getByRole("button", { name: "Play" }));
      await flush();
      expect(fetchMock).toHaveBeenCalledWith(
        "asset://localhost/" + encodeURIComponent("/home/u/.murmelo/recordings/1.wav"),
      );
      await vi.waitFor(() => expect(screen.getByTestId("player")).toHaveAttribute("src", "blob:x"));
      fireEvent.click(within(screen.getByTestId("entry-1")).getByRole("button", { name: "Delete" }));
      const dialog = screen.getByRole("dialog", { name: "Delete this one?" });
      expect(dialog).toHaveTextContent("The transcript and its recording go away for good — there's no undo.");
      fireEvent.click(within(dialog).getByRole("button", { name: "Delete it" }));
      await flush();
      expect(m.callsOf("delete_history_entry")).toEqual([{ id: 1 }]);
      expect(screen.queryByTestId("player")).toBeNull();
      expect(URL.revokeObjectURL).toHaveBeenCalledWith("blob:x");
      expect(screen.queryByTestId("entry-1")).toBeNull();
      fireEvent.click(within(screen.getByTestId("entry-2")).getByRole("button", { name: "Delete" }));
      expect(screen.getByRole("dialog")).toHaveTextContent("The transcript goes away for good — there's no undo.");
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe("confirm dialog", () => {
  function Harness(props: { danger?: boolean; body?: string }) {
    const [open, setOpen] = useState(false);
    const [log, setLog] = useState<string[]>([]);
    return (
      <div>
        <button onClick={() => setOpen(true)}>open it</button>
        <span data-testid="log">{log.join(",")}</span>
        <ConfirmDialog
          open={open}
          title="Delete this snippet?"
          body={props.body}
          danger={props.danger}
          onConfirm={() => {
            setLog((l) => [...l, "confirm"]);
            setOpen(false);
          }}
          onCancel={() => {
            setLog((l) => [...l, "cancel"]);
            setOpen(false);
          }}
        />
      </div>
    );
  }

  it("focuses cancel, traps Tab, Esc cancels once, and focus returns", () => {
    render(<Harness danger />);
    const opener = screen.getByRole("button", { name: "open it" });
    opener.focus();
    fireEvent.click(opener);
    const cancel = screen.getByRole("button", { name: "Never mind" });
    const confirm = screen.getByRole("button", { name: "Yes, do it" });
    expect(cancel).toHaveFocus();
    expect(confirm).toHaveAttribute("data-mlo-btn", "danger");
    fireEvent.keyDown(window, { key: "Tab", shiftKey: true });
    expect(confirm).toHaveFocus();
    fireEvent.keyDown(window, { key: "Tab" });
    expect(cancel).toHaveFocus();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.getByTestId("log")).toHaveTextContent(/^cancel$/);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(opener).toHaveFocus();
  });

  it("the backdrop cancels, the box does not; no body, no paragraph", () => {
    render(<Harness />);
    fireEvent.click(screen.getByRole("button", { name: "open it" }));
    const dialog = screen.getByRole("dialog");
    expect(dialog.querySelector("p")).toBeNull();
    expect(within(dialog).getByRole("button", { name: "Yes, do it" })).toHaveAttribute("data-mlo-btn", "primary");
    fireEvent.click(dialog);
    expect(screen.getByTestId("log")).toHaveTextContent("");
    fireEvent.click(dialog.parentElement!);
    expect(screen.getByTestId("log")).toHaveTextContent("cancel");
  });
});
