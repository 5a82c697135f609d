// The line in which a tab shows a failure.

/** A tab's alert line; nothing while the text is empty. */
export function AlertLine({ text }: { text: string }) {
  if (!text) return null;
  return (
    <p role="alert" className="text-sm break-all text-red-700 dark:text-red-300">
      {text}
    </p>
  );
}
