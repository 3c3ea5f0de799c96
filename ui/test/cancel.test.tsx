import { fireEvent, render, screen } from "@testing-library/react";
import type { ReactElement } from "react";
import { OnboardingFlow } from "../src/pages/Onboarding";
import { SpeechAiPage } from "../src/pages/SpeechAiPage";
import { ReadAloudPage, VoiceTtsPage } from "../src/pages/voice";
import { BrainInstallPanel } from "../src/pages/BrainInstallPanel";
import { DownloadProvider } from "../src/pages/downloads";
import { defaultSettings, type MockBackend } from "../src/bridge/mock";
import { backend, flush } from "./helpers";

const CANCELLED = "The download was cancelled. Start it again whenever you like.";
const click = (name: string | RegExp) => fireEvent.click(screen.getByRole("button", { name }));

/**
 * A back end whose download command runs until `cancel_download` names one of its keys; it then ends with
 * the downloader's own "download cancelled", as the real one does.
 */
function cancellableDownload(m: MockBackend, command: string, keysOf: (args: Record<string, unknown>) => string[]) {
  const running = new Map<string, (e: string) => void>();
  m.on(
    command,
    (args) =>
      new Promise((_, reject) => {
        for (const k of keysOf(args)) running.set(k, reject);
      }),
  );
  m.on("cancel_download", (args) => {
    const stop = running.get(String(args.model));
    if (!stop) return false;
    running.clear();
    stop("download cancelled");
    return true;
  });
}

const settings = { ...defaultSettings(), SelectedModel: "ParakeetEn", Languages: ["en"] };
const noop = () => {};

describe("a running download can be cancelled and started again", () => {
  it.each<[string, string, string[], () => ReactElement, string, string, string, () => Promise<void>]>([
    [
      "speech model (Speech & AI)",
      "download_model",
      ["ParakeetEn"],
      () => (
        <DownloadProvider>
          <SpeechAiPage settings={settings} onUpdate={noop} />
        </DownloadProvider>
      ),
      "Get it (~662 MB)",
      "Cancel",
      "Get it (~662 MB)",
      async () => {},
    ],
    [
      "speech model (first start)",
      "download_model",
      ["ParakeetEn"],
      () => (
        <DownloadProvider>
          <OnboardingFlow settings={{ ...settings, FirstRunComplete: false, Bindings: [] }} onDone={noop} />
        </DownloadProvider>
      ),
      "",
      "Cancel download",
      "Start again",
      async () => {
        click("Let's go →");
        click("Sounds good →");
        await flush();
        click("Next: download voice →");
      },
    ],
    [
      "voice files (Read aloud)",
      "download_tts_model",
      ["TtsSupertonic"],
      () => <ReadAloudPage settings={settings} />,
      "Install voice",
      "Cancel",
      "Install voice",
      async () => {},
    ],
    [
      "voice files (Voice settings)",
      "download_tts_model",
      ["TtsSupertonic"],
      () => <VoiceTtsPage settings={settings} onUpdate={noop} />,
      "Install voice",
      "Cancel",
      "Install voice",
      async () => {},
    ],
    [
      "brain",
      "download_llm_model",
      ["LlamaServer", "LlmQwen3"],
      () => <BrainInstallPanel variant="card" />,
      "Install the brain",
      "Cancel",
      "Start again",
      async () => {},
    ],
  ])("%s", async (_what, command, keys, page, startLabel, cancelLabel, againLabel, reach) => {
    const m = backend();
    cancellableDownload(m, command, () => keys);
    render(page());
    await flush();
    await reach();
    if (startLabel) click(startLabel);
    await flush();
    expect(m.callsOf(command)).toHaveLength(1);
    expect(screen.queryByText(CANCELLED)).toBeNull();

    click(cancelLabel);
    await flush();
    expect(m.callsOf("cancel_download")[0]).toEqual({ model: keys.at(-1) });
    expect(screen.getByText(CANCELLED)).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: cancelLabel })).toBeNull();

    click(againLabel);
    await flush();
    expect(m.callsOf(command)).toHaveLength(2);
    expect(screen.queryByText(CANCELLED)).toBeNull();
    expect(screen.getByRole("button", { name: cancelLabel })).toBeInTheDocument();
  });

  it("the brain panel stops an install it only joined, and says so", async () => {
    const m = backend();
    m.on("llm_download_status", () => ({ model: "LlamaServer", file_name: "s", bytes_downloaded: 5, bytes_total: 9 }));
    m.on("cancel_download", (a) => a.model === "LlamaServer");
    render(<BrainInstallPanel variant="card" />);
    await flush();
    click("Cancel");
    await flush();
    expect(m.callsOf("cancel_download")).toEqual([{ model: "LlmQwen3" }, { model: "LlamaServer" }]);
    expect(screen.getByText(CANCELLED)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Start again" })).toBeInTheDocument();
  });
});
