import { render, screen } from "@testing-library/react";
import { LevelMeter } from "../src/overlay/OverlayPill";
import { IdleWaveform } from "../src/pages/TalkPage";
import { backend, flush } from "./helpers";

function preferReducedMotion(reduce: boolean) {
  vi.stubGlobal("matchMedia", (q: string) => ({ matches: reduce && q === "(prefers-reduced-motion: reduce)", media: q, addEventListener() {}, removeEventListener() {} }));
}

afterEach(() => vi.unstubAllGlobals());

describe("reduced motion", () => {
  it("the level meter becomes a single line that follows the newest value", async () => {
    preferReducedMotion(true);
    const m = backend();
    render(<LevelMeter />);
    await flush();
    const meter = screen.getByTestId("level-meter");
    expect(meter.children).toHaveLength(0);
    expect(Number(meter.style.opacity)).toBeCloseTo(0.35);
    m.emit("pipeline://audio-level", { level: 1, peak: 1 });
    expect(Number(meter.style.opacity)).toBeCloseTo(0.35 + 0.55 * 0.7);
  });

  it("the meter has 22 bars otherwise, newest on the right", async () => {
    preferReducedMotion(false);
    const m = backend();
    render(<LevelMeter />);
    await flush();
    m.emit("pipeline://audio-level", { level: 1, peak: 1 });
    const bars = [...screen.getByTestId("level-meter").children] as HTMLElement[];
    expect(bars).toHaveLength(22);
    expect(bars[21].dataset.level).toBe("0.700");
    expect(bars[20].dataset.level).toBe("0.000");
  });

  it("the idle waveform draws one still frame and asks for no animation frames", () => {
    preferReducedMotion(true);
    const fill = vi.fn();
    const ctx = { scale() {}, clearRect() {}, beginPath() {}, roundRect() {}, rect() {}, fill, globalAlpha: 1, fillStyle: "" };
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(ctx as never);
    const raf = vi.fn();
    vi.stubGlobal("requestAnimationFrame", raf);
    render(<IdleWaveform />);
    expect(fill).toHaveBeenCalledTimes(64);
    expect(raf).not.toHaveBeenCalled();
  });
});
