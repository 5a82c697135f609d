// The selections of the review queue and the history: sets of ids, which keep the order in
// which the ids were added, and the boxes that show them.
import { useLayoutEffect, type RefObject } from "react";

/** The set without `id` when it holds it, else with `id` added at its end. */
export function toggled<T>(selection: ReadonlySet<T>, id: T): ReadonlySet<T> {
  const next = new Set(selection);
  if (!next.delete(id)) next.add(id);
  return next;
}

/**
 * The comparison of `memo` for a row whose box shows the selection: the props are the same but for
 * `initiallyChecked`, which only the row's first drawing needs; the box follows every later change
 * through useBoxesShowSelection, so that no row draws again for the selection's sake.
 */
export function sameButInitiallyChecked<P extends { initiallyChecked: boolean }>(before: P, after: P): boolean {
  for (const key of Object.keys(after) as (keyof P)[]) {
    if (key !== "initiallyChecked" && !Object.is(before[key], after[key])) return false;
  }
  return true;
}

/**
 * Ticks each checkbox inside `list` whose id the selection holds and unticks the others, after
 * every drawing of the component that calls it and before the frame is painted. Each box carries
 * its id as its `value`, which `idOf` reads back, and is drawn ticked or not as the selection was
 * then (`defaultChecked`), so that a new row is painted right at once. The rows therefore need not
 * draw again when the selection changes: a choice that ticks thousands of boxes costs one pass
 * over the boxes, where drawing every row again would cost several times what the browser needs
 * for the boxes.
 */
export function useBoxesShowSelection<T>(
  list: RefObject<HTMLElement | null>,
  selection: ReadonlySet<T>,
  idOf: (value: string) => T,
): void {
  useLayoutEffect(() => {
    for (const box of list.current?.querySelectorAll<HTMLInputElement>("input[type=checkbox]") ?? []) {
      const checked = selection.has(idOf(box.value));
      if (box.checked !== checked) box.checked = checked;
    }
  });
}
