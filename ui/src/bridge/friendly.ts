// Turns any failure into one sentence fit to show the user.

/** Refusals that no retry can change (what this build cannot do at all). */
const PERMANENT = /can't be installed safely|no pinned checksum/i;

const CANCELLED = /^download cancelled$/i;

const EMPTY = "Something went sideways, but I'm not sure what. Mind trying again?";

export const friendlyErrorRules: ReadonlyArray<{ test: RegExp; sentence: string }> = [
  // A refusal that no retry can change must never read like a passing hiccup: these come first.
  {
    test: /speech model can't be installed safely/i,
    sentence:
      "This build can't install that speech model safely: its host vouches for no matching download. Trying again won't change that — pick another model in Settings → Speech & AI.",
  },
  {
    test: /voice files can't be installed safely/i,
    sentence:
      "This build can't install the voice files safely: their host vouches for no matching download. Trying again won't change that.",
  },
  {
    test: PERMANENT,
    sentence:
      "This build can't install the AI brain: it has nothing to check the download against. Trying again won't change that — use Ollama or switch AI tidy-up off in Settings → Speech & AI.",
  },
  // A download stopped on purpose is no failure to apologise for.
  {
    test: CANCELLED,
    sentence: "The download was cancelled. Start it again whenever you like.",
  },
  // The transfer of a model file failed: whatever model or voice it was for, the download is what broke
  // (its answer may say "Not Found", which would otherwise read as a missing speech model).
  {
    test: /model download (HTTP error|refused|incomplete)|error sending request|error decoding response body/i,
    sentence: "The download hit a snag — check your connection and give it another go.",
  },
  {
    test: /free disk space|no space left on device/i,
    sentence: "Your disk is too full to unpack the model — free some space, then give it another go.",
  },
  {
    test: /microphone|audio device|input device|audio start|pulseaudio/i,
    sentence:
      "I couldn't reach your microphone. Check it's plugged in — or pick a different one in Settings → Speech & AI.",
  },
  {
    test: /model .*(not found|not ready|not downloaded)|speech model isn't ready|StubAsr/i,
    sentence: "The speech model isn't installed yet — grab it in Settings → Speech & AI and I'll be all ears.",
  },
  {
    test: /ollama/i,
    sentence: "I couldn't reach Ollama. Make sure it's running, or switch AI tidy-up off in Settings → Speech & AI.",
  },
  {
    test: /brain isn't installed/i,
    sentence: "The AI brain isn't installed yet — grab it in Settings → Speech & AI.",
  },
  {
    test: /launch the AI brain|AI brain exited|didn't come up in time|brain request failed|brain HTTP error|brain stream/i,
    sentence: "The built-in brain stumbled — give it a moment and try again.",
  },
  {
    test: /tts|voice files|supertonic|bundle missing|output device/i,
    sentence: "My voice isn't set up — install the voice files in Settings → Voice and I'll speak right up.",
  },
  {
    test: /download|connection|network|dns|timed? ?out|http client/i,
    sentence: "The download hit a snag — check your connection and give it another go.",
  },
  {
    test: /sha-?256|checksum|corrupt/i,
    sentence: "That download didn't arrive intact, so I threw it away. Try again — it usually works the second time.",
  },
];

function textOf(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  if (err && typeof err === "object") {
    const m = (err as { message?: unknown }).message;
    if (typeof m === "string") return m;
    try {
      return JSON.stringify(err);
    } catch {
      return String(err);
    }
  }
  return err === undefined || err === null ? "" : String(err);
}

function presentable(text: string): boolean {
  if (text.length > 160) return false;
  if (!/^[A-Z]/.test(text)) return false;
  if (/[A-Z]:\\/.test(text)) return false;
  if (text.includes("os error") || text.includes("invoke error") || text.includes("panicked")) return false;
  if (/\.(cpp|cc|hpp|h):/.test(text)) return false;
  if (text.includes("Err(")) return false;
  return true;
}

// Web addresses in a failure name hosts and folders ("…/supertonic-3/…"), which say nothing of what failed.
const ADDRESS = /\b[a-z][a-z0-9+.-]*:\/\/[^\s()]*/gi;

export function friendlyError(err: unknown): string {
  const text = textOf(err)
    .replace(/^\s*invoke error:?\s*/i, "")
    .trim();
  if (!text) return EMPTY;
  const said = text.replace(ADDRESS, "");
  for (const rule of friendlyErrorRules) if (rule.test.test(said)) return rule.sentence;
  if (presentable(text)) return text;
  const cut = text.length > 140 ? text.slice(0, 140) + "…" : text;
  return "Something went sideways: " + cut;
}

/** Whether a failure is one that trying again cannot change, so no "Try again" is offered for it. */
export function isPermanentRefusal(err: unknown): boolean {
  return PERMANENT.test(textOf(err));
}

/** Whether a download ended because the user cancelled it. */
export function isCancelledDownload(err: unknown): boolean {
  return CANCELLED.test(
    textOf(err)
      .replace(/^\s*invoke error:?\s*/i, "")
      .trim(),
  );
}

/** The failure's own words, whole, for a line under the friendly sentence: empty when they add nothing. */
export function errorDetail(err: unknown): string {
  const text = textOf(err)
    .replace(/^\s*invoke error:?\s*/i, "")
    .trim();
  return text === friendlyError(err) || CANCELLED.test(text) ? "" : text;
}
