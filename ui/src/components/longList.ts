// What a list of thousands of rows needs to show at once, while every row stays in the document
// for the keyboard, screen readers and find-in-page: the rows come in turns, a first turn that
// fills the window, then one turn per task until the list is whole, so that the first rows show
// without waiting for the last.
//
// The page's styles do their part for a list marked `data-long-list` (index.css): its boxes take
// the colour transition only where the user changed one box, since WebKit pays for each started
// transition, seen or not, and a choice that ticks thousands of boxes would wait for all of them.
import { useEffect, useState } from "react";

/** Rows drawn in the first turn: more than the tallest window holds. */
const FIRST_TURN = 40;
/** Rows added in each later turn. */
const LATER_TURN = 100;

/**
 * How many of `total` rows to draw now, never more than `total`. The count starts at the first
 * turn again whenever `list` is a different value (a new plan, say), and grows by one turn per
 * task until it covers `total`.
 */
export function useRowsInTurns(total: number, list: unknown): number {
  const [drawn, setDrawn] = useState({ list, count: FIRST_TURN });
  const count = drawn.list === list ? drawn.count : FIRST_TURN;
  if (drawn.list !== list) setDrawn({ list, count });
  useEffect(() => {
    if (count >= total) return;
    const turn = setTimeout(() => setDrawn((current) => ({ list, count: current.count + LATER_TURN })));
    return () => clearTimeout(turn);
  }, [count, total, list]);
  return Math.min(count, total);
}
