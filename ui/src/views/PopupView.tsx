// The tray popup: organize now, the files waiting for the user, the latest actions, this week's
// counts, a toast for each organized file and the offer of a found update. The hidden window
// runs this view too, for its loads, polling, subscription and update check, and draws nothing.
import { useEffect, useState, type ReactElement } from "react";
import { useTranslation } from "react-i18next";
import { useShallow } from "zustand/react/shallow";
import { AlertLine } from "../components/AlertLine";
import { IconButton } from "../components/IconButton";
import {
  Archive,
  ExternalLink,
  File,
  FileText,
  FolderOpen,
  Image,
  Inbox,
  Music,
  Package,
  RotateCcw,
  Sparkles,
  Video,
  X,
  type Icon,
} from "../icons";
import { Name, SentenceWithName } from "../components/Name";
import { shownName } from "../names";
import { firstFailure, mapCommandError } from "../errors";
import { joinPendingPath, parentFolder } from "../paths";
import type { ActionLog, FileOrganizedPayload, PendingFile } from "../records";
import { checkForUpdate, DRAG_REGION_ATTRIBUTE, invoke, listen, restartProgram, type Update } from "../shell";
import { useAppStore } from "../store";
import { onShown, useShownOnce } from "../visibility";

const POLL_INTERVAL_MS = 3_000;
const TOAST_DURATION_MS = 30_000;
const RECENT_ACTION_COUNT = 5;

interface Toast {
  file: string;
  destination_folder: string;
  message: string | null;
}

const FILE_TYPE_ICONS: [string, Icon][] = [
  ["image", Image],
  ["music", Music],
  ["video", Video],
  ["archive", Archive],
  ["install", Package],
  ["document", FileText],
];

/** The icon for a record's file type, which is the name of the rule that handled the file. */
function iconForFileType(fileType: string): ReactElement {
  const name = fileType.toLowerCase();
  const FileTypeIcon = FILE_TYPE_ICONS.find(([word]) => name.includes(word))?.[1] ?? File;
  return <FileTypeIcon size={14} className="shrink-0 text-text-muted" />;
}

/** A count's share of the week, to the nearest whole percent with halves going up. */
function weeklyPercent(count: number, total: number): number {
  return total > 0 ? Math.round((count / total) * 100) : 0;
}

function openFolder(path: string | null) {
  if (path) invoke("open_folder_cmd", { path }).catch((error) => console.error("Failed to open folder", error));
}

function closePopup() {
  invoke("close_popup").catch(() => {});
}

function PopupHeader() {
  const { t } = useTranslation();
  return (
    <header
      {...{ [DRAG_REGION_ATTRIBUTE]: "" }}
      className="flex shrink-0 items-center justify-between border-b border-border bg-surface-dark px-3 py-2"
    >
      <div className="flex items-center gap-2">
        <Sparkles size={16} className="text-primary" />
        <span className="text-sm font-semibold">{t("popup.title")}</span>
      </div>
      <IconButton
        label={t("popup.quit")}
        icon={X}
        size={14}
        onClick={closePopup}
        className="rounded-md p-1 text-text-muted transition-colors hover:bg-border hover:text-text"
      />
    </header>
  );
}

function WaitingFiles({
  pendingFiles,
  selection,
  onSelectionChange,
  onOrganizeSelected,
  busy,
}: {
  pendingFiles: PendingFile[];
  selection: string[];
  onSelectionChange: (selection: string[]) => void;
  onOrganizeSelected: () => void;
  busy: boolean;
}) {
  const { t } = useTranslation();
  const allSelected = selection.length === pendingFiles.length;
  const toggle = (path: string) =>
    onSelectionChange(selection.includes(path) ? selection.filter((entry) => entry !== path) : [...selection, path]);
  return (
    <div className="rounded-md border border-border bg-surface-dark p-2">
      <div className="flex items-center justify-between text-xs">
        <span className="font-medium">{t("popup.pendingFiles", { count: pendingFiles.length })}</span>
        <button
          type="button"
          className="text-primary hover:underline"
          onClick={() =>
            onSelectionChange(allSelected ? [] : pendingFiles.map(([folder, name]) => joinPendingPath(folder, name)))
          }
        >
          {t(allSelected ? "popup.clearSelection" : "popup.selectAll")}
        </button>
      </div>
      <ul className="mt-1 max-h-20 overflow-y-auto" aria-label={t("popup.pendingFiles", { count: pendingFiles.length })}>
        {pendingFiles.map(([folder, name]) => {
          const path = joinPendingPath(folder, name);
          return (
            <li key={path}>
              <label className="flex cursor-pointer items-center gap-2 py-0.5 text-xs" title={shownName(path)}>
                <input type="checkbox" checked={selection.includes(path)} onChange={() => toggle(path)} />
                <Name text={name} className="truncate" />
              </label>
            </li>
          );
        })}
      </ul>
      <button
        type="button"
        disabled={selection.length === 0 || busy}
        onClick={onOrganizeSelected}
        className="mt-2 w-full rounded-md border border-primary px-3 py-1.5 text-xs font-medium text-primary transition-colors hover:bg-primary/10 disabled:cursor-not-allowed disabled:opacity-60"
      >
        {t("popup.organizeSelected", { count: selection.length })}
      </button>
    </div>
  );
}

const ACTION_BUTTON_CLASS = "rounded p-1 text-text-muted transition-colors hover:bg-border hover:text-text";

function RecentAction({ record }: { record: ActionLog }) {
  const { t } = useTranslation();
  const canUndo = !record.undone && record.id != null && record.action === "move" && !!record.destination_path;
  return (
    <li className="flex items-center gap-2 rounded-md bg-surface-dark px-2 py-1.5 text-xs">
      {iconForFileType(record.file_type)}
      <Name text={record.file_name} className="min-w-0 flex-1 truncate" withTitle />
      <Name text={record.file_type} className="max-w-20 truncate text-text-muted" />
      {canUndo ? (
        <>
          <IconButton
            label={t("popup.openActionFolder")}
            icon={FolderOpen}
            size={12}
            onClick={() => openFolder(parentFolder(record.destination_path))}
            className={ACTION_BUTTON_CLASS}
          />
          <IconButton
            label={t("popup.undo")}
            icon={RotateCcw}
            size={12}
            onClick={() =>
              useAppStore
                .getState()
                .undoAction(record.id)
                .catch(() => {})
            }
            className={ACTION_BUTTON_CLASS}
          />
        </>
      ) : null}
    </li>
  );
}

function SectionHeading({ children }: { children: string }) {
  return <h2 className="mb-2 text-[11px] font-semibold tracking-wider text-text-muted uppercase">{children}</h2>;
}

function RecentActions() {
  const { t } = useTranslation();
  const logs = useAppStore((state) => state.logs);
  return (
    <section className="flex-1 px-3 py-2">
      <SectionHeading>{t("popup.recentActions")}</SectionHeading>
      {logs.length === 0 ? (
        <div className="flex flex-col items-center gap-2 py-4 text-xs text-text-muted">
          <Inbox size={28} className="opacity-60" />
          <span>{t("popup.noActions")}</span>
        </div>
      ) : (
        <ul className="space-y-1">
          {logs.slice(0, RECENT_ACTION_COUNT).map((record) => (
            <RecentAction key={record.id} record={record} />
          ))}
        </ul>
      )}
    </section>
  );
}

function WeeklyStats() {
  const { t } = useTranslation();
  const stats = useAppStore((state) => state.stats);
  if (stats.length === 0) return null;
  const total = stats.reduce((sum, entry) => sum + entry.count, 0);
  return (
    <section className="border-t border-border px-3 py-2">
      <SectionHeading>{t("popup.weeklyStats")}</SectionHeading>
      <ul className="space-y-1">
        {stats.map((entry) => {
          const percent = weeklyPercent(entry.count, total);
          return (
            <li key={entry.file_type} className="flex items-center gap-2 text-[11px]">
              <Name text={entry.file_type} className="w-16 truncate text-text-muted" />
              <div className="h-1.5 flex-1 rounded-full bg-border">
                <div className="h-full rounded-full bg-primary transition-all" style={{ width: `${percent}%` }} />
              </div>
              <span className="w-8 text-right text-text-muted">{percent}%</span>
            </li>
          );
        })}
      </ul>
    </section>
  );
}

function OrganizedToast({ toast, onDismiss }: { toast: Toast; onDismiss: () => void }) {
  const { t } = useTranslation();
  const open = () => {
    invoke("open_folder_cmd", { path: toast.destination_folder })
      .catch((error) => console.error("Failed to open folder", error))
      .finally(onDismiss);
  };
  return (
    <div
      role="button"
      tabIndex={0}
      onPointerDown={open}
      onKeyDown={(event) => {
        if (event.key === "Enter" || event.key === " ") open();
      }}
      className="mx-3 my-2 shrink-0 cursor-pointer rounded-md border border-primary/20 bg-primary/10 px-3 py-2 text-xs transition-colors hover:bg-primary/20"
    >
      <div className="flex items-center gap-1.5">
        <ExternalLink size={12} className="shrink-0 text-primary" />
        <span className="min-w-0 flex-1 truncate text-primary">
          {toast.message ? (
            <Name text={toast.message} />
          ) : (
            <SentenceWithName t={t} textKey="popup.organized" slot="file" name={toast.file} />
          )}
        </span>
        <IconButton
          label={t("common.close")}
          icon={X}
          size={10}
          onPointerDown={(event) => event.stopPropagation()}
          onKeyDown={(event) => event.stopPropagation()}
          onClick={onDismiss}
          className="rounded p-0.5 text-text-muted hover:text-text"
        />
      </div>
      <p className="mt-0.5 truncate text-text-muted"><SentenceWithName t={t} textKey="popup.openFolder" slot="folder" name={toast.destination_folder} /></p>
    </div>
  );
}

function UpdateBanner({ update }: { update: Update }) {
  const { t } = useTranslation();
  const [installing, setInstalling] = useState(false);
  const install = async () => {
    setInstalling(true);
    try {
      await update.downloadAndInstall();
      await restartProgram();
    } catch (error) {
      console.error("[updater] installation failed:", error);
      setInstalling(false);
    }
  };
  return (
    <div className="mx-3 mb-2 shrink-0 rounded-md border border-primary/30 bg-primary/10 p-2 text-xs">
      <p>{t("updater.available", { version: update.version })}</p>
      <button
        type="button"
        disabled={installing}
        onClick={install}
        className="mt-1.5 w-full rounded-md bg-primary px-3 py-1.5 font-medium text-white disabled:cursor-not-allowed disabled:opacity-60"
      >
        {t(installing ? "updater.installing" : "updater.installRestart")}
      </button>
    </div>
  );
}

/** The selected paths that are still in the waiting list, in their order. */
function keepWaiting(selection: string[], pendingFiles: PendingFile[]): string[] {
  const waiting = new Set(pendingFiles.map(([folder, name]) => joinPendingPath(folder, name)));
  const kept = selection.filter((path) => waiting.has(path));
  return kept.length === selection.length ? selection : kept;
}

function toastFrom(payload: Extract<FileOrganizedPayload, { success: true }>): Toast {
  return {
    file: payload.file,
    destination_folder: payload.destination_folder || payload.destination,
    message: payload.message || null,
  };
}

export function PopupView() {
  const { t } = useTranslation();
  const { pendingFiles, isLoading, autoUpdate } = useAppStore(
    useShallow((state) => ({
      pendingFiles: state.pendingFiles,
      isLoading: state.isLoading,
      autoUpdate: state.settings?.auto_update_enabled,
    })),
  );
  const [selection, setSelection] = useState<string[]>([]);
  const [selectionPrunedFor, setSelectionPrunedFor] = useState(pendingFiles);
  const [toast, setToast] = useState<Toast | null>(null);
  const [update, setUpdate] = useState<Update | null>(null);
  const [loadError, setLoadError] = useState("");
  const [listenError, setListenError] = useState("");
  const shown = useShownOnce();

  // Each new waiting list drops the files that left it from the selection, before anything is
  // drawn with it: no frame shows a count, or sends a path, that the list no longer holds.
  if (selectionPrunedFor !== pendingFiles) {
    setSelectionPrunedFor(pendingFiles);
    setSelection((current) => keepWaiting(current, pendingFiles));
  }

  useEffect(() => {
    // Each round of loads shows its first failure, and a round without one clears the line.
    const loadAll = (loads: Promise<unknown>[]) => firstFailure(loads).then(setLoadError);
    const store = useAppStore.getState();
    loadAll([store.loadLogs(), store.loadStats(), store.loadFolders(), store.loadSettings(), store.getPendingFiles()]);
    const organized = listen("file-organized", ({ payload }) => {
      if (!payload?.success) return;
      setToast(toastFrom(payload));
      // Each timer clears whatever toast shows when it runs out, even one that replaced its own.
      setTimeout(() => setToast(null), TOAST_DURATION_MS);
      const { loadLogs, loadStats, getPendingFiles } = useAppStore.getState();
      loadAll([loadLogs(), loadStats(), getPendingFiles()]);
    });
    // Without the subscription no toast comes: the popup says so.
    organized.catch((error) => setListenError(mapCommandError(error)));
    const poll = setInterval(() => useAppStore.getState().getPendingFiles(), POLL_INTERVAL_MS);
    // Folders and actions may have changed in the settings window while this one was hidden.
    const stopReloading = onShown(() => {
      const { loadLogs, loadStats, loadFolders, getPendingFiles } = useAppStore.getState();
      loadAll([loadLogs(), loadStats(), loadFolders(), getPendingFiles()]);
    });
    return () => {
      organized.then(
        (unsubscribe) => unsubscribe(),
        () => {},
      );
      clearInterval(poll);
      stopReloading();
    };
  }, []);

  useEffect(() => {
    if (!autoUpdate) return;
    checkForUpdate().then(setUpdate, (error) => console.error("[updater] automatic check failed:", error));
  }, [autoUpdate]);

  const organizeNow = async () => {
    try {
      await invoke("show_review_cmd", { paths: [] });
      await invoke("close_popup");
    } catch {
      // The popup stays open; nothing is shown.
    }
  };

  const organizeSelected = async () => {
    if (selection.length === 0) return;
    try {
      await invoke("show_review_cmd", { paths: selection });
      await invoke("close_popup");
      setSelection([]);
    } catch {
      // The popup stays open with its selection.
    }
  };

  const openDownloads = async () => {
    try {
      const path = useAppStore.getState().folders[0]?.path || (await invoke("get_downloads_folder"));
      await invoke("open_folder_cmd", { path });
    } catch {
      // Nothing is shown.
    }
  };

  // A window never shown (the hidden one) keeps everything above running and draws nothing;
  // its state is drawn as it stands once the window is first shown.
  if (!shown) return null;
  return (
    <div className="flex h-full flex-col overflow-hidden border border-border bg-surface text-text">
      <PopupHeader />
      {/* One scrolling column, so that a long waiting list or many counts never push the toast out of the window. */}
      <div className="flex min-h-0 flex-1 flex-col overflow-y-auto">
        <div className="space-y-2 px-3 py-3">
          <AlertLine text={listenError} />
          <AlertLine text={loadError} />
          <button
            type="button"
            disabled={isLoading}
            onClick={organizeNow}
            className="flex w-full items-center justify-center gap-2 rounded-md bg-primary px-3 py-2 text-sm font-semibold text-white transition-colors hover:bg-primary-hover disabled:cursor-not-allowed disabled:opacity-60"
          >
            <Sparkles size={15} />
            {isLoading ? "..." : t("popup.organizeNow")}
          </button>
          {pendingFiles.length > 0 ? (
            <WaitingFiles
              pendingFiles={pendingFiles}
              selection={selection}
              onSelectionChange={setSelection}
              onOrganizeSelected={organizeSelected}
              busy={isLoading}
            />
          ) : null}
          <button
            type="button"
            onClick={openDownloads}
            className="flex w-full items-center justify-center gap-2 rounded-md border border-border px-3 py-1.5 text-sm transition-colors hover:bg-surface-dark"
          >
            <FolderOpen size={15} />
            {t("popup.openDownloads")}
          </button>
        </div>
        <RecentActions />
        <WeeklyStats />
      </div>
      {toast ? <OrganizedToast toast={toast} onDismiss={() => setToast(null)} /> : null}
      {update ? <UpdateBanner update={update} /> : null}
    </div>
  );
}
