export function Switch(props: { checked: boolean; onChange: (v: boolean) => void; disabled?: boolean; label: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={props.checked}
      aria-label={props.label}
      disabled={props.disabled}
      className="mlo-switch"
      onClick={() => !props.disabled && props.onChange(!props.checked)}
    >
      <span className="mlo-switch-knob" />
    </button>
  );
}
