export function Spinner(props: { size?: number }) {
  return <span className="mlo-spinner" aria-hidden="true" style={{ width: props.size, height: props.size }} />;
}
