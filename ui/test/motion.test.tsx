import { act, fireEvent, render, screen } from "@testing-library/react";
import { ConfirmDialog } from "../src/components/ConfirmDialog";
import { useLeavingItems } from "../src/components/motion";
import { AnimatedListItem, ErrorNote } from "../src/components/ui";
import { AppRoot } from "../src/shell/AppRoot";
import { LevelMeter } from "../src/overlay/OverlayPill";
import { IdleWaveform } from "../src/pages/TalkPage";
import { backend, flush } from "./helpers";

function preferReducedMotion(reduce: boolean) {
  vi.stubGlobal("matchMedia", (q: string) => ({
    matches: reduce && q === "(prefers-reduced-motion: reduce)",
    media: q,
    addEventListener() {},
    removeEventListener() {},
  }));
}

afterEach(() => vi.unstubAllGlobals());

describe("reduced motion", () => {
  // The meter draws on a canvas; each rectangle drawn is [x, y, w, h, alpha].
  function recordMeter() {
    let frame: number[][] = [];
    const ctx = {
      scale() {},
      clearRect() {
        frame = [];
      },
      beginPath() {},
      roundRect(x: number, y: number, w: number, h: number) {
        frame.push([x, y, w, h, ctx.globalAlpha]);
      },
      rect() {},
      fill() {},
      globalAlpha: 1,
      fillStyle: "",
    };
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(ctx as never);
    return () => frame;
  }

  it("the level meter becomes a single line that follows the newest value", async () => {
    preferReducedMotion(true);
    const frame = recordMeter();
    const m = backend();
    render(<LevelMeter />);
    await flush();
    expect(frame()).toHaveLength(1);
    expect(frame()[0][4]).toBeCloseTo(0.35);
    m.emit("pipeline://audio-level", { level: 1, peak: 1 });
    expect(frame()).toHaveLength(1);
    expect(frame()[0][4]).toBeCloseTo(0.35 + 0.55 * 0.7);
  });

  it("the meter has 22 bars otherwise, newest on the right, and a level changes no element", async () => {
    preferReducedMotion(false);
    const frame = recordMeter();
    const m = backend();
    const { container } = render(<LevelMeter />);
    await flush();
    const before = container.innerHTML;
    m.emit("pipeline://audio-level", { level: 1, peak: 1 });
    const bars = frame();
    expect(bars).toHaveLength(22);
    expect(bars[21][0]).toBeGreaterThan(bars[20][0]);
    expect(bars[21][3]).toBeCloseTo(18 * 0.7);
    expect(bars[21][4]).toBeCloseTo(0.55 + 0.45 * 0.7);
    expect(bars[20][3]).toBeCloseTo(18 * 0.12);
    m.emit("pipeline://audio-level", { level: 0, peak: 0 });
    expect(frame()[20][3]).toBeCloseTo(18 * 0.7);
    expect(container.innerHTML).toBe(before);
  });

  it("the idle waveform draws one still frame and asks for no animation frames", () => {
    preferReducedMotion(true);
    const fill = vi.fn();
    const ctx = {
      scale() {},
      clearRect() {},
      beginPath() {},
      roundRect() {},
      rect() {},
      fill,
      globalAlpha: 1,
      fillStyle: "",
    };
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(ctx as never);
    const raf = vi.fn();
    vi.stubGlobal("requestAnimationFrame", raf);
    render(<IdleWaveform />);
    expect(fill).toHaveBeenCalledTimes(64);
    expect(raf).not.toHaveBeenCalled();
  });

  it("the idle waveform moves only while its window is on screen", async () => {
    preferReducedMotion(false);
    const ctx = { scale() {}, clearRect() {}, beginPath() {}, roundRect() {}, rect() {}, fill() {} };
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(ctx as never);
    const raf = vi.fn(() => 7);
    const cancel = vi.fn();
    vi.stubGlobal("requestAnimationFrame", raf);
    vi.stubGlobal("cancelAnimationFrame", cancel);
    const m = backend();
    render(<IdleWaveform />);
    await flush();
    expect(raf).toHaveBeenCalledTimes(1);
    m.emit("shell://window-visibility", { visible: false });
    await flush();
    expect(cancel).toHaveBeenCalledWith(7);
    expect(raf).toHaveBeenCalledTimes(1);
    m.emit("shell://window-visibility", { visible: true });
    await flush();
    expect(raf).toHaveBeenCalledTimes(2);
  });
});

describe("named motions", () => {
  it("a note folds away with its last message, and at once under reduced motion", async () => {
    for (const reduce of [false, true]) {
      preferReducedMotion(reduce);
      vi.useFakeTimers();
      try {
        const { rerender, unmount } = render(<ErrorNote message="That broke." />);
        rerender(<ErrorNote message={null} />);
        if (!reduce) {
          const leaving = screen.getByText("That broke.").closest(".mlo-collapse")!;
          expect(leaving).toHaveAttribute("data-leaving", "true");
          expect(screen.queryByRole("alert")).toBeNull();
          await act(() => vi.advanceTimersByTimeAsync(320));
        }
        expect(screen.queryByText("That broke.")).toBeNull();
        unmount();
      } finally {
        vi.useRealTimers();
      }
    }
  });

  it("the old page leaves before the new one enters; the sidebar's highlight moves by transform", async () => {
    preferReducedMotion(false);
    backend();
    window.location.hash = "#/";
    render(<AppRoot />);
    await flush();
    const talk = document.querySelector(".mlo-page")!;
    fireEvent.click(screen.getByRole("button", { name: "About" }));
    expect(talk).toHaveAttribute("data-leaving", "true");
    expect(screen.getByTestId("nav-indicator").style.transform).toMatch(/^translateY\(/);
    expect(screen.getByTestId("nav-indicator").style.top).toBe("");
    await act(() => new Promise((r) => setTimeout(r, 200)));
    const pages = document.querySelectorAll(".mlo-page");
    expect(pages).toHaveLength(1);
    expect(pages[0]).not.toHaveAttribute("data-leaving");
    expect(pages[0].textContent).toContain("v0.4.1");
  });

  it("a removed list item plays its way out at its old place", async () => {
    preferReducedMotion(false);
    vi.useFakeTimers();
    try {
      const one = { id: 1, n: "one" };
      const two = { id: 2, n: "two" };
      function List(props: { items: { id: number; n: string }[] }) {
        const drawn = useLeavingItems(props.items, (i) => i.id, 320);
        return (
          <>
            {drawn.map(({ item, leaving }) => (
              <AnimatedListItem key={item.id} leaving={leaving}>
                {item.n}
              </AnimatedListItem>
            ))}
          </>
        );
      }
      const { rerender, container } = render(<List items={[one, two]} />);
      rerender(<List items={[two]} />);
      const rows = [...container.querySelectorAll(".mlo-list-item")];
      expect(rows.map((r) => [r.textContent, r.getAttribute("data-leaving")])).toEqual([
        ["one", "true"],
        ["two", null],
      ]);
      await act(() => vi.advanceTimersByTimeAsync(320));
      expect([...container.querySelectorAll(".mlo-list-item")].map((r) => r.textContent)).toEqual(["two"]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("the dialog scales from 96 % and stays while it leaves", async () => {
    preferReducedMotion(false);
    const { rerender } = render(<ConfirmDialog open title="Sure?" onConfirm={() => {}} onCancel={() => {}} />);
    expect(screen.getByRole("dialog")).toHaveClass("mlo-dialog");
    rerender(<ConfirmDialog open={false} title="Sure?" onConfirm={() => {}} onCancel={() => {}} />);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.querySelector(".mlo-dialog-backdrop")).toHaveAttribute("data-leaving", "true");
  });
});
