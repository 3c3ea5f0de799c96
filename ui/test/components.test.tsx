import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { Select } from "../src/components/Select";
import { Chip, ErrorNote, ProgressBar, Slider, Switch, WarnNote } from "../src/components/ui";

const options = [
  { value: "a", label: "Alpha" },
  { value: "b", label: "Beta" },
  { value: "c", label: "Gamma" },
];

describe("Select", () => {
  it("shows the first option when the value matches none, and choosing it reports it", () => {
    const onChange = vi.fn();
    render(<Select label="Pick" value="zzz" options={options} onChange={onChange} />);
    const box = screen.getByRole("combobox", { name: "Pick" });
    expect(box).toHaveTextContent("Alpha");
    fireEvent.click(box);
    fireEvent.click(screen.getByRole("option", { name: /Alpha/ }));
    expect(onChange).toHaveBeenCalledWith("a");
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(box).toHaveFocus();
  });

  it("keyboard: opens on Down, moves, stops at the ends, Enter chooses, Escape closes", () => {
    const onChange = vi.fn();
    render(<Select label="Pick" value="b" options={options} onChange={onChange} />);
    const box = screen.getByRole("combobox");
    fireEvent.keyDown(box, { key: "ArrowDown" });
    expect(box).toHaveAttribute("aria-expanded", "true");
    expect(box.getAttribute("aria-activedescendant")).toMatch(/^mlo-select-[0-9a-z]{6}-1$/);
    fireEvent.keyDown(box, { key: "ArrowDown" });
    fireEvent.keyDown(box, { key: "ArrowDown" });
    expect(box.getAttribute("aria-activedescendant")).toMatch(/-2$/);
    fireEvent.keyDown(box, { key: "Home" });
    fireEvent.keyDown(box, { key: "ArrowUp" });
    expect(box.getAttribute("aria-activedescendant")).toMatch(/-0$/);
    fireEvent.keyDown(box, { key: "Enter" });
    expect(onChange).toHaveBeenCalledWith("a");
    fireEvent.keyDown(box, { key: " " });
    fireEvent.keyDown(box, { key: "Escape" });
    expect(box).toHaveAttribute("aria-expanded", "false");
  });

  it("opens upwards only when there is more room above than below", () => {
    render(<Select label="Pick" value="a" options={options} onChange={() => {}} />);
    const box = screen.getByRole("combobox");
    const place = (top: number) => {
      box.getBoundingClientRect = () => ({
        top,
        bottom: top + 34,
        left: 0,
        right: 100,
        width: 100,
        height: 34,
        x: 0,
        y: top,
        toJSON() {},
      });
      fireEvent.click(box);
      const where = screen.getByRole("listbox").getAttribute("data-mlo-placement");
      fireEvent.mouseDown(document.body);
      return where;
    };
    const h = window.innerHeight;
    expect(place(h - 60)).toBe("up");
    expect(place(10)).toBe("down");
    expect(place(50)).toBe("down"); // little room below, even less above
  });
});

describe("small components", () => {
  it("ProgressBar clamps and has no value when indeterminate", () => {
    const { rerender } = render(<ProgressBar value={140} />);
    expect(screen.getByRole("progressbar")).toHaveAttribute("aria-valuenow", "100");
    rerender(<ProgressBar value={null} />);
    expect(screen.getByRole("progressbar")).not.toHaveAttribute("aria-valuenow");
  });

  it("notes draw nothing without a message", () => {
    const { container } = render(
      <>
        <ErrorNote message="" />
        <WarnNote message={null} />
      </>,
    );
    expect(container).toBeEmptyDOMElement();
    render(<WarnNote message="careful" onDismiss={() => {}} />);
    expect(screen.getByRole("status")).toHaveTextContent("careful");
    expect(screen.getByRole("button", { name: "Dismiss" })).toBeInTheDocument();
  });

  it("Chip pops only when it turns on, not on first display", () => {
    function Toggle(props: { start: boolean }) {
      const [on, setOn] = useState(props.start);
      return (
        <Chip on={on} onClick={() => setOn(!on)}>
          x
        </Chip>
      );
    }
    render(<Toggle start={true} />);
    const chip = screen.getByRole("button", { name: "x" });
    expect(chip).not.toHaveAttribute("data-mlo-pop");
    fireEvent.click(chip);
    expect(chip).not.toHaveAttribute("data-mlo-pop");
    fireEvent.click(chip);
    expect(chip).toHaveAttribute("data-mlo-pop", "true");
  });

  it("Switch and Slider report values", () => {
    const onSwitch = vi.fn();
    const onSlide = vi.fn();
    render(
      <>
        <Switch checked={false} onChange={onSwitch} label="S" />
        <Switch checked={false} onChange={onSwitch} label="D" disabled />
        <Slider label="L" min={0} max={1} step={0.05} value={0.5} onChange={onSlide} unit="%" />
      </>,
    );
    fireEvent.click(screen.getByRole("switch", { name: "S" }));
    fireEvent.click(screen.getByRole("switch", { name: "D" }));
    expect(onSwitch.mock.calls).toEqual([[true]]);
    fireEvent.change(screen.getByRole("slider", { name: "L" }), { target: { value: "0.25" } });
    expect(onSlide).toHaveBeenCalledWith(0.25);
    expect(screen.getByText("0.5%")).toBeInTheDocument();
  });
});
