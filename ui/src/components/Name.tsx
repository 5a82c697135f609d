// A name or a path in running text: its bidirectional controls shown as marks (names.ts), and the
// whole isolated, so that a right-to-left name never reorders the text around it.
import type { TFunction } from "i18next";
import { shownName } from "../names";

export function Name({
  text,
  className,
  withTitle = false,
}: {
  text: string | null | undefined;
  className?: string;
  /** Also as the tooltip, for a name that may be cut short. */
  withTitle?: boolean;
}) {
  const shown = shownName(text);
  return (
    <bdi className={className} title={withTitle ? shown : undefined}>
      {shown}
    </bdi>
  );
}

/** Stands for the name in the translated sentence until the name is drawn in its place. */
const NAME_SLOT = "\u0000name\u0000";

/** A translated sentence that holds one name under the placeholder `slot`, drawn as a `Name`. */
export function SentenceWithName({ t, textKey, slot, name }: { t: TFunction; textKey: string; slot: string; name: string }) {
  const [before, ...after] = t(textKey, { [slot]: NAME_SLOT }).split(NAME_SLOT);
  return (
    <>
      {before}
      <Name text={name} />
      {after.join(shownName(name))}
    </>
  );
}
