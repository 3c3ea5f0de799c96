import {
  api,
  findBinding,
  friendlyError,
  levelToMeter,
  onPipelinePaused,
  pauseApi,
  primaryBinding,
} from "../src/bridge/api";
import { backend } from "./helpers";

describe("friendlyError", () => {
  const mic =
    "I couldn't reach your microphone. Check it's plugged in — or pick a different one in Settings → Speech & AI.";
  const net = "The download hit a snag — check your connection and give it another go.";
  const intact =
    "That download didn't arrive intact, so I threw it away. Try again — it usually works the second time.";
  const empty = "Something went sideways, but I'm not sure what. Mind trying again?";
  it.each([
    ["", empty],
    ["invoke error: ", empty],
    ["Invoke Error", empty],
    [null, empty],
    ["microphone unavailable: no such device", mic],
    ["SHA256 mismatch for model.onnx: expected ab, got cd", intact],
    ["model download HTTP error: 404", net],
    ["checksum failed during download", net],
    ["request timed out", net],
    [
      "this build has no pinned checksum for the AI brain's server, so it can't be installed safely",
      "This build can't install the AI brain: it has nothing to check the download against. Trying again won't change that — use Ollama or switch AI tidy-up off in Settings → Speech & AI.",
    ],
    [
      "The Cohere speech model can't be installed safely (its release publishes no digest for x.tar.bz2), and trying again won't change that",
      "This build can't install that speech model safely: its host vouches for no matching download. Trying again won't change that — pick another model in Settings → Speech & AI.",
    ],
    [
      "The voice files can't be installed safely (the model host publishes no digest for onnx/vocoder.onnx), and trying again won't change that",
      "This build can't install the voice files safely: their host vouches for no matching download. Trying again won't change that.",
    ],
    [
      "There isn't enough free disk space to unpack the model, so it stopped; free some space before trying again: /home/u/.murmelo/models/cohere.partial needs 2411724800 bytes, and 10 are free",
      "Your disk is too full to unpack the model — free some space, then give it another go.",
    ],
    [
      "the model ParakeetEn is not downloaded",
      "The speech model isn't installed yet — grab it in Settings → Speech & AI and I'll be all ears.",
    ],
    ["TTS unavailable", "My voice isn't set up — install the voice files in Settings → Voice and I'll speak right up."],
    [
      "Could not talk to Ollama at localhost",
      "I couldn't reach Ollama. Make sure it's running, or switch AI tidy-up off in Settings → Speech & AI.",
    ],
    ["Highlight some text first, then ask me to read it.", "Highlight some text first, then ask me to read it."],
    [new Error("invoke error: Nothing on the clipboard yet."), "Nothing on the clipboard yet."],
    [{ message: "Tell me what to change first." }, "Tell me what to change first."],
    ["Failed at pipeline.cpp:42", "Something went sideways: Failed at pipeline.cpp:42"],
    ["Permission denied (os error 13)", "Something went sideways: Permission denied (os error 13)"],
    [
      "your settings were written by a newer version of murmelo — I'm keeping them safe and not saving changes from this build",
      "Something went sideways: your settings were written by a newer version of murmelo — I'm keeping them safe and not saving changes from this build",
    ],
  ])("%j", (input, expected) => {
    expect(friendlyError(input)).toBe(expected);
  });

  // What each command's failures really say, addresses and all.
  const file = (path: string) => `https://models.example/${path}`;
  const voiceFile = file("Supertone/supertonic-3/resolve/main/onnx/text_encoder.onnx");
  const speechFile = file("ktarvon/parakeet-tdt-0.6b-v3/resolve/main/encoder.int8.onnx");
  const brainFile = file("llama.cpp/releases/download/b4000/llama-b4000-bin-ubuntu-x64.zip");
  const offline = (url: string) =>
    `GET ${url}: error sending request for url (${url}): Could not resolve host: models.example`;
  const voice = "My voice isn't set up — install the voice files in Settings → Voice and I'll speak right up.";
  it.each([
    ["download_tts_model offline", offline(voiceFile), net],
    [
      "download_tts_model missing file",
      `model download HTTP error: HTTP status client error (404 Not Found) for url (${voiceFile})`,
      net,
    ],
    [
      "download_tts_model cut short",
      "model download incomplete: onnx/text_encoder.onnx ended at 10 of 36416150 bytes",
      net,
    ],
    ["download_tts_model damaged", "SHA256 mismatch for onnx/text_encoder.onnx: expected ab, got cd", intact],
    ["download_model offline", offline(speechFile), net],
    [
      "download_model missing file",
      `model download HTTP error: HTTP status client error (404 Not Found) for url (${speechFile})`,
      net,
    ],
    [
      "download_model refused",
      `model download refused: ${speechFile} announced 9 bytes for encoder.int8.onnx, expected 5`,
      net,
    ],
    ["download_llm_model offline", offline(brainFile), net],
    ["any download cancelled", "download cancelled", "The download was cancelled. Start it again whenever you like."],
    ["speak_text without a voice", "TTS unavailable", voice],
    [
      "speak_text, the voice files gone",
      "Supertonic bundle downloaded but missing expected files at /home/u/.murmelo/models/supertonic-3",
      voice,
    ],
  ])("%s", (_command, input, expected) => {
    expect(friendlyError(input)).toBe(expected);
  });

  it("cuts a long capitalised text to 140 characters", () => {
    const long = "A" + "b".repeat(160);
    expect(long.length).toBe(161);
    expect(friendlyError(long)).toBe("Something went sideways: " + long.slice(0, 140) + "…");
    const fits = "A" + "b".repeat(159);
    expect(friendlyError(fits)).toBe(fits);
  });
});

describe("levelToMeter", () => {
  it.each([
    [0, 0],
    [0.0018, 0],
    [1, 1],
    [2, 1],
  ])("%d → %d", (v, m) => expect(levelToMeter(v)).toBe(m));
  it("maps 0.1 to about 0.636", () => expect(levelToMeter(0.1)).toBeCloseTo(0.636, 3));
});

describe("command wrappers", () => {
  it("send camelCase argument objects, with null kind by default", async () => {
    const m = backend();
    await api.listHistory(null, 200);
    await api.testHotkey(10, 0);
    await api.runEditSandbox("text", "shorter");
    await pauseApi.set(true);
    await api.updateSettings({ A: 1 });
    expect(m.calls.slice(0, 5)).toEqual([
      { cmd: "list_history", args: { query: null, limit: 200, kind: null } },
      { cmd: "test_hotkey", args: { modifierKeys: 10, virtualKey: 0 } },
      { cmd: "run_edit_sandbox", args: { text: "text", instruction: "shorter" } },
      { cmd: "set_paused", args: { paused: true } },
      { cmd: "update_settings", args: { newSettings: { A: 1 } } },
    ]);
  });

  it("reject with the back end's text", async () => {
    const m = backend();
    m.on("speak_selection", () => {
      throw "Highlight some text first, then ask me to read it.";
    });
    await expect(api.speakSelection()).rejects.toBe("Highlight some text first, then ask me to read it.");
  });

  it("reject, not throw, when no back end is present", async () => {
    await expect(api.getSettings()).rejects.toBeInstanceOf(Error);
  });

  it("subscriptions hand over the payload field and stop after unsubscribing", async () => {
    const m = backend();
    const seen: boolean[] = [];
    const un = await onPipelinePaused((p) => seen.push(p));
    m.emit("pipeline://paused", { paused: true });
    un();
    m.emit("pipeline://paused", { paused: false });
    expect(seen).toEqual([true]);
  });
});

describe("bindings", () => {
  const b = (Action: string, DisplayName: string) =>
    ({ ModifierKeys: 0, VirtualKey: 1, DisplayName, Mode: "Toggle", Action }) as never;
  it("primaryBinding prefers Dictate, else the first", () => {
    expect(primaryBinding({ Bindings: [b("EditMode", "E"), b("Dictate", "D")] })?.DisplayName).toBe("D");
    expect(primaryBinding({ Bindings: [b("EditMode", "E")] })?.DisplayName).toBe("E");
    expect(primaryBinding({ Bindings: [] })).toBeUndefined();
    expect(findBinding({}, "Dictate")).toBeUndefined();
  });
});
