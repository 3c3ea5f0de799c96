import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { AppRoot } from "../src/shell/AppRoot";
import { SaveErrorToast } from "../src/shell/Toasts";
import { defaultSettings } from "../src/bridge/mock";
import type { HistoryEntry } from "../src/bridge/api";
import { backend, flush } from "./helpers";

const entry = (id: number): HistoryEntry => ({
  id,
  created_at: "2026-01-01T10:00:00Z",
  raw_text: "raw " + id,
  cleaned_text: "clean " + id,
  audio_path: null,
  focused_app_exe: null,
  duration_ms: 1000,
  kind: "dictation",
});

function renderMain() {
  window.location.hash = "#/";
  return render(<AppRoot />);
}

describe("main window", () => {
  it("shows the shell with version and history badge", async () => {
    backend({ history: Array.from({ length: 250 }, (_, i) => entry(i + 1)) });
    renderMain();
    await flush();
    expect(screen.getByText("v0.4.1")).toBeInTheDocument();
    expect(screen.getByTestId("badge-history")).toHaveTextContent("200+");
    expect(screen.queryByTestId("badge-dictionary")).toBeNull();
  });

  it("counts history again on history://changed and hides a zero badge", async () => {
    const m = backend();
    renderMain();
    await flush();
    expect(screen.queryByTestId("badge-history")).toBeNull();
    m.history = [entry(1), entry(2)];
    m.emit("history://changed", null);
    await flush();
    expect(screen.getByTestId("badge-history")).toHaveTextContent("2");
  });

  it("a hidden window counts history once when it shows again, not on every change", async () => {
    const m = backend();
    renderMain();
    await flush();
    const asked = () => m.callsOf("list_history").length;
    const before = asked();
    m.emit("shell://window-visibility", { visible: false });
    await flush();
    for (let i = 1; i <= 5; i++) {
      m.history = Array.from({ length: i }, (_, k) => entry(k + 1));
      m.emit("history://changed", null);
      await flush();
    }
    expect(asked()).toBe(before);
    m.emit("shell://window-visibility", { visible: true });
    await flush();
    expect(asked()).toBe(before + 1);
    expect(screen.getByTestId("badge-history")).toHaveTextContent("5");
  });

  it("a failed settings load shows the boot-failure view", async () => {
    const m = backend();
    m.on("get_settings", () => {
      throw "microphone unavailable: busy";
    });
    renderMain();
    await flush();
    expect(screen.getByText("I couldn't wake up properly.")).toBeInTheDocument();
    expect(screen.getByText(/I couldn't reach your microphone/)).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Open log folder" }));
    await flush();
    expect(m.callsOf("reveal_logs_dir")).toHaveLength(1);
  });

  it("boot://failed replaces the shell", async () => {
    const m = backend();
    renderMain();
    await flush();
    expect(screen.getByText("Ready")).toBeInTheDocument();
    m.emit("boot://failed", { message: "Could not open the history database" });
    await flush();
    expect(screen.queryByText("Ready")).toBeNull();
    expect(screen.getByText("Could not open the history database")).toBeInTheDocument();
  });

  it("the listening state says the speech model loads until it has loaded; a pause says more", async () => {
    const m = backend();
    m.on("get_speech_model_state", () => ({ loading: true, model: "parakeet-tdt" }));
    renderMain();
    await flush();
    expect(screen.getByTestId("listening-state")).toHaveTextContent("Loading speech model…");
    m.emit("pipeline://paused", { paused: true });
    await flush();
    expect(screen.getByTestId("listening-state")).toHaveTextContent("Paused — click to resume");
    m.emit("pipeline://paused", { paused: false });
    m.emit("asr://model-loading", { loading: false, model: "parakeet-tdt" });
    await flush();
    expect(screen.getByTestId("listening-state")).toHaveTextContent("Ready");
  });

  it("the pause switch flips at once and follows the back end", async () => {
    const m = backend();
    renderMain();
    await flush();
    fireEvent.click(screen.getByTitle("Pause listening"));
    expect(screen.getByText("Paused — click to resume")).toBeInTheDocument();
    await flush();
    expect(m.callsOf("set_paused")).toEqual([{ paused: true }]);
    m.emit("pipeline://paused", { paused: false });
    await flush();
    expect(screen.getByText("Ready")).toBeInTheDocument();
  });

  it("the error toast follows error statuses", async () => {
    const m = backend();
    renderMain();
    await flush();
    m.emit("pipeline://status", { status: "error", message: "Highlight some text first, then hold the Edit hotkey." });
    await flush();
    const toast = screen.getByRole("alert");
    expect(within(toast).getByText("That didn't work")).toBeInTheDocument();
    m.emit("pipeline://status", { status: "error", message: null });
    m.emit("pipeline://status", { status: "processing", message: null });
    await flush();
    expect(screen.getByText("Highlight some text first, then hold the Edit hotkey.")).toBeInTheDocument();
    m.emit("pipeline://status", { status: "listening", message: null });
    await flush();
    expect(screen.queryByText("That didn't work")).toBeNull();
  });

  it("quits through the sidebar", async () => {
    const m = backend();
    renderMain();
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Quit murmelo" }));
    await flush();
    expect(m.callsOf("quit_app")).toHaveLength(1);
  });

  it("the overlay route draws the pill only", async () => {
    backend();
    window.location.hash = "#/overlay";
    render(<AppRoot />);
    await flush();
    expect(screen.getByTestId("pill")).toBeInTheDocument();
    expect(screen.queryByText("Ready")).toBeNull();
  });
});

describe("update banner", () => {
  const update = { current_version: "0.4.1", version: "0.5.0", body: "\nFaster start-up\nMore", date: null };

  it("offers the update, downloads without a known size, then restarts", async () => {
    const m = backend({ update });
    m.updateProgress = [
      { event: "Started", data: { contentLength: null } },
      { event: "Progress", data: { chunkLength: 10 } },
    ];
    let finish: () => void = () => {};
    m.on("shell:relaunch", () => new Promise<void>((r) => (finish = r)));
    renderMain();
    await flush();
    expect(screen.getByText("v0.5.0")).toBeInTheDocument();
    expect(screen.getByText("Faster start-up")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Install + restart" }));
    await flush();
    expect(screen.getByText("Downloading…")).toBeInTheDocument();
    expect(screen.getAllByRole("progressbar")[0]).not.toHaveAttribute("aria-valuenow");
    expect(m.callsOf("shell:relaunch")).toHaveLength(1);
    finish();
  });

  it("shows progress, installing, and a failure with Retry", async () => {
    const m = backend({ update });
    m.updateProgress = [
      { event: "Started", data: { contentLength: 200 } },
      { event: "Progress", data: { chunkLength: 50 } },
    ];
    let fail: (e: string) => void = () => {};
    m.on("shell:update_download_and_install", () => new Promise((_, rej) => (fail = rej)));
    renderMain();
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Install + restart" }));
    await flush();
    expect(screen.queryByRole("button", { name: "Dismiss" })).toBeNull();
    fail("signature verification failed");
    await flush();
    expect(screen.getByText(/Something went sideways: signature verification failed/)).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(screen.getByRole("button", { name: "Install + restart" })).toBeInTheDocument();
  });

  it("stays dismissed when a later check finds the update again", async () => {
    vi.useFakeTimers();
    try {
      const m = backend({ update });
      renderMain();
      await flush(10);
      fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
      await flush(21_600_000);
      expect(m.callsOf("shell:update_check").length).toBe(2);
      expect(screen.queryByText("v0.5.0")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("first run", () => {
  it("shows onboarding, and afterwards the shell with settings read again", async () => {
    const m = backend({ settings: { ...defaultSettings(), FirstRunComplete: false } });
    m.on("is_model_downloaded", () => true);
    renderMain();
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Let's go →" }));
    fireEvent.click(screen.getByRole("button", { name: "Sounds good →" }));
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Next: download voice →" }));
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Open the app →" }));
    await flush();
    expect(screen.getByText("Ready")).toBeInTheDocument();
    const reads = m.calls.map((c) => c.cmd).filter((c) => c === "get_settings" || c === "update_settings");
    expect(reads.slice(-2)).toEqual(["update_settings", "get_settings"]);
    expect(m.settings.FirstRunComplete).toBe(true);
  });
});

describe("settings edits", () => {
  it("two quick edits make one save with both, and a failed save shows the toast", async () => {
    vi.useFakeTimers();
    try {
      const m = backend({ settings: { ...defaultSettings(), Unknown: { keep: 1 } } });
      renderMain();
      await flush(1);
      fireEvent.click(screen.getByRole("button", { name: /Dictionary/ }));
      fireEvent.change(screen.getByLabelText("Word as I hear it"), { target: { value: "a" } });
      fireEvent.click(screen.getByRole("button", { name: "Add" }));
      await flush(100);
      fireEvent.change(screen.getByLabelText("Word as I hear it"), { target: { value: "b" } });
      fireEvent.click(screen.getByRole("button", { name: "Add" }));
      expect(screen.getByTestId("badge-dictionary")).toHaveTextContent("2");
      await flush(249);
      expect(m.callsOf("update_settings")).toHaveLength(0);
      await flush(1);
      const saves = m.callsOf("update_settings");
      expect(saves).toHaveLength(1);
      const sent = saves[0].newSettings as Record<string, unknown>;
      expect((sent.Dictionary as { Pattern: string }[]).map((d) => d.Pattern)).toEqual(["a", "b"]);
      expect(sent.Unknown).toEqual({ keep: 1 });
      expect(screen.getByText("Saved")).toBeInTheDocument();
      await flush(1200);
      expect(screen.queryByText("Saved")).toBeNull();

      m.on("update_settings", () => {
        throw "your settings were written by a newer version of murmelo — I'm keeping them safe and not saving changes from this build";
      });
      fireEvent.click(screen.getAllByRole("button", { name: "Remove entry" })[0]);
      await flush(250);
      expect(screen.getByText("I couldn't hold onto that")).toBeInTheDocument();
      expect(screen.getAllByLabelText("Pattern")).toHaveLength(1);
      await flush(6000);
      expect(screen.queryByText("I couldn't hold onto that")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("save-error toast", () => {
  // Timers of a window behind others come tens of seconds late: here they never come at all.
  it.each([
    ["the window comes back into view", () => document.dispatchEvent(new Event("visibilitychange"))],
    ["the window gets the focus", () => window.dispatchEvent(new Event("focus"))],
  ])("holds 6 s by the clock when %s", async (_case, comeBack) => {
    vi.useFakeTimers();
    try {
      const onDismiss = vi.fn();
      render(<SaveErrorToast message="Nope." onDismiss={onDismiss} />);
      vi.setSystemTime(Date.now() + 5000);
      act(comeBack);
      expect(onDismiss).not.toHaveBeenCalled();
      vi.setSystemTime(Date.now() + 1000);
      act(comeBack);
      expect(onDismiss).toHaveBeenCalledTimes(1);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("history filter from the edit page", () => {
  it("See all opens edits; the sidebar shows everything again", async () => {
    const m = backend({ history: [{ ...entry(1), kind: "edit_mode" }] });
    renderMain();
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Edit selection" }));
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "See all" }));
    await flush();
    expect(screen.getByRole("button", { name: "Edits" })).toHaveAttribute("aria-pressed", "true");
    expect(m.callsOf("list_history").at(-1)!.kind).toBe("edit_mode");
    fireEvent.click(screen.getByRole("button", { name: /Everything you've said/ }));
    await flush();
    expect(screen.getByRole("button", { name: "Everything" })).toHaveAttribute("aria-pressed", "true");
  });
});

describe("pending edits before dependent actions", () => {
  it("the microphone test and Quit wait for the edit still in its quiet period", async () => {
    const m = backend();
    m.on("list_audio_devices", () => ["USB Mic"]);
    renderMain();
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Speech & AI" }));
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Advanced" }));
    await flush();
    fireEvent.click(screen.getByRole("combobox", { name: "Audio device" }));
    fireEvent.click(screen.getByRole("option", { name: "USB Mic" }));
    fireEvent.click(screen.getByRole("button", { name: "Start" }));
    await flush();
    fireEvent.click(screen.getByRole("combobox", { name: "Audio device" }));
    fireEvent.click(screen.getByRole("option", { name: "System default" }));
    fireEvent.click(screen.getByRole("button", { name: /^Quit/ }));
    await flush();
    const order = m.calls
      .map((c) => c.cmd)
      .filter((c) => ["update_settings", "start_mic_test", "stop_mic_test", "quit_app"].includes(c));
    expect(order).toEqual(["update_settings", "start_mic_test", "update_settings", "stop_mic_test", "quit_app"]);
    expect(m.callsOf("update_settings")[0].newSettings).toMatchObject({ AudioDevice: "USB Mic" });
  });
});
