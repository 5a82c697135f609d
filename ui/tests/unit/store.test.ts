import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ActionLog, AppSettings, PendingFile, ScheduleSettings } from "../../src/records";
import { createAppStore, shownSettings } from "../../src/store";
import { fakeNative, heldReply, settle } from "./fake-native";

const SETTINGS: AppSettings = {
  id: 1,
  language: "en",
  theme: "system",
  telemetry_enabled: false,
  first_run: false,
  autostart: false,
  grace_period_seconds: 300,
  lock_check_enabled: true,
  auto_update_enabled: false,
  schedule_enabled: false,
  schedule_times_per_day: 1,
  schedule_time_1: "09:00",
  schedule_time_2: null,
  schedule_time_3: null,
  schedule_time_4: null,
};

const SCHEDULE: ScheduleSettings = {
  schedule_enabled: true,
  schedule_times_per_day: 2,
  schedule_time_1: "08:00",
  schedule_time_2: "20:00",
  schedule_time_3: null,
  schedule_time_4: null,
};

const LOG = { id: 7, file_name: "a.pdf" } as ActionLog;

let errors: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => errors.mockRestore());

function loadedStore(settings: AppSettings | null = SETTINGS) {
  const store = createAppStore();
  store.setState({ settings });
  return store;
}

describe("actions that reload after their command", () => {
  const reads = {
    get_logs_cmd: () => [LOG],
    get_stats_cmd: () => [["Images", 3], ["Documents", 1]],
    get_pending_files_cmd: () => [["/home/me/Downloads", "b.txt"]],
    get_folders_cmd: () => [{ id: 1, path: "/home/me/Downloads", enabled: true, mode: "manual", only_new: false }],
    get_rules_cmd: () => [{ id: 2, name: "Images" }],
  };

  it.each([
    { action: "scanFolder", args: ["/d"], cmd: "scan_folder_cmd", reloads: ["get_logs_cmd", "get_stats_cmd"] },
    {
      action: "scanSelectedFiles",
      args: [["/d/a.pdf"]],
      cmd: "scan_selected_files_cmd",
      reloads: ["get_logs_cmd", "get_stats_cmd", "get_pending_files_cmd"],
    },
    { action: "undoAction", args: [7], cmd: "undo_action_cmd", answer: true, reloads: ["get_logs_cmd", "get_stats_cmd"] },
    { action: "undoAction", args: [7], cmd: "undo_action_cmd", answer: false, reloads: [] },
    { action: "undoAll", args: [], cmd: "undo_all_cmd", answer: 2, reloads: ["get_logs_cmd", "get_stats_cmd"] },
    { action: "undoAll", args: [], cmd: "undo_all_cmd", answer: 0, reloads: [] },
    { action: "addFolder", args: ["/d", "manual"], cmd: "add_folder_cmd", answer: 5, reloads: ["get_folders_cmd"] },
    { action: "removeFolder", args: [1], cmd: "remove_folder_cmd", reloads: ["get_folders_cmd"] },
    { action: "updateFolderMode", args: [1, "silent"], cmd: "update_folder_mode_cmd", reloads: ["get_folders_cmd"] },
    { action: "addRule", args: [{ name: "r" }], cmd: "add_rule_cmd", answer: 9, reloads: ["get_rules_cmd"] },
    { action: "updateRule", args: [{ id: 2 }], cmd: "update_rule_cmd", reloads: ["get_rules_cmd"] },
    { action: "deleteRule", args: [2], cmd: "delete_rule_cmd", reloads: ["get_rules_cmd"] },
    { action: "importRules", args: ["/r.json", true], cmd: "import_rules_cmd", answer: 4, reloads: ["get_rules_cmd"] },
    { action: "exportRules", args: ["/r.json"], cmd: "export_rules_cmd", reloads: [] },
  ])("$action answered $answer sends $cmd, then reloads $reloads", async ({ action, args, cmd, answer, reloads }) => {
    const native = fakeNative({ ...reads, [cmd]: () => answer ?? (cmd.startsWith("scan") ? [["a.pdf", "Docs", "/x/a.pdf"]] : null) });
    const store = createAppStore();
    const run = (store.getState() as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>)[action];
    const result = await run(...args);
    expect(native.commands()).toEqual([cmd, ...reloads]);
    if (cmd.startsWith("scan")) expect(result).toEqual([{ file: "a.pdf", rule: "Docs", destination: "/x/a.pdf" }]);
    else if (answer !== undefined && !["addFolder", "addRule"].includes(action)) expect(result).toBe(answer);
  });

  it("sends the argument records under the native side's keys", async () => {
    const native = fakeNative({ ...reads, add_folder_cmd: () => 5, import_rules_cmd: () => 1, undo_action_cmd: () => true });
    const store = createAppStore().getState();
    await store.addFolder("/d", "suggest");
    await store.importRules("/r.json", false);
    await store.undoAction(7);
    await store.loadLogs();
    expect(native.calls.filter((call) => Object.keys(call.args).length > 0)).toEqual([
      { cmd: "add_folder_cmd", args: { path: "/d", mode: "suggest" } },
      { cmd: "import_rules_cmd", args: { path: "/r.json", replace: false } },
      { cmd: "undo_action_cmd", args: { id: 7 } },
      { cmd: "get_logs_cmd", args: { limit: 50 } },
      { cmd: "get_logs_cmd", args: { limit: 50 } },
    ]);
  });

  it("keeps the command's order of this week's counts", async () => {
    fakeNative({ get_stats_cmd: () => [["Videos", 1], ["Archives", 9], ["Images", 4]] });
    const store = createAppStore();
    await store.getState().loadStats();
    expect(store.getState().stats).toEqual([
      { file_type: "Videos", count: 1 },
      { file_type: "Archives", count: 9 },
      { file_type: "Images", count: 4 },
    ]);
  });

  it("rejects with the reload's error although the change was made, keeping the old list", async () => {
    fakeNative({ remove_folder_cmd: () => null, get_folders_cmd: () => { throw "database is locked"; } });
    const store = createAppStore();
    const folders = [{ id: 1, path: "/d", enabled: true, mode: "manual" as const, only_new: false }];
    store.setState({ folders });
    await expect(store.getState().removeFolder(1)).rejects.toBe("database is locked");
    expect(store.getState().folders).toBe(folders);
    expect(errors).toHaveBeenCalledWith("removeFolder failed:", "database is locked");
  });
});

describe("scans", () => {
  it("are loading while the command runs and not after it fails", async () => {
    const held = heldReply<never>();
    fakeNative({ scan_folder_cmd: () => held.reply.then(() => { throw "Permission denied (os error 13)"; }) });
    const store = createAppStore();
    const scan = store.getState().scanFolder("/d");
    expect(store.getState().isLoading).toBe(true);
    held.release(undefined as never);
    await expect(scan).rejects.toBe("Permission denied (os error 13)");
    expect(store.getState().isLoading).toBe(false);
  });
});

describe("clearLogs", () => {
  it("empties the recent actions and counts without asking again", async () => {
    const native = fakeNative({ clear_logs_cmd: () => null });
    const store = createAppStore();
    store.setState({ logs: [LOG], stats: [{ file_type: "Images", count: 1 }] });
    await store.getState().clearLogs();
    expect(native.commands()).toEqual(["clear_logs_cmd"]);
    expect(store.getState()).toMatchObject({ logs: [], stats: [] });
  });
});

describe("loads that are safe without a handler", () => {
  it.each([
    { action: "getPendingFiles", cmd: "get_pending_files_cmd", key: "pendingFiles", label: "getPendingFiles failed:" },
    { action: "getSchedule", cmd: "get_schedule_cmd", key: "schedule", label: "getSchedule failed:" },
  ] as const)("$action resolves on failure and keeps the previous value", async ({ action, cmd, key, label }) => {
    fakeNative({ [cmd]: () => { throw "Query returned no rows"; } });
    const store = createAppStore();
    const previous = key === "schedule" ? SCHEDULE : [["/d", "a.txt"]];
    store.setState({ [key]: previous });
    await expect(store.getState()[action]()).resolves.toBeUndefined();
    expect(store.getState()[key]).toBe(previous);
    expect(errors).toHaveBeenCalledWith(label, "Query returned no rows");
  });
});

describe("polls of the waiting files", () => {
  const HELD: PendingFile[] = [["/home/me/Downloads", "a.txt"], ["/home/me/Downloads", "b.txt"]];
  const [a, b] = HELD;

  it.each([
    { files: "the same files in the same order", answer: [[...a], [...b]], kept: true },
    { files: "the same files in another order", answer: [b, a], kept: false },
    { files: "one file fewer", answer: [a], kept: false },
    { files: "a name in another folder", answer: [a, ["/home/me/Music", "b.txt"]], kept: false },
    { files: "no file", answer: [], kept: false },
  ])("answered with $files, keeps the held list: $kept", async ({ answer, kept }) => {
    fakeNative({ get_pending_files_cmd: () => answer });
    const store = createAppStore();
    store.setState({ pendingFiles: HELD });
    const told = vi.fn();
    store.subscribe(told);
    await store.getState().getPendingFiles();
    expect(store.getState().pendingFiles).toEqual(answer);
    if (kept) expect(store.getState().pendingFiles).toBe(HELD);
    expect(told).toHaveBeenCalledTimes(kept ? 0 : 1);
  });
});

describe("settings writes", () => {
  it("store exactly the record they sent", async () => {
    const native = fakeNative({ update_settings_cmd: () => null, update_schedule_cmd: () => null });
    const store = loadedStore();
    await store.getState().saveSettings({ ...SETTINGS, theme: "dark" });
    await store.getState().updateSchedule(SCHEDULE);
    expect(native.calls[0].args.settings).toEqual({ ...SETTINGS, theme: "dark" });
    expect(native.calls[1].args.schedule).toEqual(SCHEDULE);
    expect(store.getState().schedule).toBe(SCHEDULE);
    expect(store.getState().settings).toEqual({ ...SETTINGS, ...SCHEDULE, theme: "dark" });
  });

  it("leave the store as it was when the write fails", async () => {
    fakeNative({ update_settings_cmd: () => { throw "disk I/O error"; }, update_schedule_cmd: () => { throw "disk I/O error"; } });
    const store = loadedStore();
    await expect(store.getState().saveSettings({ ...SETTINGS, theme: "dark" })).rejects.toBe("disk I/O error");
    await expect(store.getState().updateSchedule(SCHEDULE)).rejects.toBe("disk I/O error");
    expect(store.getState().settings).toBe(SETTINGS);
    expect(store.getState().schedule).toBeNull();
  });

  it("two quick changes built from the same record both survive", async () => {
    const first = heldReply();
    const native = fakeNative({ update_settings_cmd: () => (native.calls.length === 1 ? first.reply : null) });
    const store = loadedStore();
    const seen = store.getState().settings!;
    const theme = store.getState().saveSettings({ ...seen, theme: "dark" });
    const lock = store.getState().saveSettings({ ...seen, lock_check_enabled: false });
    await settle();
    expect(native.calls).toHaveLength(1);
    first.release(null);
    await Promise.all([theme, lock]);
    expect(native.calls[1].args.settings).toEqual({ ...SETTINGS, theme: "dark", lock_check_enabled: false });
    expect(store.getState().settings).toEqual({ ...SETTINGS, theme: "dark", lock_check_enabled: false });
  });

  it("a change queued behind a schedule save carries the new schedule", async () => {
    const schedule = heldReply();
    const native = fakeNative({
      update_schedule_cmd: () => schedule.reply,
      enable_autostart_cmd: () => null,
      update_settings_cmd: () => null,
    });
    const store = loadedStore();
    const saved = store.getState().updateSchedule(SCHEDULE);
    const autostart = store.getState().setAutostart(true);
    const language = store.getState().saveSettings({ ...store.getState().settings!, language: "de" });
    schedule.release(null);
    await Promise.all([saved, autostart, language]);
    expect(native.commands()).toEqual(["update_schedule_cmd", "enable_autostart_cmd", "update_settings_cmd", "update_settings_cmd"]);
    expect(native.calls[2].args.settings).toEqual({ ...SETTINGS, ...SCHEDULE, autostart: true });
    expect(native.calls[3].args.settings).toEqual({ ...SETTINGS, ...SCHEDULE, autostart: true, language: "de" });
  });

  it("a failed write does not stop the writes queued behind it", async () => {
    const native = fakeNative({
      update_settings_cmd: () => {
        if (native.calls.length === 1) throw "disk I/O error";
        return null;
      },
    });
    const store = loadedStore();
    const failed = store.getState().saveSettings({ theme: "dark" });
    const next = store.getState().saveSettings({ language: "pl" });
    await expect(failed).rejects.toBe("disk I/O error");
    await next;
    expect(store.getState().settings).toEqual({ ...SETTINGS, language: "pl" });
  });
});

describe("picked settings", () => {
  it("show until their own save is answered, whatever other saves answer meanwhile", async () => {
    const first = heldReply();
    const second = heldReply();
    const replies = [first.reply, second.reply];
    const native = fakeNative({ update_settings_cmd: () => replies[native.calls.length - 1] });
    const store = loadedStore();
    const lock = store.getState().pickSettings({ lock_check_enabled: false });
    // Picked while the first save is in flight, and shown at once.
    const theme = store.getState().pickSettings({ theme: "dark" });
    expect(shownSettings(store.getState())).toEqual({ ...SETTINGS, lock_check_enabled: false, theme: "dark" });

    // The first answer stores a record that does not hold the pick yet; the pick still shows.
    first.release(null);
    await lock;
    expect(store.getState().settings?.theme).toBe("system");
    expect(shownSettings(store.getState())?.theme).toBe("dark");

    second.release(null);
    await theme;
    expect(store.getState().settings).toEqual({ ...SETTINGS, lock_check_enabled: false, theme: "dark" });
    expect(store.getState().pickedSettings).toEqual({});
  });

  it("picking back the stored value while a pick is being saved is a change of its own", async () => {
    const first = heldReply();
    const native = fakeNative({ update_settings_cmd: () => (native.calls.length === 1 ? first.reply : null) });
    const store = loadedStore();
    const dark = store.getState().pickSettings({ theme: "dark" });
    const back = store.getState().pickSettings({ theme: "system" });
    expect(shownSettings(store.getState())?.theme).toBe("system");
    first.release(null);
    await Promise.all([dark, back]);
    expect(native.calls.map((call) => (call.args.settings as AppSettings).theme)).toEqual(["dark", "system"]);
    expect(shownSettings(store.getState())?.theme).toBe("system");
  });

  it("give way to the stored value when their save fails", async () => {
    fakeNative({ update_settings_cmd: () => { throw "database is locked"; }, enable_autostart_cmd: () => null });
    const store = loadedStore();
    await expect(store.getState().pickSettings({ theme: "dark" })).rejects.toBe("database is locked");
    await expect(store.getState().setAutostart(true)).rejects.toBe("database is locked");
    expect(store.getState().pickedSettings).toEqual({});
    expect(shownSettings(store.getState())).toEqual(SETTINGS);
  });

  it("keep a folder's picked mode until its own change and reload are answered", async () => {
    const second = heldReply();
    fakeNative({
      update_folder_mode_cmd: (args) => (args.id === 2 ? second.reply : null),
      get_folders_cmd: () => [{ id: 1, mode: "manual" }, { id: 2, mode: "silent" }],
    });
    const store = loadedStore();
    const one = store.getState().updateFolderMode(1, "manual");
    const two = store.getState().updateFolderMode(2, "paused");
    expect(store.getState().pickedFolderModes).toEqual({ 1: "manual", 2: "paused" });
    // The first change's reload lists the second folder as it was: its pick still shows.
    await one;
    expect(store.getState().pickedFolderModes).toEqual({ 2: "paused" });
    second.release(null);
    await two;
    expect(store.getState().pickedFolderModes).toEqual({});
  });
});

describe("setAutostart", () => {
  it("sends nothing before the settings are loaded", async () => {
    const native = fakeNative({});
    const store = loadedStore(null);
    await store.getState().setAutostart(true);
    expect(native.calls).toEqual([]);
    expect(store.getState().settings).toBeNull();
  });

  it.each([
    { enabled: true, login: "enable_autostart_cmd" },
    { enabled: false, login: "disable_autostart_cmd" },
  ])("switches the login item, then stores autostart $enabled", async ({ enabled, login }) => {
    const native = fakeNative({ [login]: () => null, update_settings_cmd: () => null });
    const store = loadedStore({ ...SETTINGS, autostart: !enabled });
    await store.getState().setAutostart(enabled);
    expect(native.calls).toEqual([
      { cmd: login, args: {} },
      { cmd: "update_settings_cmd", args: { settings: { ...SETTINGS, autostart: enabled } } },
    ]);
    expect(store.getState().settings?.autostart).toBe(enabled);
  });

  it.each([
    { failing: "enable_autostart_cmd", sent: ["enable_autostart_cmd"] },
    { failing: "update_settings_cmd", sent: ["enable_autostart_cmd", "update_settings_cmd"] },
  ])("stops at a failing $failing and keeps the settings", async ({ failing, sent }) => {
    const native = fakeNative({
      enable_autostart_cmd: () => null,
      update_settings_cmd: () => null,
      [failing]: () => { throw "failed"; },
    });
    const store = loadedStore();
    await expect(store.getState().setAutostart(true)).rejects.toBe("failed");
    expect(native.commands()).toEqual(sent);
    expect(store.getState().settings).toBe(SETTINGS);
  });
});
