import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { HistoryPage, inRange, wordDiff } from "../src/pages/HistoryPage";
import { ConfirmDialog } from "../src/components/ConfirmDialog";
import { decodeWav } from "../src/pages/recordingPlayer";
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

/** A 16-bit mono WAV file of `samples` at `rate`. */
function wav16(samples: number[], rate: number) {
  const v = new DataView(new ArrayBuffer(44 + samples.length * 2));
  const tag = (at: number, t: string) => [...t].forEach((c, i) => v.setUint8(at + i, c.charCodeAt(0)));
  tag(0, "RIFF");
  v.setUint32(4, 36 + samples.length * 2, true);
  tag(8, "WAVEfmt ");
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true);
  v.setUint16(22, 1, true);
  v.setUint32(24, rate, true);
  v.setUint32(28, rate * 2, true);
  v.setUint16(32, 2, true);
  v.setUint16(34, 16, true);
  tag(36, "data");
  v.setUint32(40, samples.length * 2, true);
  samples.forEach((x, i) => v.setInt16(44 + i * 2, Math.round(x * 32768), true));
  return v.buffer;
}

type FakeBuffer = { length: number; sampleRate: number; duration: number; data: Float32Array[] };
class FakeSource {
  buffer: FakeBuffer | null = null;
  onended: (() => void) | null = null;
  startedAt: number | null = null;
  stopped = false;
  connect() {}
  disconnect() {}
  start(_when: number, offset: number) {
    this.startedAt = offset;
  }
  stop() {
    this.stopped = true;
  }
}
/** The page's sound output, as far as the player uses it; one per test file, as the page keeps one. */
class FakeOutput {
  static made: FakeOutput | null = null;
  state = "running";
  currentTime = 0;
  destination = {};
  sources: FakeSource[] = [];
  constructor() {
    // The page's first use and the tests share one.
    if (FakeOutput.made) return FakeOutput.made;
    FakeOutput.made = this;
  }
  suspend = vi.fn(async () => void (this.state = "suspended"));
  resume = vi.fn(async () => void (this.state = "running"));
  createBufferSource() {
    const s = new FakeSource();
    this.sources.push(s);
    return s;
  }
  createBuffer(channels: number, length: number, sampleRate: number): FakeBuffer & object {
    const data: Float32Array[] = Array.from({ length: channels }, () => new Float32Array(length));
    return {
      length,
      sampleRate,
      duration: length / sampleRate,
      data,
      copyToChannel: (c: Float32Array, i: number) => data[i].set(c),
    } as FakeBuffer;
  }
  decodeAudioData = vi.fn(async () => Promise.reject(new Error("unknown format")));
}
/** Puts the fake output in place (made on the page's first use) and gives it, its sources cleared. */
function installOutput() {
  vi.stubGlobal("AudioContext", FakeOutput);
  const out = new FakeOutput();
  out.sources = [];
  out.state = "running";
  return out;
}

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
    const out = installOutput();
    const fetchMock = vi.fn(async (url: string) =>
      url.endsWith(encodeURIComponent("1.wav"))
        ? { ok: true, arrayBuffer: async () => wav16([0, 0.5, -0.5, 0.25], 4) }
        : { ok: false, arrayBuffer: async () => new ArrayBuffer(0) },
    );
    vi.stubGlobal("fetch", fetchMock);
    try {
      render(<HistoryPage initialKind="all" />);
      await flush();
      // The output is made when the page opens and rests until a Play.
      expect(out.state).toBe("suspended");
      let resumed = () => {};
      out.resume.mockImplementationOnce(() => new Promise<undefined>((r) => (resumed = () => r(undefined))));
      const row = within(screen.getByTestId("entry-1"));
      fireEvent.click(row.getByRole("button", { name: "Play" }));
      expect(row.getByRole("button", { name: "Loading…" })).toHaveAttribute("aria-busy", "true");
      await flush();
      // Fetched and decoded, waiting for the output to wake.
      expect(row.getByRole("button", { name: "Loading…" })).toBeInTheDocument();
      expect(out.sources[0].startedAt).toBeNull();
      await act(async () => resumed());
      expect(row.getByRole("button", { name: "Hide" })).toHaveAttribute("aria-busy", "false");
      expect(out.sources[0].startedAt).toBe(0);
      expect(out.sources[0].buffer).toMatchObject({ length: 4, sampleRate: 4, duration: 1 });
      expect(Array.from(out.sources[0].buffer!.data[0])).toEqual([0, 0.5, -0.5, 0.25]);
      expect(screen.getByTestId("player")).toHaveTextContent("0:00 / 0:01");

      const other = within(screen.getByTestId("entry-2"));
      fireEvent.click(other.getByRole("button", { name: "Play" }));
      await flush();
      expect(out.sources[0].stopped).toBe(true);
      expect(other.getByRole("button", { name: "Hide" })).toHaveAttribute("aria-busy", "false");
      expect(screen.getByTestId("player")).toHaveTextContent("This recording can't be played.");
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("closes the player at the recording's end, and pauses, resumes and seeks within it", async () => {
    backend({ history: [entry(1)] });
    const out = installOutput();
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => ({ ok: true, arrayBuffer: async () => wav16(new Array(40).fill(0.1), 10) })),
    );
    try {
      render(<HistoryPage initialKind="all" />);
      await flush();
      const row = within(screen.getByTestId("entry-1"));
      fireEvent.click(row.getByRole("button", { name: "Play" }));
      await flush();
      expect(out.state).toBe("running");
      out.currentTime += 1.5;
      fireEvent.click(screen.getByRole("button", { name: "Pause" }));
      expect(out.sources[0].stopped).toBe(true);
      expect(out.state).toBe("suspended");
      fireEvent.click(screen.getByRole("button", { name: "Resume" }));
      await flush();
      expect(out.sources[1].startedAt).toBeCloseTo(1.5);
      fireEvent.change(screen.getByRole("slider", { name: "Position" }), { target: { value: "3" } });
      await flush();
      expect(out.sources[1].stopped).toBe(true);
      expect(out.sources[2].startedAt).toBe(3);
      // The pause's stopped source ending late does not end the new one.
      out.sources[0].onended?.();
      expect(screen.getByTestId("player")).toBeInTheDocument();
      act(() => out.sources[2].onended?.());
      expect(screen.queryByTestId("player")).toBeNull();
      expect(row.getByRole("button", { name: "Play" })).toBeInTheDocument();
      expect(out.state).toBe("suspended");
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("deletes after confirming, closing the player first", async () => {
    const m = backend({ history: [entry(1), entry(2, { audio_path: null })] });
    const out = installOutput();
    const fetchMock = vi.fn(async () => ({ ok: true, arrayBuffer: async () => wav16([0.1, 0.2], 2) }));
    vi.stubGlobal("fetch", fetchMock);
    try {
      render(<HistoryPage initialKind="all" />);
      await flush();
      fireEvent.click(within(screen.getByTestId("entry-1")).getByRole("button", { name: "Play" }));
      await flush();
      expect(fetchMock).toHaveBeenCalledWith(
        "asset://localhost/" + encodeURIComponent("/home/u/.murmelo/recordings/1.wav"),
      );
      expect(out.sources[0].startedAt).toBe(0);
      fireEvent.click(within(screen.getByTestId("entry-1")).getByRole("button", { name: "Delete" }));
      const dialog = screen.getByRole("dialog", { name: "Delete this one?" });
      expect(dialog).toHaveTextContent("The transcript and its recording go away for good — there's no undo.");
      fireEvent.click(within(dialog).getByRole("button", { name: "Delete it" }));
      await flush();
      expect(m.callsOf("delete_history_entry")).toEqual([{ id: 1 }]);
      expect(screen.queryByTestId("player")).toBeNull();
      expect(out.sources[0].stopped).toBe(true);
      expect(out.state).toBe("suspended");
      expect(screen.queryByTestId("entry-1")).toBeNull();
      fireEvent.click(within(screen.getByTestId("entry-2")).getByRole("button", { name: "Delete" }));
      expect(screen.getByRole("dialog")).toHaveTextContent("The transcript goes away for good — there's no undo.");
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe("decodeWav", () => {
  // A WAV file from its format fields and data bytes; `dataSize` overrides the data chunk's length field.
  function wav(
    fmt: { format: number; channels: number; rate: number; bits: number },
    data: number[],
    dataSize?: number,
    extra: number[] = [],
  ) {
    const fmtBody = fmt.format === 0xfffe ? 40 : 16;
    const bytes = new Uint8Array(12 + extra.length + 8 + fmtBody + 8 + data.length);
    const v = new DataView(bytes.buffer);
    const tag = (at: number, t: string) => [...t].forEach((c, i) => v.setUint8(at + i, c.charCodeAt(0)));
    tag(0, "RIFF");
    v.setUint32(4, bytes.length - 8, true);
    tag(8, "WAVE");
    bytes.set(extra, 12);
    let at = 12 + extra.length;
    tag(at, "fmt ");
    v.setUint32(at + 4, fmtBody, true);
    v.setUint16(at + 8, fmt.format, true);
    v.setUint16(at + 10, fmt.channels, true);
    v.setUint32(at + 12, fmt.rate, true);
    v.setUint16(at + 22, fmt.bits, true);
    if (fmt.format === 0xfffe) v.setUint16(at + 32, fmt.bits === 32 ? 3 : 1, true);
    at += 8 + fmtBody;
    tag(at, "data");
    v.setUint32(at + 4, dataSize ?? data.length, true);
    bytes.set(data, at + 8);
    return bytes.buffer;
  }
  const pcm = (bits: number, channels = 1, format = 1) => ({ format, channels, rate: 8000, bits });
  const f32 = (...xs: number[]) => [...new Uint8Array(new Float32Array(xs).buffer)];
  // An odd-sized chunk before the format, padded to an even length.
  const oddChunk = [..."LIST"].map((c) => c.charCodeAt(0)).concat([3, 0, 0, 0, 1, 2, 3, 0]);

  it.each([
    ["16-bit mono", wav(pcm(16), [0, 0x40, 0, 0xc0]), [[0.5, -0.5]]],
    [
      "8-bit stereo",
      wav(pcm(8, 2), [128, 0, 192, 255]),
      [
        [0, 0.5],
        [-1, 127 / 128],
      ],
    ],
    ["24-bit", wav(pcm(24), [0, 0, 0x40, 0, 0, 0x80]), [[0.5, -1]]],
    ["32-bit", wav(pcm(32), [0, 0, 0, 0x40]), [[0.5]]],
    ["32-bit float", wav(pcm(32, 1, 3), f32(0.25, -1)), [[0.25, -1]]],
    ["extensible 16-bit", wav(pcm(16, 1, 0xfffe), [0, 0x40]), [[0.5]]],
    ["a chunk of odd size first", wav(pcm(16), [0, 0x40], undefined, oddChunk), [[0.5]]],
    ["data length 0 (still being written): to the end", wav(pcm(16), [0, 0x40, 0, 0xc0], 0), [[0.5, -0.5]]],
    ["data length past the end: whole frames to the end", wav(pcm(16), [0, 0x40, 0, 0xc0, 7], 1000), [[0.5, -0.5]]],
  ])("reads %s", (_name, bytes, channels) => {
    const got = decodeWav(bytes);
    expect(got?.rate).toBe(8000);
    expect(got?.channels.map((c) => Array.from(c))).toEqual(channels);
  });

  it.each([
    ["no RIFF header", new TextEncoder().encode("ID3 this is not a wave file").buffer],
    ["a compressed format", wav({ format: 0x55, channels: 1, rate: 8000, bits: 16 }, [1, 2])],
    ["12-bit samples", wav(pcm(12), [1, 2])],
    [
      "data before its format",
      (() => {
        const b = new Uint8Array(wav(pcm(16), []));
        return b.slice(0, 12).buffer;
      })(),
    ],
    ["too short", new ArrayBuffer(4)],
  ])("refuses %s", (_name, bytes) => {
    expect(decodeWav(bytes as ArrayBuffer)).toBeNull();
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
