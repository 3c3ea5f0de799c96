import { forwardRef, type CSSProperties, type InputHTMLAttributes, type ReactNode } from "react";

type TextInputProps = InputHTMLAttributes<HTMLInputElement> & {
  mono?: boolean;
  leading?: ReactNode;
  trailing?: ReactNode;
  label?: string;
  containerClassName?: string;
  containerStyle?: CSSProperties;
};

export const TextInput = forwardRef<HTMLInputElement, TextInputProps>(function TextInput(
  { mono, leading, trailing, label, containerClassName, containerStyle, className, ...rest },
  ref,
) {
  const named = rest["aria-labelledby"] ? undefined : label;
  return (
    <div data-mlo-input="" className={containerClassName} style={containerStyle}>
      {leading}
      <input
        ref={ref}
        aria-label={named}
        {...rest}
        className={"mlo-input-field" + (mono ? " mono " : " ") + (className ?? "")}
      />
      {trailing}
    </div>
  );
});
