// A control with its label tied to it by id rather than by wrapping: a drop-down list inside its
// label would lend the label the text of its chosen option.
import { useId, type ReactNode } from "react";

export function Labelled({
  label,
  labelClassName,
  className,
  children,
}: {
  label: string;
  labelClassName: string;
  className?: string;
  /** Draws the control, which takes the given id. */
  children: (id: string) => ReactNode;
}) {
  const id = useId();
  return (
    <div className={className}>
      <label htmlFor={id} className={labelClassName}>
        {label}
      </label>
      {children(id)}
    </div>
  );
}
