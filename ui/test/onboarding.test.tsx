import { fireEvent, render, screen } from "@testing-library/react";
import { useEffect } from "react";
import { OnboardingFlow } from "../src/pages/Onboarding";
import { chooseModelForLanguages, DownloadProvider, useDownload } from "../src/pages/downloads";
import { defaultSettings } from "../src/bridge/mock";
import type { AppSettings, HotkeyConfig } from "../src/bridge/api";
import { backend, flush } from "./helpers";

const click = (name: string) => fireEvent.click(screen.getByRole("button", { name }));

function renderFlow(settings: AppSettings, onDone = vi.fn()) {
  render(
    <DownloadProvider>
      <OnboardingFlow settings={settings} onDone={onDone} />
    </DownloadProvider>,
  );
  return onDone;
}

describe("chooseModelForLanguages", () => {
  it.each([
    [[], "ParakeetEn"],
    [["en"], "ParakeetEn"],
    [["en", "auto"], "ParakeetEn"],
    [["auto"], "ParakeetEn"],
    [["en", "de"], "ParakeetMulti"],
    [["en", "ar"], "ParakeetMulti"],
    [["en", "ru"], "WhisperTurbo"],
    [["ml"], "WhisperTurbo"],
  ])("%j → %s", (codes, model) => expect(chooseModelForLanguages(codes)).toBe(model));
});

describe("download state", () => {
  function Starter(props: { model: string; onResult: (r: string) => void }) {
    const dl = useDownload(props.model);
    const { start } = dl;
    useEffect(() => {
      start().then(
        () => props.onResult("ok"),
        (e) => props.onResult("failed: " + e),
      );
      // eslint-disable-next-line react-hooks/exhaustive-deps
    }, []);
    return (
      <div data-testid={"s-" + props.onResult.name}>
        {dl.downloading ? "downloading" : dl.downloaded ? "downloaded" : (dl.error ?? "none")}
      </div>
    );
  }

  it("two screens starting the same download make one call and share the outcome", async () => {
    const m = backend();
    let fail: (e: string) => void = () => {};
    m.on("download_model", () => new Promise((_, rej) => (fail = rej)));
    const results: string[] = [];
    const a = (r: string) => results.push("a " + r);
    const b = (r: string) => results.push("b " + r);
    render(
      <DownloadProvider>
        <Starter model="ParakeetEn" onResult={a} />
        <Starter model="ParakeetEn" onResult={b} />
      </DownloadProvider>,
    );
    await flush();
    expect(m.callsOf("download_model")).toEqual([{ model: "ParakeetEn" }]);
    fail("SHA256 mismatch for a: expected x, got y");
    await flush();
    expect(results.sort()).toEqual([
      "a failed: SHA256 mismatch for a: expected x, got y",
      "b failed: SHA256 mismatch for a: expected x, got y",
    ]);
    expect(screen.getAllByText(/didn't arrive intact/)).toHaveLength(2);
  });

  it("a progress event marks a model nobody started as downloading", async () => {
    const m = backend();
    function Watch() {
      const dl = useDownload("WhisperTurbo");
      return <span>{dl.downloading ? "busy" : "quiet"}</span>;
    }
    render(
      <DownloadProvider>
        <Watch />
      </DownloadProvider>,
    );
    await flush();
    expect(screen.getByText("quiet")).toBeInTheDocument();
    m.emit("model://progress", {
      model: "WhisperTurbo",
      file_index: 1,
      file_total: 2,
      overall_bytes: 1,
      overall_total: 2,
    });
    await flush();
    expect(screen.getByText("busy")).toBeInTheDocument();
  });

  it("useDownload outside a provider fails", () => {
    function Lonely() {
      useDownload("ParakeetEn");
      return null;
    }
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Lonely />)).toThrow("useDownload must be used inside <DownloadProvider>");
    quiet.mockRestore();
  });
});

describe("onboarding", () => {
  it("keeps the default binding when no preset is clicked, and saves the choices", async () => {
    const m = backend({ settings: { ...defaultSettings(), FirstRunComplete: false } });
    const initial = {
      ...defaultSettings(),
      FirstRunComplete: false,
      Bindings: [
        { ModifierKeys: 0x400a, VirtualKey: 0, DisplayName: "Ctrl+Win", Mode: "PushToTalk", Action: "Dictate" },
        { ModifierKeys: 6, VirtualKey: 69, DisplayName: "Ctrl+Shift+E", Mode: "PushToTalk", Action: "EditMode" },
        { ModifierKeys: 2, VirtualKey: 68, DisplayName: "Ctrl+D", Mode: "Toggle", Action: "Dictate" },
      ] as HotkeyConfig[],
      Languages: [],
      Extra: "kept",
    };
    m.settings = initial as AppSettings;
    let finishDownload: () => void = () => {};
    m.on("download_model", () => new Promise<void>((r) => (finishDownload = r)));
    const onDone = renderFlow(initial);
    click("Let's go →");
    expect(m.callsOf("update_settings")).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "Russian" }));
    click("Sounds good →");
    await flush();
    const first = m.callsOf("update_settings")[0].newSettings as AppSettings;
    expect(first.Languages).toEqual(["en", "ru"]);
    expect(first.SelectedModel).toBe("WhisperTurbo");
    expect(first.Bindings!.map((b) => b.DisplayName)).toEqual(["Ctrl+Win", "Ctrl+Shift+E"]);
    expect(first.Extra).toBe("kept");
    expect(screen.getByRole("button", { pressed: true })).toHaveTextContent("Ctrl + Win (hold)");
    click("Next: download voice →");
    await flush();
    expect(m.callsOf("download_model")).toEqual([{ model: "WhisperTurbo" }]);
    expect(screen.getByText("starting…")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Almost done…" })).toBeDisabled();
    m.emit("model://progress", {
      model: "WhisperTurbo",
      file_index: 1,
      file_total: 3,
      overall_bytes: 5 * 1048576,
      overall_total: 20 * 1048576,
    });
    await flush();
    expect(screen.getByText("5 / 20 MB · 25%")).toBeInTheDocument();
    click("← Back");
    click("Next: download voice →");
    await flush();
    expect(m.callsOf("download_model")).toHaveLength(1);
    finishDownload();
    await flush();
    expect(screen.getByText("You're set, melo.")).toBeInTheDocument();
    expect(
      screen.getByText("Hold Ctrl+Win and talk. Or click the pill at the bottom of your screen."),
    ).toBeInTheDocument();
    click("Open the app →");
    await flush();
    expect((m.callsOf("update_settings").at(-1)!.newSettings as AppSettings).FirstRunComplete).toBe(true);
    expect(onDone).toHaveBeenCalledTimes(1);
  });

  it("saves over what the back end holds now, and a failed finish stays with the error and a retry", async () => {
    const m = backend({ settings: { ...defaultSettings(), FirstRunComplete: false } });
    m.on("is_model_downloaded", () => true);
    const onDone = renderFlow({ ...defaultSettings(), FirstRunComplete: false });
    // The start-up loads the settings file after the page first asked.
    m.settings = { ...m.settings, Dictionary: [{ Pattern: "gonna", Replacement: "going to", WordBoundary: true }] };
    click("Let's go →");
    click("Sounds good →");
    await flush();
    click("Next: download voice →");
    await flush();
    m.on("update_settings", () => {
      throw "settings write failed: disk full";
    });
    click("Open the app →");
    await flush();
    expect(onDone).not.toHaveBeenCalled();
    expect(screen.getByRole("alert")).toHaveTextContent("disk full");
    m.on("update_settings", (a) => void (m.settings = a.newSettings as AppSettings));
    click("Try saving again →");
    await flush();
    expect(onDone).toHaveBeenCalledTimes(1);
    expect(m.settings.FirstRunComplete).toBe(true);
    expect(m.settings.Dictionary).toEqual([{ Pattern: "gonna", Replacement: "going to", WordBoundary: true }]);
  });

  it("a preset click picks it; a failed download offers Try again and Continue anyway", async () => {
    const m = backend();
    m.on("download_model", () => {
      throw "model download HTTP error: 503";
    });
    const onDone = renderFlow({ ...defaultSettings(), Bindings: [] });
    click("Let's go →");
    // the last language cannot be removed
    fireEvent.click(screen.getByRole("button", { name: "English" }));
    expect(screen.getByRole("button", { name: "English" })).toHaveAttribute("aria-pressed", "true");
    click("Sounds good →");
    await flush();
    expect(screen.getByRole("button", { name: /Right Alt \(hold\)/ })).toHaveAttribute("aria-pressed", "true");
    fireEvent.click(screen.getByRole("button", { name: /Ctrl \+ Shift \+ Space/ }));
    click("Next: download voice →");
    await flush();
    const saved = m.callsOf("update_settings").at(-1)!.newSettings as AppSettings;
    expect(saved.Bindings).toEqual([
      { ModifierKeys: 6, VirtualKey: 32, DisplayName: "Ctrl + Shift + Space", Mode: "Toggle", Action: "Dictate" },
    ]);
    expect(screen.getByText("No luck — but I'll pick up right where we left off.")).toBeInTheDocument();
    expect(screen.getByRole("alert")).toHaveTextContent("The download hit a snag");
    expect(screen.queryByText("starting…")).toBeNull();
    click("Try again");
    await flush();
    expect(m.callsOf("download_model")).toHaveLength(2);
    click("Continue anyway →");
    await flush();
    expect(onDone).toHaveBeenCalled();
  });

  it("an offline download shows its cause whole, wrapped under the sentence", async () => {
    const m = backend();
    const url = "https://models.example/" + "owner/parakeet-tdt-0.6b-v3/resolve/main/encoder.int8.onnx";
    const said = `GET ${url}: error sending request for url (${url}): Could not resolve host: models.example`;
    m.on("download_model", () => {
      throw said;
    });
    renderFlow({ ...defaultSettings(), Bindings: [] });
    click("Let's go →");
    click("Sounds good →");
    await flush();
    click("Next: download voice →");
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("The download hit a snag");
    const cause = screen.getByTestId("download-cause");
    expect(cause.textContent).toBe(said);
    expect(cause.style.overflowWrap).toBe("anywhere");
    m.on("download_model", () => new Promise(() => {}));
    click("Try again");
    await flush();
    expect(screen.queryByTestId("download-cause")).toBeNull();
  });

  // The first start's settings bind no key to dictation, only read-aloud and edit keys.
  it.each([
    ["no dictation key yet: the recommended one", [], "Right Alt (hold)", "Hold Right Alt and talk."],
    [
      "a tap key of the user's own",
      [{ ModifierKeys: 0x4002, VirtualKey: 68, DisplayName: "Ctrl+D", Mode: "Toggle", Action: "Dictate" }],
      "Ctrl+D (tap)",
      "Press Ctrl+D, talk, then press it again.",
    ],
  ])("%s is chosen and described as it works", async (_case, dictate, chosen, ready) => {
    const readKey = {
      ModifierKeys: 0x4007,
      VirtualKey: 82,
      DisplayName: "Ctrl+Shift+Alt+R",
      Mode: "Toggle",
      Action: "ReadSelection",
    };
    const first = { ...defaultSettings(), FirstRunComplete: false, Bindings: [readKey, ...dictate] as HotkeyConfig[] };
    const m = backend({ settings: first });
    m.on("is_model_downloaded", () => true);
    renderFlow(first);
    click("Let's go →");
    click("Sounds good →");
    await flush();
    expect(screen.getByRole("button", { pressed: true })).toHaveTextContent(chosen);
    click("Next: download voice →");
    await flush();
    expect(screen.getByText(new RegExp("^" + ready.replace(/[+.]/g, "\\$&")))).toBeInTheDocument();
    const saved = m.callsOf("update_settings").at(-1)!.newSettings as AppSettings;
    expect(saved.Bindings!.filter((b) => b.Action === "Dictate")).toHaveLength(1);
    expect(saved.Bindings!.find((b) => b.Action === "ReadSelection")!.DisplayName).toBe("Ctrl+Shift+Alt+R");
    expect(saved.Bindings!.find((b) => b.Action === "Dictate")!.DisplayName).not.toBe("Ctrl+Shift+Alt+R");
  });
});
