// Shared motion presets. Animations are CSS transitions and keyframes; these values keep them in step.
export const ease = "cubic-bezier(.2, .7, .2, 1)";
export const fastTransition = { duration: 0.18, ease };
export const slowTransition = { duration: 0.32, ease };
export const springTransition = { stiffness: 360, damping: 36, mass: 0.7 };
/** The spring above, approximated as a CSS timing for transitions of size and position. */
export const springCss = "0.32s cubic-bezier(.2, .9, .25, 1.05)";
export const fadeUp = { from: { opacity: 0, transform: "translateY(4px)" }, transition: fastTransition };
export const collapseReveal = { from: { height: 0, opacity: 0 }, transition: springTransition };

export function prefersReducedMotion(): boolean {
  try {
    return typeof window !== "undefined" && typeof window.matchMedia === "function"
      ? window.matchMedia("(prefers-reduced-motion: reduce)").matches
      : false;
  } catch {
    return false;
  }
}
