// The review queue: a preview plan of what the rules would do with the files, the choice of its
// operations, a confirmation inside the tab, and one result per file after the apply.
//
// The panel keeps at most one plan of the native side in use: a plan it stops using is discarded
// there (a new request, leaving the tab, the page going away), and an applied plan is used up, so
// plans never pile up against the native limit. Replies of requests overtaken by a later one are
// discarded unseen.
//
// A plan may list thousands of entries. A row draws again only when its own entry, the busy or
// confirming state or the page's language changes; a change of the selection draws no row, its
// boxes follow the selection in one pass (selection.ts). The rows come in turns (longList.ts),
// and rows off screen are laid out and painted only when they are scrolled to, yet every row is
// in the document for the keyboard, screen readers and find-in-page.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { TFunction } from "i18next";
import { useTranslation } from "react-i18next";
import { BUTTON_CLASS, PRIMARY_BUTTON_CLASS } from "../classes";
import { AlertLine } from "../components/AlertLine";
import { ConfirmBox } from "../components/ConfirmBox";
import { Name } from "../components/Name";
import { useRowsInTurns } from "../components/longList";
import { OperationResultsList } from "../components/OperationResultsList";
import { sameButInitiallyChecked, toggled, useBoxesShowSelection } from "../components/selection";
import { actionText } from "../components/actionText";
import { mapCommandError } from "../errors";
import type { OperationResult, Preview, PreviewEntry } from "../records";
import { invoke } from "../shell";
import { useAppStore } from "../store";

/** Files to trash, suspicious names and entries that cannot be carried out start unchecked. */
function isEligible(entry: PreviewEntry): boolean {
  return !entry.error && !entry.warning && entry.action !== "delete";
}

/** Chosen entry ids in the order they were chosen, which a Set keeps. */
type Selection = ReadonlySet<string>;

const NO_SELECTION: Selection = new Set();

function eligibleIds(preview: Preview): Selection {
  return new Set(preview.entries.filter(isEligible).map((entry) => entry.id));
}

function discard(id: string): Promise<unknown> {
  return invoke("discard_preview_cmd", { id }).catch(() => {});
}

/**
 * Digit grouping of the web view's locale, whatever the page's language. Made with the first size
 * shown, as the history's time formatter is, so that a page which shows none never reads the
 * locale's number data.
 */
let sizeFormat: Intl.NumberFormat | null = null;

function sizeText(size: number): string {
  sizeFormat ??= new Intl.NumberFormat();
  return sizeFormat.format(size);
}

/** The entry's text lines, which a change of its box leaves alone. */
const EntryLines = memo(function EntryLines({ entry, t }: { entry: PreviewEntry; t: TFunction }) {
  const destination = entry.action === "delete" ? t("settings.rules.recycleBin") : entry.destination;
  return (
    <span className="min-w-0 text-sm">
      <span className="block font-medium">
        <Name text={entry.source} />
      </span>
      <span className="block">
        <Name text={entry.rule} /> · {actionText(t, entry.action)} · {sizeText(entry.size)} B
      </span>
      {destination ? (
        <span className="block text-text-muted">
          <Name text={destination} />
        </span>
      ) : null}
    </span>
  );
});

/**
 * One entry. Its props stay the same objects from one drawing of the list to the next unless they
 * changed, so unchanged rows are skipped; a change of the selection alone reaches its box through
 * the panel (useBoxesShowSelection). `t` comes from the panel: a hook of the page's language in
 * each of thousands of rows would cost more than the row itself.
 */
const EntryRow = memo(function EntryRow({
  entry,
  initiallyChecked,
  disabled,
  onToggle,
  t,
}: {
  entry: PreviewEntry;
  initiallyChecked: boolean;
  disabled: boolean;
  onToggle: (id: string) => void;
  t: TFunction;
}) {
  return (
    <li className="rounded-md border border-border p-3 [contain-intrinsic-size:auto_5.5rem] [content-visibility:auto]">
      <label className="flex cursor-pointer gap-3 break-all">
        <input
          type="checkbox"
          className="mt-1 shrink-0"
          value={entry.id}
          defaultChecked={initiallyChecked}
          disabled={disabled || !!entry.error}
          onChange={() => onToggle(entry.id)}
        />
        <EntryLines entry={entry} t={t} />
      </label>
      {entry.warning ? <p className="mt-2 text-sm text-amber-800 dark:text-amber-200">{t("beta.warning")}</p> : null}
      {entry.error ? (
        <p className="mt-2 text-sm text-text-muted">
          <Name text={mapCommandError(entry.error)} />
        </p>
      ) : null}
    </li>
  );
}, sameButInitiallyChecked);

export function ReviewPanel({ paths }: { paths: string[] | null }) {
  const { t } = useTranslation();
  const [preview, setPreview] = useState<Preview | null>(null);
  const [selection, setSelection] = useState<Selection>(NO_SELECTION);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");
  const [confirming, setConfirming] = useState(false);
  const [results, setResults] = useState<OperationResult[]>([]);
  // Bookkeeping that never draws: the plan the native side still holds for this panel, and the
  // number of the latest preview request.
  const plan = useRef({ held: null as string | null, request: 0 });

  const requestPreview = async (reviewed: string[] | null) => {
    const bookkeeping = plan.current;
    const number = ++bookkeeping.request;
    const latest = () => number === bookkeeping.request;
    setLoading(true);
    setError("");
    setConfirming(false);
    setResults([]);
    try {
      const held = bookkeeping.held;
      if (held !== null) {
        await discard(held);
        if (bookkeeping.held === held) bookkeeping.held = null;
      }
      if (latest()) setPreview(null);
      const reply = await invoke("preview_cmd", { paths: reviewed && reviewed.length > 0 ? reviewed : null });
      if (!latest()) {
        await discard(reply.id);
        return;
      }
      bookkeeping.held = reply.id;
      setPreview(reply);
      setSelection(eligibleIds(reply));
    } catch (failure) {
      if (latest()) setError(mapCommandError(failure));
    } finally {
      if (latest()) setLoading(false);
    }
  };

  // A new list of paths is a new request even when it names the same files.
  useEffect(() => {
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the request is what the panel is for
    requestPreview(paths);
  }, [paths]);

  useEffect(() => {
    const bookkeeping = plan.current;
    // A page that goes away with the window discards its plan; best effort, nothing waits for it.
    const leave = () => {
      bookkeeping.request += 1;
      if (bookkeeping.held !== null) discard(bookkeeping.held);
      bookkeeping.held = null;
    };
    window.addEventListener("pagehide", leave);
    return () => {
      window.removeEventListener("pagehide", leave);
      leave();
    };
  }, []);

  const apply = async () => {
    if (!preview || selection.size === 0) return;
    setLoading(true);
    setError("");
    try {
      const reply = await invoke("apply_preview_cmd", { id: preview.id, selected: [...selection] });
      setResults(reply);
      // The apply used the plan up: there is nothing left to discard.
      if (plan.current.held === preview.id) plan.current.held = null;
      setPreview(null);
      setSelection(NO_SELECTION);
      setConfirming(false);
      const { loadLogs, loadStats, getPendingFiles } = useAppStore.getState();
      const reloads = await Promise.allSettled([loadLogs(), loadStats(), getPendingFiles()]);
      const failed = reloads.find((reload) => reload.status === "rejected");
      if (failed) setError(mapCommandError(failed.reason));
    } catch (failure) {
      setError(mapCommandError(failure));
      setConfirming(false);
    } finally {
      setLoading(false);
    }
  };

  // The same function for the panel's whole life, so that no row draws again for its sake.
  const toggle = useCallback((id: string) => setSelection((current) => toggled(current, id)), []);

  const shown = useMemo(
    () => (preview ? (confirming ? preview.entries.filter((entry) => selection.has(entry.id)) : preview.entries) : []),
    [preview, confirming, selection],
  );
  const drawnRows = useRowsInTurns(shown.length, preview);
  const list = useRef<HTMLUListElement>(null);
  useBoxesShowSelection(list, selection, String);

  return (
    <section aria-label={t("beta.review")} aria-busy={loading} className="space-y-4">
      <div className="flex items-center justify-between gap-4">
        <h2 className="text-lg font-semibold">{t("beta.review")}</h2>
        <button type="button" className={BUTTON_CLASS} disabled={loading} onClick={() => requestPreview(paths)}>
          {t("beta.refresh")}
        </button>
      </div>
      <p className="text-sm text-text-muted">{t("beta.previewHelp")}</p>
      {loading ? <p role="status">{t("beta.loading")}</p> : null}
      <AlertLine text={error} />
      <OperationResultsList results={results} />
      {preview ? (
        <>
          <div className="flex flex-wrap items-center gap-2">
            <button
              type="button"
              className={BUTTON_CLASS}
              disabled={loading || confirming}
              onClick={() => setSelection(eligibleIds(preview))}
            >
              {t("beta.selectAll")}
            </button>
            <button
              type="button"
              className={BUTTON_CLASS}
              disabled={loading || confirming}
              onClick={() => setSelection(NO_SELECTION)}
            >
              {t("beta.clearSelection")}
            </button>
            <span className="text-sm text-text-muted">{t("beta.selected", { count: selection.size })}</span>
          </div>
          {preview.entries.length === 0 ? <p className="my-6 text-sm text-text-muted">{t("beta.empty")}</p> : null}
          {confirming ? (
            <ConfirmBox label={t("beta.apply")} help={t("beta.confirmHelp")}>
              <div className="flex gap-2">
                <button type="button" className={PRIMARY_BUTTON_CLASS} disabled={loading} onClick={apply}>
                  {t("beta.confirm", { count: selection.size })}
                </button>
                <button type="button" className={BUTTON_CLASS} disabled={loading} onClick={() => setConfirming(false)}>
                  {t("beta.cancel")}
                </button>
              </div>
            </ConfirmBox>
          ) : null}
          <ul ref={list} className="space-y-2" data-long-list>
            {shown.slice(0, drawnRows).map((entry) => (
              <EntryRow
                key={entry.id}
                entry={entry}
                initiallyChecked={selection.has(entry.id)}
                disabled={loading || confirming}
                onToggle={toggle}
                t={t}
              />
            ))}
          </ul>
          {confirming ? null : (
            <button
              type="button"
              className={PRIMARY_BUTTON_CLASS}
              disabled={loading || selection.size === 0}
              onClick={() => setConfirming(true)}
            >
              {t("beta.apply")}
            </button>
          )}
        </>
      ) : null}
    </section>
  );
}
