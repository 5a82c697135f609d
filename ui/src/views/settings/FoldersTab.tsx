// The watched folders tab: adding a folder with the mode and only-new choice it starts with, each
// folder's own mode and only-new switch, removal, and the import of an archive. Its state is kept
// by the settings frame (`useFoldersTabState`), so it outlives switching tabs.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { AlertLine } from "../../components/AlertLine";
import { Labelled } from "../../components/Labelled";
import { Name } from "../../components/Name";
import { shownName } from "../../names";
import { RemoveButton } from "../../components/RemoveButton";
import { Select } from "../../components/Select";
import { mapCommandError } from "../../errors";
import { ExternalLink, Plus, Upload } from "../../icons";
import type { FolderMode, WatchedFolder } from "../../records";
import { errorText, invoke } from "../../shell";
import { useAppStore } from "../../store";

/** The modes a new folder may start in, the default first; a new folder never starts paused. */
const NEW_FOLDER_MODES: [FolderMode, string][] = [
  ["manual", "settings.folders.modeManual"],
  ["suggest", "beta.suggest"],
  ["silent", "settings.folders.modeSilent"],
];

const ROW_MODES: [FolderMode, string][] = [
  ["silent", "settings.folders.modeSilent"],
  ["manual", "settings.folders.modeManual"],
  ["suggest", "beta.suggest"],
  ["paused", "settings.folders.modePaused"],
];

const ARCHIVE_FILTER = { name: "Archives", extensions: ["zip", "tgz", "gz"] };

export interface ArchiveNotice {
  message: string;
  kind: "info" | "success" | "error";
  stagingPath?: string;
}

const NOTICE_CLASSES: Record<ArchiveNotice["kind"], string> = {
  info: "border-blue-200 bg-blue-50 text-blue-700",
  success: "border-green-200 bg-green-50 text-green-700",
  error: "border-red-200 bg-red-50 text-red-700",
};

/** The tab's state, held by the settings frame; the path being typed is the frame's own. */
export function useFoldersTabState() {
  const [mode, setMode] = useState<FolderMode>("manual");
  const [onlyNew, setOnlyNew] = useState(false);
  const [error, setError] = useState("");
  const [notice, setNotice] = useState<ArchiveNotice | null>(null);
  const [importing, setImporting] = useState(false);
  return { mode, setMode, onlyNew, setOnlyNew, error, setError, notice, setNotice, importing, setImporting };
}

export type FoldersTabState = ReturnType<typeof useFoldersTabState>;

const CONTROL_CLASS = "rounded-md border border-border bg-surface px-3 py-2 text-sm focus:border-primary focus:outline-none";

function FolderRow({ folder, onError }: { folder: WatchedFolder; onError: (error: string) => void }) {
  const { t } = useTranslation();
  const store = useAppStore.getState;
  const pickedMode = useAppStore((state) => state.pickedFolderModes[folder.id]);
  const setOnlyNew = async (enabled: boolean) => {
    try {
      await invoke("set_only_new_cmd", { id: folder.id, enabled });
      await store().loadFolders();
    } catch (error) {
      onError(mapCommandError(error));
    }
  };
  return (
    <li className="flex items-start justify-between gap-3 rounded-md border border-border p-3">
      <div className="min-w-0 flex-1 space-y-1">
        <p className="truncate text-sm font-medium">
          <Name text={folder.path} withTitle />
        </p>
        <Labelled label={t("settings.folders.mode")} labelClassName="text-[10px] tracking-wider text-text-muted uppercase">
          {(id) => (
          <Select
            id={id}
            value={pickedMode ?? (folder.mode || "silent")}
            onPick={(mode) =>
              store()
                .updateFolderMode(folder.id, mode as FolderMode)
                .catch(() => {})
            }
            className={`mt-0.5 block w-full max-w-xs ${CONTROL_CLASS}`}
          >
            {ROW_MODES.map(([mode, label]) => (
              <option key={mode} value={mode}>
                {t(label)}
              </option>
            ))}
          </Select>
          )}
        </Labelled>
        <p className="text-xs text-text-muted">{t("settings.folders.modeDesc")}</p>
        <label className="flex items-center gap-2 text-sm">
          <input type="checkbox" checked={folder.only_new} onChange={(event) => setOnlyNew(event.target.checked)} />
          {t("beta.onlyNew")}
        </label>
      </div>
      <RemoveButton
        label={t("settings.folders.remove")}
        subject={shownName(folder.path)}
        glyph="trash"
        onClick={() =>
          store()
            .removeFolder(folder.id)
            .catch(() => {})
        }
        className="rounded p-1.5 text-red-500 transition-colors hover:bg-red-50"
      />
    </li>
  );
}

function ArchiveImport({ state }: { state: FoldersTabState }) {
  const { t } = useTranslation();
  const { notice, setNotice, importing, setImporting } = state;
  const importArchive = async () => {
    try {
      const chosen = await invoke("plugin:dialog|open", { options: { filters: [ARCHIVE_FILTER], multiple: false } });
      const path = Array.isArray(chosen) ? chosen[0] : chosen;
      if (!path) return;
      setImporting(true);
      setNotice({ message: t("settings.archive.importing"), kind: "info" });
      const summary = await invoke("import_archive_cmd", { path });
      setNotice({
        message: t("settings.archive.importSuccess", { count: summary.sortedCount, extracted: summary.extractedCount }),
        kind: "success",
        stagingPath: summary.stagingPath,
      });
    } catch (error) {
      console.error("Import archive failed:", error);
      setNotice({ message: t("settings.archive.importError", { error: errorText(error) }), kind: "error" });
    } finally {
      setImporting(false);
    }
  };
  return (
    <div className="rounded-md border border-border bg-surface-dark p-4">
      <div className="flex items-start justify-between gap-4">
        <div>
          <h3 className="text-sm font-semibold">{t("settings.archive.title")}</h3>
          <p className="mt-1 text-xs text-text-muted">{t("settings.archive.description")}</p>
        </div>
        <button
          type="button"
          disabled={importing}
          onClick={importArchive}
          className="flex shrink-0 items-center gap-2 rounded-md border border-border px-3 py-2 text-sm transition-colors hover:bg-border disabled:cursor-not-allowed disabled:opacity-60"
        >
          <Upload size={14} />
          {t(importing ? "settings.archive.importingShort" : "settings.archive.import")}
        </button>
      </div>
      {notice ? (
        <div role="status" className={`mt-3 rounded-md border px-3 py-2 text-sm ${NOTICE_CLASSES[notice.kind]}`}>
          <p className="break-all">
            <Name text={notice.message} />
          </p>
          {notice.stagingPath ? (
            <button
              type="button"
              onClick={() => {
                invoke("open_folder_cmd", { path: notice.stagingPath! }).catch(() => {});
              }}
              className="mt-1 flex items-center gap-1 text-xs underline"
            >
              <ExternalLink size={12} />
              {t("settings.archive.openImportFolder")}
            </button>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

export function FoldersTab({
  state,
  path,
  onPathChange,
}: {
  state: FoldersTabState;
  path: string;
  onPathChange: (path: string) => void;
}) {
  const { t } = useTranslation();
  const folders = useAppStore((store) => store.folders);
  const { mode, setMode, onlyNew, setOnlyNew, error, setError } = state;

  const addFolder = async () => {
    const trimmed = path.trim();
    if (trimmed === "") return;
    setError("");
    const store = useAppStore.getState();
    try {
      // Paused first, so that the only-new baseline is taken while nothing in the folder can be
      // queued; the mode that starts the watch comes last.
      const id = await invoke("add_folder_cmd", { path: trimmed, mode: "paused" });
      if (onlyNew) await invoke("set_only_new_cmd", { id, enabled: true });
      await store.updateFolderMode(id, mode);
      await store.loadFolders();
      onPathChange("");
    } catch (failure) {
      setError(mapCommandError(failure));
      await store.loadFolders().catch(() => {});
    }
  };

  // The chooser starts in the folder being typed, or the nearest folder above it that exists.
  const chooseFolder = () =>
    invoke("plugin:dialog|open", {
      options: { directory: true, multiple: false, ...(path.trim() ? { defaultPath: path.trim() } : {}) },
    }).then(
      (chosen) => {
        if (typeof chosen === "string") onPathChange(chosen);
      },
      () => {},
    );

  return (
    <div className="max-w-2xl space-y-4">
      <h2 className="text-lg font-semibold">{t("settings.folders.title")}</h2>
      <div className="flex gap-2">
        <input
          type="text"
          value={path}
          placeholder={t("settings.folders.placeholder")}
          aria-label={t("settings.folders.placeholder")}
          onChange={(event) => onPathChange(event.target.value)}
          className={`min-w-0 flex-1 ${CONTROL_CLASS}`}
        />
        <button
          type="button"
          onClick={addFolder}
          className="flex shrink-0 items-center gap-2 rounded-md bg-primary px-3 py-2 text-sm font-medium text-white transition-colors hover:bg-primary-hover"
        >
          <Plus size={14} />
          {t("settings.folders.add")}
        </button>
      </div>
      <button
        type="button"
        onClick={chooseFolder}
        className="rounded-md border border-border px-3 py-2 text-sm transition-colors hover:bg-surface-dark"
      >
        {t("beta.pickFolder")}
      </button>
      <Labelled label={t("beta.folderMode")} labelClassName="text-sm" className="flex items-center gap-3">
        {(id) => (
        <Select id={id} value={mode} onPick={(picked) => setMode(picked as FolderMode)} className={CONTROL_CLASS}>
          {NEW_FOLDER_MODES.map(([value, label]) => (
            <option key={value} value={value}>
              {t(label)}
            </option>
          ))}
        </Select>
        )}
      </Labelled>
      <div>
        <label className="flex items-center gap-2 text-sm">
          <input type="checkbox" checked={onlyNew} onChange={(event) => setOnlyNew(event.target.checked)} />
          {t("beta.onlyNew")}
        </label>
        <p className="mt-1 text-xs text-text-muted">{t("beta.onlyNewHelp")}</p>
      </div>
      <AlertLine text={error} />
      <ArchiveImport state={state} />
      <ul className="space-y-2" aria-label={t("settings.folders.title")}>
        {folders.map((folder) => (
          <FolderRow key={folder.id} folder={folder} onError={setError} />
        ))}
      </ul>
    </div>
  );
}
