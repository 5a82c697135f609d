// The names on the wire: every command that the page calls with its argument record and its
// answer, and every event that the native side sends with its payload. `invoke` and `listen` in
// shell.ts take their names from here, so a misspelt name, a wrong argument or a wrong use of an
// answer does not compile. The argument keys and answer shapes are the native side's: its command
// table and the JSON forms of its records.
import type {
  ActionLog,
  AppSettings,
  ArchiveImportSummary,
  DialogOptions,
  FileOrganizedPayload,
  FolderMode,
  HistoryFilter,
  IntegrationStatus,
  OperationResult,
  PendingFile,
  Preview,
  Rule,
  RuleInput,
  ScanTriple,
  ScheduleSettings,
  UpdateRecord,
  VersionInfo,
  WatchedFolder,
  WeeklyCountPair,
} from "./records";

/** The arguments of a command that takes none. */
type NoArgs = Record<string, never>;

/** A command's argument record and its answer; null is the answer of a command that answers nothing. */
interface Command<Args, Answer> {
  args: Args;
  answer: Answer;
}

/** The event of a clicked desktop notification, which the notification plugin delivers. */
export const NOTIFICATION_ACTION = "actionPerformed";

type NotificationArgs = { event: typeof NOTIFICATION_ACTION };

export interface Commands {
  // Rules
  get_rules_cmd: Command<NoArgs, Rule[]>;
  add_rule_cmd: Command<{ rule: RuleInput }, number>;
  update_rule_cmd: Command<{ rule: RuleInput }, null>;
  delete_rule_cmd: Command<{ id: number }, null>;
  export_rules_cmd: Command<{ path: string }, null>;
  import_rules_cmd: Command<{ path: string; replace: boolean }, number>;

  // Watched folders, waiting files, scans, ignore files
  get_folders_cmd: Command<NoArgs, WatchedFolder[]>;
  add_folder_cmd: Command<{ path: string; mode: FolderMode }, number>;
  remove_folder_cmd: Command<{ id: number }, null>;
  update_folder_mode_cmd: Command<{ id: number; mode: FolderMode }, null>;
  set_only_new_cmd: Command<{ id: number; enabled: boolean }, null>;
  get_pending_files_cmd: Command<NoArgs, PendingFile[]>;
  scan_folder_cmd: Command<{ path: string }, ScanTriple[]>;
  scan_selected_files_cmd: Command<{ paths: string[] }, ScanTriple[]>;
  import_archive_cmd: Command<{ path: string }, ArchiveImportSummary>;
  load_tarnuignore_cmd: Command<{ folderPath: string }, string[]>;
  save_tarnuignore_cmd: Command<{ folderPath: string; patterns: string[] }, null>;

  // Settings, schedule, login item, file-manager integration
  get_settings_cmd: Command<NoArgs, AppSettings>;
  update_settings_cmd: Command<{ settings: AppSettings }, null>;
  get_schedule_cmd: Command<NoArgs, ScheduleSettings>;
  update_schedule_cmd: Command<{ schedule: ScheduleSettings }, null>;
  enable_autostart_cmd: Command<NoArgs, null>;
  disable_autostart_cmd: Command<NoArgs, null>;
  explorer_integration_status_cmd: Command<NoArgs, IntegrationStatus>;
  explorer_integration_cmd: Command<{ enabled: boolean }, null>;

  // Action log, history, undo
  get_logs_cmd: Command<{ limit: number }, ActionLog[]>;
  get_stats_cmd: Command<NoArgs, WeeklyCountPair[]>;
  clear_logs_cmd: Command<NoArgs, null>;
  history_cmd: Command<{ filter: HistoryFilter }, ActionLog[]>;
  undo_action_cmd: Command<{ id: number }, boolean>;
  undo_selected_cmd: Command<{ ids: number[] }, OperationResult[]>;
  undo_all_cmd: Command<NoArgs, number>;

  // Review: null paths preview every file of the active watched folders
  preview_cmd: Command<{ paths: string[] | null }, Preview>;
  apply_preview_cmd: Command<{ id: string; selected: string[] }, OperationResult[]>;
  discard_preview_cmd: Command<{ id: string }, null>;

  // Hand-over between native side and page, windows, environment
  show_review_cmd: Command<{ paths: string[] }, null>;
  take_review_request_cmd: Command<NoArgs, string[] | null>;
  take_add_folder_request_cmd: Command<NoArgs, string | null>;
  get_pending_open_folder_cmd: Command<NoArgs, string | null>;
  close_popup: Command<NoArgs, null>;
  close_settings: Command<NoArgs, null>;
  open_folder_cmd: Command<{ path: string }, null>;
  get_downloads_folder: Command<NoArgs, string>;
  get_version_cmd: Command<NoArgs, VersionInfo>;

  // The shell's plugins, under their full names
  "plugin:event|listen": Command<{ event: EventName }, number>;
  "plugin:event|unlisten": Command<{ event: EventName; eventId: number }, null>;
  "plugin:notification|register_listener": Command<NotificationArgs, null>;
  "plugin:notification|registerListener": Command<NotificationArgs, null>;
  "plugin:notification|remove_listener": Command<NotificationArgs, null>;
  "plugin:dialog|open": Command<{ options: DialogOptions }, string | string[] | null>;
  "plugin:dialog|save": Command<
    { options: Omit<DialogOptions, "directory" | "multiple"> },
    string | null
  >;
  "plugin:updater|check": Command<NoArgs, UpdateRecord | null>;
  "plugin:updater|download_and_install": Command<{ rid: number }, null>;
  "plugin:process|restart": Command<NoArgs, null>;
  "plugin:window|start_dragging": Command<NoArgs, null>;
  "plugin:window|internal_toggle_maximize": Command<NoArgs, null>;
}

export type CommandName = keyof Commands;
export type ArgsOf<C extends CommandName> = Commands[C]["args"];
export type AnswerOf<C extends CommandName> = Commands[C]["answer"];

export interface Events {
  "file-organized": FileOrganizedPayload;
  /** A file joined the waiting list: its name and its watched folder's path. */
  "file-detected": { file: string; folder: string };
  /** The full path of a due file whose name is suspicious; the file was left alone. */
  "file-warning": string;
  /** A scheduled run ended, with the number of files it organized. */
  "scheduled-clean-done": { organized: number };
  /** A review request is waiting for `take_review_request_cmd`. */
  "open-review": null;
  /** A folder to add is waiting for `take_add_folder_request_cmd`. */
  "add-folder-request": null;
}

export type EventName = keyof Events;
