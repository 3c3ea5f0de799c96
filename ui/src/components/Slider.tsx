export function Slider(props: {
  value: number;
  min: number;
  max: number;
  step?: number;
  onChange: (v: number) => void;
  unit?: string;
  format?: (v: number) => string;
  label: string;
}) {
  const text = props.format ? props.format(props.value) : `${props.value}${props.unit ?? ""}`;
  const pct = props.max > props.min ? ((props.value - props.min) / (props.max - props.min)) * 100 : 0;
  return (
    <div className="mlo-slider-box">
      <div className="mlo-slider-value">{text}</div>
      <div className="mlo-slider">
        <div className="mlo-slider-track" />
        <div className="mlo-slider-fill" style={{ width: `${pct}%` }} />
        <div className="mlo-slider-thumb" style={{ left: `calc(${pct}% - 7px)` }} />
        <input
          type="range"
          className="mlo-slider-input"
          aria-label={props.label}
          aria-valuetext={text}
          min={props.min}
          max={props.max}
          step={props.step}
          value={props.value}
          onChange={(e) => props.onChange(Number(e.target.value))}
        />
      </div>
    </div>
  );
}
