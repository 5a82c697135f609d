// A button that shows only an icon: its label is both its tooltip and the name that assistive
// technology reads, so the two can never differ.
import type { ButtonHTMLAttributes } from "react";
import type { Icon } from "../icons";

type IconButtonProps = {
  label: string;
  icon: Icon;
  /** The icon's size in pixels. */
  size: number;
  className: string;
} & Omit<ButtonHTMLAttributes<HTMLButtonElement>, "type" | "title" | "aria-label" | "className" | "children">;

export function IconButton({ label, icon: Glyph, size, ...button }: IconButtonProps) {
  return (
    <button type="button" title={label} aria-label={label} {...button}>
      <Glyph size={size} />
    </button>
  );
}
