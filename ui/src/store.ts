// The page's one store: the lists and records that several views show, and the actions that load
// them from the native side and send changes back. Nothing here outlives the page.
import { create } from "zustand";
import { invoke } from "./shell";
import type {
  ActionLog,
  AppSettings,
  FolderMode,
  PendingFile,
  Rule,
  RuleInput,
  RuleOptions,
  ScanResult,
  ScanTriple,
  ScheduleSettings,
  WatchedFolder,
  WeeklyCount,
} from "./records";

export const DEFAULT_RULE_OPTIONS: RuleOptions = {
  min_size: null,
  max_size: null,
  modified_after: null,
  modified_before: null,
  rename_template: "{stem}.{extension}",
};

const RECENT_LOG_LIMIT = 50;

export interface AppData {
  rules: Rule[];
  folders: WatchedFolder[];
  logs: ActionLog[];
  stats: WeeklyCount[];
  settings: AppSettings | null;
  /**
   * Settings fields picked in a control whose own save has not been answered yet. A control shows
   * its pick until then (`shownSettings`), whatever other saves answer meanwhile.
   */
  pickedSettings: Partial<AppSettings>;
  /** The same for the mode of each watched folder, by its id. */
  pickedFolderModes: Readonly<Record<number, FolderMode>>;
  schedule: ScheduleSettings | null;
  pendingFiles: PendingFile[];
  isLoading: boolean;
}

export interface AppActions {
  loadSettings(): Promise<void>;
  /**
   * Stores the settings. Takes the whole record built from the store's `settings` (or only the
   * changed fields); the fields that differ from the store's record at the moment of the call are
   * laid over the latest record when this write's turn comes, so quick changes never undo each other.
   */
  saveSettings(settings: Partial<AppSettings>): Promise<void>;
  /**
   * Stores the fields that a control picked, each taken as a change even where it equals the
   * stored value: the control may still show an earlier pick whose save is not answered yet.
   */
  pickSettings(changes: Partial<AppSettings>): Promise<void>;
  setAutostart(enabled: boolean): Promise<void>;
  loadRules(): Promise<void>;
  loadFolders(): Promise<void>;
  loadLogs(): Promise<void>;
  loadStats(): Promise<void>;
  scanFolder(path: string): Promise<ScanResult[]>;
  scanSelectedFiles(paths: string[]): Promise<ScanResult[]>;
  undoAction(id: number): Promise<boolean>;
  undoAll(): Promise<number>;
  addFolder(path: string, mode: FolderMode): Promise<void>;
  removeFolder(id: number): Promise<void>;
  updateFolderMode(id: number, mode: FolderMode): Promise<void>;
  addRule(rule: RuleInput): Promise<void>;
  updateRule(rule: RuleInput): Promise<void>;
  deleteRule(id: number): Promise<void>;
  clearLogs(): Promise<void>;
  /** Keeps the list it holds when the answer names the same files in the same order. */
  getPendingFiles(): Promise<void>;
  getSchedule(): Promise<void>;
  updateSchedule(schedule: ScheduleSettings): Promise<void>;
  exportRules(path: string): Promise<void>;
  importRules(path: string, replace: boolean): Promise<number>;
}

export type AppState = AppData & AppActions;

export const INITIAL_DATA: AppData = {
  rules: [],
  folders: [],
  logs: [],
  stats: [],
  settings: null,
  pickedSettings: {},
  pickedFolderModes: {},
  schedule: null,
  pendingFiles: [],
  isLoading: false,
};

const SCHEDULE_KEYS = [
  "schedule_enabled",
  "schedule_times_per_day",
  "schedule_time_1",
  "schedule_time_2",
  "schedule_time_3",
  "schedule_time_4",
] as const satisfies readonly (keyof ScheduleSettings)[];

function scheduleFields(schedule: ScheduleSettings): ScheduleSettings {
  return Object.fromEntries(SCHEDULE_KEYS.map((key) => [key, schedule[key]])) as unknown as ScheduleSettings;
}

function changedFields(base: AppSettings, settings: Partial<AppSettings>): Partial<AppSettings> {
  return Object.fromEntries(
    Object.entries(settings).filter(([key, value]) => base[key as keyof AppSettings] !== value),
  ) as Partial<AppSettings>;
}

/** The settings as the controls show them: the stored record with the picks still being saved. */
export function shownSettings(state: Pick<AppData, "settings" | "pickedSettings">): AppSettings | null {
  return state.settings && { ...state.settings, ...state.pickedSettings };
}

/** The picks without those of `done` that still hold the value `done` gave them: later picks stay. */
function withoutPicks<T extends object>(picks: T, done: Partial<T>): T {
  const left = { ...picks };
  for (const key of Object.keys(done) as (keyof T)[]) if (left[key] === done[key]) delete left[key];
  return left;
}

/** Whether two waiting lists name the same files in the same order. */
function sameWaitingFiles(held: PendingFile[], answer: PendingFile[]): boolean {
  return (
    held.length === answer.length &&
    held.every(([folder, name], index) => folder === answer[index][0] && name === answer[index][1])
  );
}

async function logFailure<T>(label: string, action: () => Promise<T>): Promise<T> {
  try {
    return await action();
  } catch (error) {
    console.error(label, error);
    throw error;
  }
}

export function createAppStore() {
  // Every write of the settings row waits for the one before it and starts from the record that
  // one left, since each sends the whole row and the store learns of a write only on its reply.
  let settingsWrites: Promise<unknown> = Promise.resolve();
  function queueSettingsWrite(write: () => Promise<void>): Promise<void> {
    const turn = settingsWrites.then(write);
    settingsWrites = turn.catch(() => undefined);
    return turn;
  }

  return create<AppState>()((set, get) => {
    const reload = async (...loads: (() => Promise<void>)[]) => {
      for (const load of loads) await load();
    };

    async function scan(command: () => Promise<ScanTriple[]>, reloads: (() => Promise<void>)[]) {
      set({ isLoading: true });
      try {
        const triples = await command();
        await reload(...reloads);
        return triples.map(([file, rule, destination]) => ({ file, rule, destination }));
      } finally {
        set({ isLoading: false });
      }
    }

    /** Lays `changes` over the latest record in its turn; until then the controls show them. */
    function writeSettings(changes: Partial<AppSettings>): Promise<void> {
      set({ pickedSettings: { ...get().pickedSettings, ...changes } });
      const write = queueSettingsWrite(async () => {
        const latest = get().settings;
        const record = (latest ? { ...latest, ...changes } : changes) as AppSettings;
        await invoke("update_settings_cmd", { settings: record });
        set({ settings: record, pickedSettings: withoutPicks(get().pickedSettings, changes) });
      });
      // A failed save gives its controls the stored value back.
      write.catch(() => set({ pickedSettings: withoutPicks(get().pickedSettings, changes) }));
      return write;
    }

    return {
      ...INITIAL_DATA,

      async loadSettings() {
        set({ settings: await invoke("get_settings_cmd") });
      },

      saveSettings(settings) {
        const base = get().settings;
        return writeSettings(base ? changedFields(base, settings) : settings);
      },

      pickSettings(changes) {
        return writeSettings(changes);
      },

      setAutostart(enabled) {
        const change = { autostart: enabled };
        if (get().settings) set({ pickedSettings: { ...get().pickedSettings, ...change } });
        const write = queueSettingsWrite(async () => {
          if (!get().settings) return;
          await invoke(enabled ? "enable_autostart_cmd" : "disable_autostart_cmd");
          const record = { ...get().settings!, autostart: enabled };
          await invoke("update_settings_cmd", { settings: record });
          set({ settings: record, pickedSettings: withoutPicks(get().pickedSettings, change) });
        });
        write.catch(() => set({ pickedSettings: withoutPicks(get().pickedSettings, change) }));
        return write;
      },

      async loadRules() {
        set({ rules: await invoke("get_rules_cmd") });
      },

      async loadFolders() {
        set({ folders: await invoke("get_folders_cmd") });
      },

      async loadLogs() {
        set({ logs: await invoke("get_logs_cmd", { limit: RECENT_LOG_LIMIT }) });
      },

      async loadStats() {
        const pairs = await invoke("get_stats_cmd");
        set({ stats: pairs.map(([file_type, count]) => ({ file_type, count })) });
      },

      scanFolder(path) {
        return scan(() => invoke("scan_folder_cmd", { path }), [get().loadLogs, get().loadStats]);
      },

      scanSelectedFiles(paths) {
        return scan(
          () => invoke("scan_selected_files_cmd", { paths }),
          [get().loadLogs, get().loadStats, get().getPendingFiles],
        );
      },

      async undoAction(id) {
        const undone = await invoke("undo_action_cmd", { id });
        if (undone === true) await reload(get().loadLogs, get().loadStats);
        return undone;
      },

      async undoAll() {
        const count = await invoke("undo_all_cmd");
        if (count > 0) await reload(get().loadLogs, get().loadStats);
        return count;
      },

      addFolder(path, mode) {
        return logFailure("addFolder failed:", async () => {
          await invoke("add_folder_cmd", { path, mode });
          await get().loadFolders();
        });
      },

      removeFolder(id) {
        return logFailure("removeFolder failed:", async () => {
          await invoke("remove_folder_cmd", { id });
          await get().loadFolders();
        });
      },

      updateFolderMode(id, mode) {
        const pick = { [id]: mode };
        set({ pickedFolderModes: { ...get().pickedFolderModes, ...pick } });
        return logFailure("updateFolderMode failed:", async () => {
          try {
            await invoke("update_folder_mode_cmd", { id, mode });
            await get().loadFolders();
          } finally {
            set({ pickedFolderModes: withoutPicks(get().pickedFolderModes, pick) });
          }
        });
      },

      async addRule(rule) {
        await invoke("add_rule_cmd", { rule });
        await get().loadRules();
      },

      async updateRule(rule) {
        await invoke("update_rule_cmd", { rule });
        await get().loadRules();
      },

      async deleteRule(id) {
        await invoke("delete_rule_cmd", { id });
        await get().loadRules();
      },

      async clearLogs() {
        await invoke("clear_logs_cmd");
        set({ logs: [], stats: [] });
      },

      async getPendingFiles() {
        try {
          const pendingFiles = await invoke("get_pending_files_cmd");
          // The hidden window polls for the whole run: an answer that lists the same files keeps
          // the list the views hold, so that nothing is drawn again for it.
          if (!sameWaitingFiles(get().pendingFiles, pendingFiles)) set({ pendingFiles });
        } catch (error) {
          console.error("getPendingFiles failed:", error);
        }
      },

      async getSchedule() {
        try {
          set({ schedule: await invoke("get_schedule_cmd") });
        } catch (error) {
          console.error("getSchedule failed:", error);
        }
      },

      updateSchedule(schedule) {
        // Queued with the settings writes: the schedule lives in the same row, and a settings
        // write still waiting must carry the schedule saved here.
        return queueSettingsWrite(async () => {
          await invoke("update_schedule_cmd", { schedule });
          const settings = get().settings;
          set({ schedule, settings: settings ? { ...settings, ...scheduleFields(schedule) } : settings });
        });
      },

      async exportRules(path) {
        await invoke("export_rules_cmd", { path });
      },

      async importRules(path, replace) {
        const count = await invoke("import_rules_cmd", { path, replace });
        await get().loadRules();
        return count;
      },
    };
  });
}

export const useAppStore = createAppStore();
