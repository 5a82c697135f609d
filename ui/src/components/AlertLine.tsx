// The line in which a tab shows a failure. Failures name paths, so the text is shown as a name.
import { Name } from "./Name";

/** A tab's alert line; nothing while the text is empty. */
export function AlertLine({ text }: { text: string }) {
  if (!text) return null;
  return (
    <p role="alert" className="text-sm break-all text-red-700 dark:text-red-300">
      <Name text={text} />
    </p>
  );
}
