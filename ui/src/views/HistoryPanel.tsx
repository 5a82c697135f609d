// The history: the action log filtered and grouped by organizing run, the undo of chosen moves
// and renames after a confirmation inside the tab, and the clearing of the whole log.
//
// The log may hold tens of thousands of records. A row draws again only when its own record, the
// busy state or the page's language changes; a change of the selection draws no row, its boxes
// follow the selection in one pass (selection.ts). The shown rows come in turns (longList.ts), so
// that the first of them show without waiting for the rest.
import { memo, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { TFunction } from "i18next";
import { useTranslation } from "react-i18next";
import { BUTTON_CLASS, FIELD_CLASS, PRIMARY_BUTTON_CLASS } from "../classes";
import { AlertLine } from "../components/AlertLine";
import { ConfirmBox } from "../components/ConfirmBox";
import { Name } from "../components/Name";
import { OperationResultsList } from "../components/OperationResultsList";
import { useRowsInTurns } from "../components/longList";
import { sameButInitiallyChecked, toggled, useBoxesShowSelection } from "../components/selection";
import { actionText } from "../components/actionText";
import { mapCommandError } from "../errors";
import { en } from "../i18n/tables/en";
import type { ActionLog, OperationResult } from "../records";
import { invoke } from "../shell";
import { useAppStore } from "../store";

/** The six filter texts; `from` and `to` hold the local date-time fields' own texts. */
export interface HistoryFields {
  query: string;
  rule: string;
  extension: string;
  from: string;
  to: string;
  run_id: string;
}

export const EMPTY_HISTORY_FILTER: HistoryFields = { query: "", rule: "", extension: "", from: "", to: "", run_id: "" };

const PAGE_ROWS = 100;
const LEGACY_GROUP = "legacy";

/** Chosen record ids in the order they were chosen, which a Set keeps. */
type Selection = ReadonlySet<number>;

const NO_SELECTION: Selection = new Set();

/** A local date-time field's text as a UTC instant with milliseconds; "" stays not set. */
function utcText(local: string): string {
  return local ? new Date(local).toISOString() : "";
}

function isEligible(row: ActionLog): boolean {
  return !row.undone && !!row.fingerprint && (row.action === "move" || row.action === "rename");
}

function groupKey(row: ActionLog): string {
  return row.run_id || LEGACY_GROUP;
}

/** The drawn rows by run, in the order in which each run first occurs. */
function groupsOf(rows: ActionLog[]): [string, ActionLog[]][] {
  const groups = new Map<string, ActionLog[]>();
  for (const row of rows) {
    const key = groupKey(row);
    const members = groups.get(key);
    if (members) members.push(row);
    else groups.set(key, [row]);
  }
  return [...groups];
}

/**
 * The fields of `Date.prototype.toLocaleString()` in the web view's locale, in one formatter: each
 * call of toLocaleString makes a formatter of its own, which WebKit's engine pays for every time.
 * Made when the history first loads: the locale's calendar data it reads stays in the page's
 * memory, and the hidden window's page, which never shows the history, has no need of it.
 */
let localTimeFormat: Intl.DateTimeFormat | null = null;

function localTimeFormatter(): Intl.DateTimeFormat {
  localTimeFormat ??= new Intl.DateTimeFormat(undefined, {
    year: "numeric",
    month: "numeric",
    day: "numeric",
    hour: "numeric",
    minute: "numeric",
    second: "numeric",
  });
  return localTimeFormat;
}

function localTime(timestamp: string): string {
  return localTimeFormatter().format(new Date(timestamp));
}

function triggerText(t: TFunction, trigger: string): string {
  return Object.hasOwn(en.beta, trigger) && typeof en.beta[trigger as keyof typeof en.beta] === "string"
    ? t(`beta.${trigger}`)
    : trigger;
}

function FilterField({
  label,
  type,
  value,
  onChange,
}: {
  label: string;
  type: "text" | "datetime-local";
  value: string;
  onChange: (value: string) => void;
}) {
  return (
    <label className="block text-sm">
      {label}
      {/* Tab passes over date and time fields in some WebKitGTK builds unless they say they take it. */}
      <input
        type={type}
        tabIndex={0}
        className={FIELD_CLASS}
        value={value}
        data-empty={value === "" ? "" : undefined}
        onChange={(event) => onChange(event.target.value)}
      />
    </label>
  );
}

/**
 * One record; a change of the selection alone reaches its box through the panel
 * (useBoxesShowSelection). `t` comes from the panel, so that the rows need no hook of the page's
 * language.
 */
const HistoryRow = memo(function HistoryRow({
  row,
  initiallyChecked,
  busy,
  onToggle,
  t,
}: {
  row: ActionLog;
  initiallyChecked: boolean;
  busy: boolean;
  onToggle: (id: number) => void;
  t: TFunction;
}) {
  const suffix = row.undone
    ? ` · ${t("beta.undone")}`
    : row.action === "delete"
      ? ` · ${t("beta.trashHelp")}`
      : row.fingerprint
        ? ""
        : ` · ${t("beta.errors.history.unverified")}`;
  return (
    <li className="border-t border-border first:border-t-0">
      <label className="flex cursor-pointer gap-3 px-3 py-2 break-all">
        <input
          type="checkbox"
          className="mt-1 shrink-0"
          value={row.id}
          defaultChecked={initiallyChecked}
          disabled={busy || !isEligible(row)}
          onChange={() => onToggle(row.id)}
        />
        <span className="min-w-0 text-sm">
          <span className="block">
            <strong>
              <Name text={row.file_name} />
            </strong>
            {" · "}
            <Name text={row.file_type} /> · {actionText(t, row.action)}
          </span>
          <span className="block">
            <Name text={row.source_path} />
          </span>
          {row.destination_path ? (
            <span className="block">
              → <Name text={row.destination_path} />
            </span>
          ) : null}
          <span className="block text-xs text-text-muted">
            {localTime(row.timestamp)} · {row.file_size} B{suffix}
          </span>
        </span>
      </label>
    </li>
  );
}, sameButInitiallyChecked);

/** One run's drawn rows under its title, the time of its newest row and "Select this run". */
function RunGroup({
  runKey,
  members,
  busy,
  onSelectRun,
  t,
  children,
}: {
  runKey: string;
  members: ActionLog[];
  busy: boolean;
  onSelectRun: () => void;
  t: TFunction;
  children: ReactNode;
}) {
  const title = runKey === LEGACY_GROUP ? t("beta.legacy") : `${t("beta.run")} · ${triggerText(t, members[0].trigger)}`;
  return (
    <section aria-label={title} className="rounded-md border border-border">
      <div className="flex items-center justify-between gap-4 border-b border-border px-3 py-2">
        <div>
          <h3 className="text-sm font-semibold">{title}</h3>
          <p className="text-xs text-text-muted">{localTime(members[0].timestamp)}</p>
        </div>
        <button type="button" className={BUTTON_CLASS} disabled={busy} onClick={onSelectRun}>
          {t("beta.selectRun")}
        </button>
      </div>
      <ul data-long-list>{children}</ul>
    </section>
  );
}

export function HistoryPanel() {
  const { t } = useTranslation();
  const [filter, setFilter] = useState(EMPTY_HISTORY_FILTER);
  const [rows, setRows] = useState<ActionLog[]>([]);
  const [selection, setSelection] = useState<Selection>(NO_SELECTION);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [confirmingUndo, setConfirmingUndo] = useState(false);
  const [confirmingClear, setConfirmingClear] = useState(false);
  const [shownCount, setShownCount] = useState(PAGE_ROWS);
  const [undoResults, setUndoResults] = useState<OperationResult[]>([]);

  /** Loads the rows for the filter; its failure shows in the alert line and keeps the rows. */
  const fetchRows = async (fields: HistoryFields) => {
    setError("");
    // Both fields have one fixed layout, so text order is time order.
    if (fields.from && fields.to && fields.from > fields.to) {
      setError(t("beta.validation.date"));
      return;
    }
    try {
      const answer = invoke("history_cmd", {
        filter: { ...fields, from: utcText(fields.from), to: utcText(fields.to), run_id: "" },
      });
      // The rows' formatter is made while the native side looks them up, not after its answer.
      localTimeFormatter();
      const found = await answer;
      setRows(found);
      setSelection(NO_SELECTION);
      setConfirmingUndo(false);
      setShownCount(PAGE_ROWS);
    } catch (failure) {
      setError(mapCommandError(failure));
    }
  };

  const load = async (fields: HistoryFields) => {
    setBusy(true);
    try {
      await fetchRows(fields);
    } finally {
      setBusy(false);
    }
  };

  useEffect(() => {
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the first load is what the tab opens with
    load(EMPTY_HISTORY_FILTER);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- once, when the tab opens
  }, []);

  const undo = async () => {
    setBusy(true);
    setError("");
    try {
      setUndoResults(await invoke("undo_selected_cmd", { ids: [...selection] }));
      await fetchRows(filter);
      const { loadLogs, loadStats } = useAppStore.getState();
      await loadLogs();
      await loadStats();
    } catch (failure) {
      setError(mapCommandError(failure));
    } finally {
      setBusy(false);
      setConfirmingUndo(false);
    }
  };

  const clear = async () => {
    try {
      await invoke("clear_logs_cmd");
    } catch (failure) {
      setError(mapCommandError(failure));
      return;
    }
    setConfirmingClear(false);
    await load(filter);
  };

  const drawnRows = useRowsInTurns(Math.min(rows.length, shownCount), rows);
  const groups = useMemo(() => groupsOf(rows.slice(0, drawnRows)), [rows, drawnRows]);
  const panel = useRef<HTMLElement>(null);
  useBoxesShowSelection(panel, selection, Number);
  const setField = (field: keyof HistoryFields) => (value: string) =>
    setFilter((current) => ({ ...current, [field]: value }));
  // The same function for the tab's whole life, so that no row draws again for its sake.
  const toggle = useCallback((id: number) => setSelection((current) => toggled(current, id)), []);
  const selectRun = (key: string) =>
    setSelection((current) => {
      const next = new Set(current);
      for (const row of rows) if (groupKey(row) === key && isEligible(row)) next.add(row.id);
      return next;
    });

  return (
    <section ref={panel} aria-label={t("settings.history.title")} aria-busy={busy} className="space-y-4">
      <h2 className="text-lg font-semibold">{t("settings.history.title")}</h2>
      <form
        className="grid grid-cols-1 gap-3 sm:grid-cols-2"
        onSubmit={(event) => {
          event.preventDefault();
          if (!busy) load(filter);
        }}
      >
        <FilterField label={t("beta.search")} type="text" value={filter.query} onChange={setField("query")} />
        <FilterField label={t("beta.rule")} type="text" value={filter.rule} onChange={setField("rule")} />
        <FilterField label={t("beta.extension")} type="text" value={filter.extension} onChange={setField("extension")} />
        <FilterField label={t("beta.from")} type="datetime-local" value={filter.from} onChange={setField("from")} />
        <FilterField label={t("beta.to")} type="datetime-local" value={filter.to} onChange={setField("to")} />
        <div className="flex items-end gap-2">
          <button type="submit" className={BUTTON_CLASS} disabled={busy}>
            {t("beta.filter")}
          </button>
          <button
            type="button"
            className={BUTTON_CLASS}
            disabled={busy}
            onClick={() => {
              setFilter(EMPTY_HISTORY_FILTER);
              load(EMPTY_HISTORY_FILTER);
            }}
          >
            {t("beta.reset")}
          </button>
        </div>
      </form>
      <AlertLine text={error} />
      <OperationResultsList results={undoResults} />
      <div className="flex flex-wrap items-center gap-2">
        <button
          type="button"
          className={BUTTON_CLASS}
          disabled={busy}
          onClick={() => setSelection(new Set(rows.filter(isEligible).map((row) => row.id)))}
        >
          {t("beta.selectAll")}
        </button>
        <button
          type="button"
          className={BUTTON_CLASS}
          onClick={() => {
            setSelection(NO_SELECTION);
            setConfirmingUndo(false);
          }}
        >
          {t("beta.clearSelection")}
        </button>
        <span className="text-sm text-text-muted">{t("beta.selected", { count: selection.size })}</span>
        <button
          type="button"
          className={PRIMARY_BUTTON_CLASS}
          disabled={busy || selection.size === 0}
          onClick={() => setConfirmingUndo(true)}
        >
          {t("beta.undoSelection")}
        </button>
      </div>
      {confirmingUndo ? (
        <ConfirmBox label={t("beta.undoSelection")} help={t("beta.undoHelp")}>
          <ul className="max-h-48 overflow-y-auto text-sm break-all">
            {rows
              .filter((row) => selection.has(row.id))
              .map((row) => (
                <li key={row.id}>
                  <Name text={row.source_path} />
                </li>
              ))}
          </ul>
          <div className="flex gap-2">
            <button type="button" className={PRIMARY_BUTTON_CLASS} disabled={busy} onClick={undo}>
              {t("beta.confirmUndo", { count: selection.size })}
            </button>
            <button type="button" className={BUTTON_CLASS} disabled={busy} onClick={() => setConfirmingUndo(false)}>
              {t("beta.cancel")}
            </button>
          </div>
        </ConfirmBox>
      ) : null}
      {rows.length === 0 ? <p className="text-sm text-text-muted">{t("beta.noHistory")}</p> : null}
      {groups.map(([key, members]) => (
        <RunGroup key={key} runKey={key} members={members} busy={busy} onSelectRun={() => selectRun(key)} t={t}>
          {members.map((row) => (
            <HistoryRow
              key={row.id}
              row={row}
              initiallyChecked={selection.has(row.id)}
              busy={busy}
              onToggle={toggle}
              t={t}
            />
          ))}
        </RunGroup>
      ))}
      {rows.length > shownCount ? (
        <button type="button" className={BUTTON_CLASS} onClick={() => setShownCount((count) => count + PAGE_ROWS)}>
          {t("beta.more")}
        </button>
      ) : null}
      <button type="button" className={BUTTON_CLASS} onClick={() => setConfirmingClear(true)}>
        {t("beta.clearHistory")}
      </button>
      {confirmingClear ? (
        <ConfirmBox label={t("beta.clearHistory")} help={t("beta.confirmClear")}>
          <div className="flex gap-2">
            <button type="button" className={BUTTON_CLASS} disabled={busy} onClick={clear}>
              {t("beta.clearHistory")}
            </button>
            <button type="button" className={BUTTON_CLASS} onClick={() => setConfirmingClear(false)}>
              {t("beta.cancel")}
            </button>
          </div>
        </ConfirmBox>
      ) : null}
    </section>
  );
}
