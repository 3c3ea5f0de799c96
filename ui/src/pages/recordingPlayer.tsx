import { useEffect, useRef, useState } from "react";
import { platform } from "../bridge/api";

/**
 * Recordings play through one audio output made when the History page opens and kept for the page's life.
 * A media element starts a new media pipeline on every play, which takes a noticeable fraction of a second
 * (more on a busy machine); the kept output only resumes and is given the decoded samples.
 */
let output: AudioContext | null = null;
let sounding = 0;

function audioOut(): AudioContext | null {
  if (output) return output;
  const Made = (globalThis as { AudioContext?: typeof AudioContext }).AudioContext;
  if (!Made) return null;
  try {
    output = new Made();
  } catch {
    return null;
  }
  return output;
}

/** Makes the output ahead of the first Play, then lets it rest: an idle output would stream silence. */
export function warmRecordingOutput() {
  const out = audioOut();
  if (out && sounding === 0) void out.suspend().catch(() => {});
}

function rest() {
  if (output && sounding === 0) void output.suspend().catch(() => {});
}

export type Pcm = { rate: number; channels: Float32Array<ArrayBuffer>[] };

/**
 * Reads a PCM WAV file (8, 16, 24 or 32-bit integers, or 32-bit floats). A data length of 0 or past the end
 * (a recording still being written, or cut short) is read as "up to the end of the file", in whole frames.
 * Anything else is null.
 */
export function decodeWav(bytes: ArrayBuffer): Pcm | null {
  const v = new DataView(bytes);
  const tag = (at: number) =>
    String.fromCharCode(v.getUint8(at), v.getUint8(at + 1), v.getUint8(at + 2), v.getUint8(at + 3));
  if (v.byteLength < 12 || tag(0) !== "RIFF" || tag(8) !== "WAVE") return null;
  let format = 0;
  let channels = 0;
  let rate = 0;
  let bits = 0;
  let at = 12;
  while (at + 8 <= v.byteLength) {
    const id = tag(at);
    const size = v.getUint32(at + 4, true);
    const body = at + 8;
    if (id === "fmt " && size >= 16 && body + 16 <= v.byteLength) {
      format = v.getUint16(body, true);
      channels = v.getUint16(body + 2, true);
      rate = v.getUint32(body + 4, true);
      bits = v.getUint16(body + 14, true);
      // The extensible form names its real format in the first two bytes of its sub-format.
      if (format === 0xfffe && size >= 26 && body + 26 <= v.byteLength) format = v.getUint16(body + 24, true);
    } else if (id === "data") {
      if (!channels || !rate) return null;
      const width = bits / 8;
      const float = format === 3 && bits === 32;
      if (!(format === 1 && [1, 2, 3, 4].includes(width)) && !float) return null;
      const rest = v.byteLength - body;
      const length = size === 0 || size > rest ? rest : size;
      const frames = Math.floor(length / (width * channels));
      const out = Array.from({ length: channels }, () => new Float32Array(frames));
      let p = body;
      for (let f = 0; f < frames; f++) {
        for (let c = 0; c < channels; c++, p += width) {
          let x: number;
          if (float) x = v.getFloat32(p, true);
          else if (width === 1) x = (v.getUint8(p) - 128) / 128;
          else if (width === 2) x = v.getInt16(p, true) / 32768;
          else if (width === 3) x = (v.getUint8(p) | (v.getUint8(p + 1) << 8) | (v.getInt8(p + 2) << 16)) / 8388608;
          else x = v.getInt32(p, true) / 2147483648;
          out[c][f] = x;
        }
      }
      return { rate, channels: out };
    }
    at = body + size + (size & 1);
  }
  return null;
}

const clockText = (s: number) => {
  const whole = Math.max(0, Math.floor(s));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
};

/**
 * Plays one recording from its start, with pause and a position bar. `onSettled` comes with the first sound,
 * or when the recording turns out unplayable; `onEnded` when it has played to its end.
 */
export function RecordingPlayer(props: { path: string; onEnded: () => void; onSettled: () => void }) {
  const [duration, setDuration] = useState<number | null>(null);
  const [position, setPosition] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [failed, setFailed] = useState(false);
  const calls = useRef({ onEnded: props.onEnded, onSettled: props.onSettled });
  calls.current = { onEnded: props.onEnded, onSettled: props.onSettled };
  // What plays now: the buffer, the source node, and where the recording's start lies on the output's clock.
  const state = useRef<{
    buffer: AudioBuffer | null;
    source: AudioBufferSourceNode | null;
    origin: number;
    offset: number;
  }>({ buffer: null, source: null, origin: 0, offset: 0 });

  const stop = () => {
    const s = state.current;
    if (!s.source) return;
    s.source.onended = null;
    try {
      s.source.stop();
    } catch {
      /* never started */
    }
    s.source.disconnect();
    s.source = null;
    sounding--;
  };

  const start = async (offset: number) => {
    const out = audioOut();
    const s = state.current;
    if (!out || !s.buffer) return false;
    stop();
    const source = out.createBufferSource();
    source.buffer = s.buffer;
    source.connect(out.destination);
    s.source = source;
    sounding++;
    source.onended = () => {
      if (state.current.source !== source) return;
      stop();
      setPlaying(false);
      setPosition(s.buffer?.duration ?? 0);
      rest();
      calls.current.onEnded();
    };
    await out.resume();
    if (s.source !== source) return false;
    s.origin = out.currentTime - offset;
    source.start(0, offset);
    setPlaying(true);
    return true;
  };

  useEffect(() => {
    let gone = false;
    const unplayable = () => {
      if (gone) return;
      setFailed(true);
      calls.current.onSettled();
    };
    (async () => {
      try {
        const out = audioOut();
        const res = await fetch(platform.convertFileSrc(props.path));
        if (!res.ok || !out) return unplayable();
        const bytes = await res.arrayBuffer();
        if (gone) return;
        const pcm = decodeWav(bytes);
        let buffer: AudioBuffer;
        if (pcm && pcm.channels[0].length > 0) {
          buffer = out.createBuffer(pcm.channels.length, pcm.channels[0].length, pcm.rate);
          pcm.channels.forEach((c, i) => buffer.copyToChannel(c, i));
        } else {
          // Not a file of ours: the output's own decoder may still know it.
          buffer = await out.decodeAudioData(bytes);
        }
        if (gone) return;
        state.current.buffer = buffer;
        setDuration(buffer.duration);
        if (await start(0)) calls.current.onSettled();
      } catch {
        /* an unreachable or unreadable recording simply stays silent */
        unplayable();
      }
    })();
    return () => {
      gone = true;
      stop();
      rest();
    };
    // start and stop read only refs.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.path]);

  // The position follows the sound while it plays.
  useEffect(() => {
    if (!playing) return;
    const t = setInterval(() => {
      const out = audioOut();
      if (out) setPosition(Math.min(out.currentTime - state.current.origin, duration ?? 0));
    }, 200);
    return () => clearInterval(t);
  }, [playing, duration]);

  const toggle = () => {
    const out = audioOut();
    if (playing) {
      state.current.offset = out ? out.currentTime - state.current.origin : 0;
      stop();
      rest();
      setPlaying(false);
      setPosition(state.current.offset);
    } else {
      const from = duration != null && position >= duration ? 0 : position;
      void start(from).catch(() => {});
    }
  };

  const seek = (to: number) => {
    setPosition(to);
    state.current.offset = to;
    if (playing) void start(to).catch(() => {});
  };

  return (
    <div
      className="mlo-notice flex items-center gap-2"
      data-testid="player"
      data-duration={duration ?? undefined}
      style={{ marginTop: 10, padding: 8, borderRadius: "var(--r-input)", background: "var(--bg-3)" }}
    >
      {failed ? (
        <span style={{ fontSize: 12, color: "var(--fg-3)" }}>This recording can't be played.</span>
      ) : (
        <>
          <button
            type="button"
            aria-label={playing ? "Pause" : "Resume"}
            disabled={duration == null}
            onClick={toggle}
            style={{ cursor: "pointer", color: "var(--fg-2)", width: 20 }}
          >
            {playing ? "❚❚" : "▶"}
          </button>
          <input
            type="range"
            aria-label="Position"
            min={0}
            max={duration ?? 0}
            step={0.01}
            value={position}
            disabled={duration == null}
            onChange={(e) => seek(Number(e.target.value))}
            style={{ flex: 1, minWidth: 0, accentColor: "var(--accent)" }}
          />
          <span className="mono shrink-0" style={{ fontSize: 11, color: "var(--fg-3)" }}>
            {clockText(position)} / {duration == null ? "–:––" : clockText(duration)}
          </span>
        </>
      )}
    </div>
  );
}
