import { forwardRef, type TextareaHTMLAttributes } from "react";

type TextAreaProps = TextareaHTMLAttributes<HTMLTextAreaElement> & { mono?: boolean; label?: string };

export const TextArea = forwardRef<HTMLTextAreaElement, TextAreaProps>(function TextArea(
  { rows = 3, mono, label, className, ...rest },
  ref,
) {
  return (
    <textarea
      ref={ref}
      rows={rows}
      aria-label={rest["aria-labelledby"] ? undefined : label}
      {...rest}
      className={"mlo-textarea" + (mono ? " mono " : " ") + (className ?? "")}
    />
  );
});
