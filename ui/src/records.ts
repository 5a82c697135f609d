// The records that cross the command layer, with the native side's key names.

export interface RuleOptions {
  min_size: number | null;
  max_size: number | null;
  modified_after: string | null;
  modified_before: string | null;
  rename_template: string;
}

export type RuleAction = "move" | "rename" | "delete" | "ignore";

export interface Rule {
  id?: number | null;
  name: string;
  priority: number;
  enabled: boolean;
  extensions: string[];
  pattern: string | null;
  destination: string;
  action: RuleAction;
  folder_id: number;
  notification_message: string | null;
  normalize_extensions: boolean;
  extension_mappings: string;
  options: RuleOptions;
}

/** A rule as the page sends it: a new one may leave out its options, which then take the defaults. */
export type RuleInput = Omit<Rule, "options"> & { options?: RuleOptions };

export type FolderMode = "silent" | "manual" | "suggest" | "paused";

export interface WatchedFolder {
  id: number;
  path: string;
  enabled: boolean;
  mode: FolderMode;
  only_new: boolean;
}

export interface ScheduleSettings {
  schedule_enabled: boolean;
  schedule_times_per_day: number;
  schedule_time_1: string | null;
  schedule_time_2: string | null;
  schedule_time_3: string | null;
  schedule_time_4: string | null;
}

export interface AppSettings extends ScheduleSettings {
  id: number | null;
  language: string;
  theme: string;
  telemetry_enabled: boolean;
  first_run: boolean;
  autostart: boolean;
  grace_period_seconds: number;
  lock_check_enabled: boolean;
  auto_update_enabled: boolean;
}

export interface ActionLog {
  id: number;
  timestamp: string;
  source_path: string;
  destination_path: string | null;
  action: string;
  file_name: string;
  file_type: string;
  undone: boolean;
  run_id: string | null;
  trigger: string;
  file_extension: string;
  file_size: number;
  fingerprint: string | null;
}

export interface OperationResult {
  id: string;
  source: string;
  success: boolean;
  error: string | null;
}

/** A file waiting for the user: [folder path, file name]. */
export type PendingFile = [string, string];

/** One of this week's counts as the native side sends it. */
export type WeeklyCountPair = [fileType: string, count: number];

/** One of this week's counts, made from a [file type, count] pair. */
export interface WeeklyCount {
  file_type: string;
  count: number;
}

/** One organized file of a scan as the native side sends it; the destination is "" when there is none. */
export type ScanTriple = [file: string, rule: string, destination: string];

/** One organized file of a scan, made from a [file name, rule name, destination] triple. */
export interface ScanResult {
  file: string;
  rule: string;
  destination: string;
}

export interface ArchiveImportSummary {
  extractedCount: number;
  sortedCount: number;
  stagingPath: string;
  results: ScanTriple[];
}

export interface PreviewEntry {
  id: string;
  source: string;
  destination: string | null;
  rule: string;
  action: RuleAction;
  size: number;
  warning: boolean;
  error: string | null;
}

export interface Preview {
  id: string;
  entries: PreviewEntry[];
}

/** A history query; an absent key is not set, and so is the empty text. */
export type HistoryFilter = Partial<Record<"query" | "rule" | "extension" | "from" | "to" | "run_id", string>>;

/** [supported, enabled] of the file-manager integration. */
export type IntegrationStatus = [supported: boolean, enabled: boolean];

/** [version, release date] of the program. */
export type VersionInfo = [version: string, releaseDate: string];

/** An update that the shell's updater found; `rid` is its handle for the installation. */
export interface UpdateRecord {
  rid: number;
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
}

/** One filter of a file dialog, such as {name: "Archives", extensions: ["zip", "tgz"]}. */
export interface DialogFilter {
  name: string;
  extensions: string[];
}

/** What the shell's file dialogs take; every key may be left out. */
export type DialogOptions = {
  title?: string;
  defaultPath?: string;
  directory?: boolean;
  multiple?: boolean;
  filters?: DialogFilter[];
};

/** The "file-organized" event's payload: the success form or the failure form. */
export type FileOrganizedPayload =
  | {
      success: true;
      action: string;
      destination: string;
      destination_folder: string;
      file: string;
      message: string | null;
      rule: string;
    }
  | { success: false; error: string; file: string };
