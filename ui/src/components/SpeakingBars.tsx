export function SpeakingBars(props: { height?: number }) {
  const h = props.height ?? 14;
  return (
    <span aria-hidden="true" className="mlo-speaking-bars" style={{ height: h }}>
      {[0, 0.12, 0.24].map((d) => (
        <span key={d} className="mlo-tts-bar" style={{ height: h, animationDelay: `${d}s` }} />
      ))}
    </span>
  );
}
