export function SignalDot(props: { size?: number }) {
  return <span className="mlo-signal" style={{ width: props.size, height: props.size }} />;
}
