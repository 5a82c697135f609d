// The selections of the review queue and the history: sets of ids, which keep the order in
// which the ids were added.

/** The set without `id` when it holds it, else with `id` added at its end. */
export function toggled<T>(selection: ReadonlySet<T>, id: T): ReadonlySet<T> {
  const next = new Set(selection);
  if (!next.delete(id)) next.add(id);
  return next;
}
