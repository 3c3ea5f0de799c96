export function SkeletonList(props: { count?: number; height?: number }) {
  return (
    <div aria-hidden="true">
      {Array.from({ length: props.count ?? 3 }, (_, i) => (
        <div key={i} className="mlo-shimmer mlo-skeleton" style={{ height: props.height }} />
      ))}
    </div>
  );
}
