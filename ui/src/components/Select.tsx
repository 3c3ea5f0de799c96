import { useEffect, useMemo, useRef, useState, type CSSProperties, type KeyboardEvent } from "react";

export interface SelectOption<V extends string | number = string> {
  value: V;
  label: string;
}

// One option's height, as the stylesheet draws it: the list's height is worked out from it.
const ROW = 34;

function randomId(): string {
  let s = "";
  for (let i = 0; i < 6; i++) s += Math.floor(Math.random() * 36).toString(36);
  return "mlo-select-" + s;
}

export function Select<V extends string | number>(props: {
  value: V | null | undefined;
  options: SelectOption<V>[];
  onChange: (v: V) => void;
  label: string;
  mono?: boolean;
  className?: string;
  style?: CSSProperties;
}) {
  const { options } = props;
  const id = useMemo(randomId, []);
  const [open, setOpen] = useState(false);
  const [up, setUp] = useState(false);
  const selectedIndex = Math.max(
    0,
    options.findIndex((o) => o.value === props.value),
  );
  const [highlight, setHighlight] = useState(selectedIndex);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);

  const openList = () => {
    const listHeight = Math.min(240, ROW * options.length) + 12;
    const rect = button.current?.getBoundingClientRect();
    if (rect) {
      const below = window.innerHeight - rect.bottom;
      const above = rect.top;
      setUp(below < listHeight && above > below);
    }
    setHighlight(selectedIndex);
    setOpen(true);
  };

  const choose = (i: number) => {
    const o = options[i];
    setOpen(false);
    button.current?.focus();
    if (o) props.onChange(o.value);
  };

  useEffect(() => {
    if (!open) return;
    const down = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", down);
    return () => document.removeEventListener("mousedown", down);
  }, [open]);

  const onKeyDown = (e: KeyboardEvent) => {
    if (!open) {
      if (["Enter", " ", "ArrowDown", "ArrowUp"].includes(e.key)) {
        e.preventDefault();
        openList();
      }
      return;
    }
    const last = options.length - 1;
    switch (e.key) {
      case "Escape":
        e.preventDefault();
        setOpen(false);
        break;
      case "ArrowDown":
        e.preventDefault();
        setHighlight((h) => Math.min(last, h + 1));
        break;
      case "ArrowUp":
        e.preventDefault();
        setHighlight((h) => Math.max(0, h - 1));
        break;
      case "Home":
        e.preventDefault();
        setHighlight(0);
        break;
      case "End":
        e.preventDefault();
        setHighlight(last);
        break;
      case "Enter":
      case " ":
        e.preventDefault();
        choose(highlight);
        break;
      case "Tab":
        setOpen(false);
        break;
    }
  };

  const current = options[selectedIndex];
  return (
    <div ref={root} className={"mlo-listbox " + (props.className ?? "")} style={props.style}>
      <button
        ref={button}
        type="button"
        role="combobox"
        aria-label={props.label}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={id}
        aria-activedescendant={open ? `${id}-${highlight}` : undefined}
        onClick={() => (open ? setOpen(false) : openList())}
        onKeyDown={onKeyDown}
        className={"mlo-listbox-button" + (props.mono ? " mono" : "")}
      >
        <span className="truncate flex-1">{current?.label ?? ""}</span>
        <span aria-hidden="true" className="mlo-listbox-arrow">
          ▾
        </span>
      </button>
      {open && (
        <ul
          id={id}
          role="listbox"
          aria-label={props.label}
          data-mlo-placement={up ? "up" : "down"}
          onMouseDown={(e) => e.preventDefault()}
          className="mlo-listbox-list"
        >
          {options.map((o, i) => (
            <li
              key={String(o.value)}
              id={`${id}-${i}`}
              role="option"
              aria-selected={i === selectedIndex}
              onMouseEnter={() => setHighlight(i)}
              onClick={() => choose(i)}
              className={"mlo-listbox-option" + (props.mono ? " mono" : "")}
              data-mlo-highlight={i === highlight ? "" : undefined}
            >
              <span className="truncate flex-1">{o.label}</span>
              {i === selectedIndex && <span aria-hidden="true">✓</span>}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
