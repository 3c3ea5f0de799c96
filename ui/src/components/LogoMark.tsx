export function LogoMark(props: { size?: number; color?: string }) {
  const c = props.color ?? "currentColor";
  return (
    <svg width={props.size ?? 20} height={props.size ?? 20} viewBox="0 0 24 24" aria-hidden="true" fill="none">
      <path
        d="M4 14 Q4 8 8 8 L14 8 Q18 8 18 12 Q18 16 14 16 L9 16 L6 19 L6 16 Q4 16 4 14 Z"
        fill={c}
        fillOpacity={0.14}
      />
      <g stroke={c} strokeWidth={1.6} strokeLinecap="round">
        <line x1="9" y1="11" x2="9" y2="13" />
        <line x1="11.5" y1="9.5" x2="11.5" y2="14.5" />
        <line x1="14" y1="10.5" x2="14" y2="13.5" />
      </g>
    </svg>
  );
}
