// The button that removes one entry of a list: its tooltip is the bare action, while assistive
// technology hears which entry it removes.
import { Trash2, X } from "../icons";

const GLYPHS = { x: X, trash: Trash2 };

export function RemoveButton({
  label,
  subject,
  glyph,
  onClick,
  className,
}: {
  label: string;
  subject: string;
  glyph: keyof typeof GLYPHS;
  onClick: () => void;
  className: string;
}) {
  const Glyph = GLYPHS[glyph];
  return (
    <button type="button" title={label} aria-label={`${label}: ${subject}`} onClick={onClick} className={className}>
      <Glyph size={14} />
    </button>
  );
}
