// What a list of thousands of rows needs to show at once and to stay quick, while every row
// stays in the document for the keyboard, screen readers and find-in-page:
// - the rows come in turns: a first turn that fills the window, then one turn per task until
//   the list is whole, so that the first rows show without waiting for the last;
// - the rows in or near the view carry `data-near-view`; index.css gives the boxes of the other
//   rows no colour transition, since WebKit pays for each started transition, seen or not, and
//   a choice that ticks thousands of boxes would wait for all of them.
import { useCallback, useEffect, useRef, useState } from "react";

/** Rows drawn in the first turn: more than the tallest window holds. */
const FIRST_TURN = 40;
/** Rows added in each later turn. */
const LATER_TURN = 100;

/**
 * How many of `total` rows to draw now. The count starts at the first turn again whenever `list`
 * is a different value (a new plan, say), and grows by one turn per task until it covers `total`.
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
  return count;
}

/**
 * A ref callback for the rows of one list: it marks each row that lies within a window's height
 * of the view of its scrolling ancestor (the settings window's `main`) with `data-near-view`.
 */
export function useNearViewMarks(): (row: HTMLElement | null) => (() => void) | undefined {
  const observer = useRef<IntersectionObserver | null>(null);
  useEffect(() => () => observer.current?.disconnect(), []);
  return useCallback((row: HTMLElement | null) => {
    if (!row) return undefined;
    observer.current ??= new IntersectionObserver(
      (changes) => {
        for (const change of changes) change.target.toggleAttribute("data-near-view", change.isIntersecting);
      },
      { root: row.closest("main"), rootMargin: "100% 0px" },
    );
    const watching = observer.current;
    watching.observe(row);
    return () => watching.unobserve(row);
  }, []);
}
