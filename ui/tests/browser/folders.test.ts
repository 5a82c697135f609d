import { mkdirSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { FakeAnswer, PageUnderTest, Session } from "./harness";
import { en } from "../../src/i18n/tables/en";
import { launch, SHOTS } from "./harness";
import { DOWNLOADS, folder, INBOX, openTab } from "./tab-harness";

let browser: Session;
beforeAll(async () => {
  browser = await launch();
  mkdirSync(SHOTS, { recursive: true });
});
afterAll(() => browser?.close());

const text = en.settings.folders;
const archive = en.settings.archive;
const STAGING = "/home/me/.cache/tarnu/archive-imports/takeout";

function openFolders(answers: Record<string, FakeAnswer> = {}, options: { theme?: string; held?: string[] } = {}) {
  return openTab(browser, text.title, {
    get_folders_cmd: { value: [folder(1, DOWNLOADS, { mode: "" }), folder(2, INBOX, { mode: "manual", only_new: true })] },
    add_folder_cmd: { value: 7 },
    set_only_new_cmd: { value: null },
    update_folder_mode_cmd: { value: null },
    remove_folder_cmd: { value: null },
    import_archive_cmd: { value: { extractedCount: 12, sortedCount: 0, stagingPath: STAGING, results: [] } },
    ...answers,
  }, options);
}

const pathField = (app: PageUnderTest) => app.page.getByLabel(text.placeholder);
const addButton = (app: PageUnderTest) => app.page.getByRole("button", { name: text.add });
const FOLDER_COMMANDS = ["add_folder_cmd", "set_only_new_cmd", "update_folder_mode_cmd", "get_folders_cmd"];
const folderCalls = async (app: PageUnderTest) =>
  (await app.calls()).filter((call) => FOLDER_COMMANDS.includes(call.cmd)).map((call) => [call.cmd, call.args]);

describe("the watched folders tab", () => {
  it("adds a folder paused, takes its baseline, then sets its mode, and keeps the choices for the next", async () => {
    const app = await openFolders();
    const { page } = app;
    await page.getByRole("combobox", { name: en.beta.folderMode }).selectOption("suggest");
    await page.getByLabel(en.beta.onlyNew).first().check();
    await pathField(app).fill("   ");
    await addButton(app).click();
    const atStart = await folderCalls(app);
    expect(atStart).toEqual([["get_folders_cmd", {}]]);

    // From the keyboard: type the path, go to the button, press it.
    await pathField(app).fill(`  ${INBOX}/new  `);
    await pathField(app).press("Tab");
    await page.keyboard.press("Enter");
    await expect.poll(() => pathField(app).inputValue()).toBe("");
    expect((await folderCalls(app)).slice(1)).toEqual([
      ["add_folder_cmd", { path: `${INBOX}/new`, mode: "paused" }],
      ["set_only_new_cmd", { id: 7, enabled: true }],
      ["update_folder_mode_cmd", { id: 7, mode: "suggest" }],
      ["get_folders_cmd", {}],
      ["get_folders_cmd", {}],
    ]);
    expect(await page.getByRole("combobox", { name: en.beta.folderMode }).inputValue()).toBe("suggest");

    await page.getByLabel(en.beta.onlyNew).first().uncheck();
    await pathField(app).fill("/srv/drop");
    await addButton(app).click();
    await expect.poll(() => pathField(app).inputValue()).toBe("");
    expect((await folderCalls(app)).slice(6, 8)).toEqual([
      ["add_folder_cmd", { path: "/srv/drop", mode: "paused" }],
      ["update_folder_mode_cmd", { id: 7, mode: "suggest" }],
    ]);
    expect(await page.getByRole("option", { name: en.settings.folders.modePaused }).count()).toBe(2);
    expect(app.errors).toEqual([]);
    await app.close();
  });

  it.each([
    { failing: "add_folder_cmd", error: "This folder is already watched", sent: ["add_folder_cmd"] },
    { failing: "set_only_new_cmd", error: "Folder not found", sent: ["add_folder_cmd", "set_only_new_cmd"] },
    {
      failing: "update_folder_mode_cmd",
      error: "Invalid folder mode: suggest",
      sent: ["add_folder_cmd", "set_only_new_cmd", "update_folder_mode_cmd"],
    },
  ])("stops the add at a failing $failing, shows why, reloads and keeps the path", async ({ failing, error, sent }) => {
    const app = await openFolders({ [failing]: { error } });
    await app.page.getByLabel(en.beta.onlyNew).first().check();
    await pathField(app).fill(INBOX);
    await addButton(app).click();
    await app.page.getByRole("alert").getByText(error, { exact: true }).waitFor();
    const commands = (await folderCalls(app)).map(([cmd]) => cmd).filter((cmd) => cmd !== "get_folders_cmd");
    expect(commands).toEqual(sent);
    await expect.poll(() => app.callsOf("get_folders_cmd")).toHaveLength(2);
    expect(await pathField(app).inputValue()).toBe(INBOX);

    // The next add clears the line before it starts.
    await app.answer(failing, { value: failing === "add_folder_cmd" ? 8 : null });
    await addButton(app).click();
    await expect.poll(() => pathField(app).inputValue()).toBe("");
    expect(await app.page.getByRole("alert").count()).toBe(0);
    await app.close();
  });

  it("changes, limits and removes each listed folder", async () => {
    const app = await openFolders();
    const { page } = app;
    const rows = page.getByRole("list", { name: text.title }).getByRole("listitem");
    await expect.poll(() => rows.count()).toBe(2);
    const downloads = rows.filter({ hasText: DOWNLOADS });
    expect(await downloads.getByRole("combobox").inputValue()).toBe("silent");
    expect(await rows.filter({ hasText: INBOX }).getByRole("checkbox").isChecked()).toBe(true);

    await downloads.getByRole("combobox").selectOption("paused");
    await expect.poll(() => app.callsOf("update_folder_mode_cmd")).toEqual([{ id: 1, mode: "paused" }]);
    await downloads.getByRole("checkbox").click();
    await expect.poll(() => app.callsOf("set_only_new_cmd")).toEqual([{ id: 1, enabled: true }]);

    await app.answer("set_only_new_cmd", { error: "Permission denied (os error 13)" });
    await rows.filter({ hasText: INBOX }).getByRole("checkbox").click();
    await page.getByRole("alert").getByText("Permission denied (os error 13)").waitFor();
    expect(await rows.filter({ hasText: INBOX }).getByRole("checkbox").isChecked()).toBe(true);

    await page.getByRole("button", { name: `${text.remove}: ${INBOX}`, exact: true }).click();
    await expect.poll(() => app.callsOf("remove_folder_cmd")).toEqual([{ id: 2 }]);
    expect(app.dialogs).toEqual([]);
    // The first load and one reload after each change; the failed only-new change made none.
    await expect.poll(() => app.callsOf("get_folders_cmd")).toHaveLength(4);
    await app.close();
  });

  it("puts a chosen folder into the path field and leaves it alone when the dialog is cancelled", async () => {
    const app = await openFolders({ "plugin:dialog|open": { value: "/media/usb/Photos" } });
    const choose = app.page.getByRole("button", { name: en.beta.pickFolder });
    await pathField(app).fill("typed");
    await choose.click();
    await expect.poll(() => pathField(app).inputValue()).toBe("/media/usb/Photos");
    await app.answer("plugin:dialog|open", { value: null });
    await choose.click();
    await expect.poll(() => app.callsOf("plugin:dialog|open")).toHaveLength(2);
    expect(await pathField(app).inputValue()).toBe("/media/usb/Photos");
    // The chooser starts at what the field names; the native side goes up to a folder that exists.
    expect(await app.callsOf("plugin:dialog|open")).toEqual([
      { options: { directory: true, multiple: false, defaultPath: "typed" } },
      { options: { directory: true, multiple: false, defaultPath: "/media/usb/Photos" } },
    ]);
    expect(await app.callsOf("add_folder_cmd")).toEqual([]);
    await app.close();
  });

  it("imports a chosen archive, tells how it went and opens its import folder", async () => {
    const app = await openFolders({ "plugin:dialog|open": { value: null } }, { held: ["import_archive_cmd"] });
    const { page } = app;
    const importButton = page.getByRole("button", { name: archive.import, exact: true });
    await importButton.click();
    await expect.poll(() => app.callsOf("plugin:dialog|open")).toEqual([
      { options: { filters: [{ name: "Archives", extensions: ["zip", "tgz", "gz"] }], multiple: false } },
    ]);
    expect(await app.callsOf("import_archive_cmd")).toEqual([]);
    expect(await page.getByRole("status").count()).toBe(0);

    await app.answer("plugin:dialog|open", { value: ["/home/me/takeout.tar.gz", "/home/me/other.zip"] });
    await importButton.click();
    const busy = page.getByRole("button", { name: archive.importingShort });
    await busy.waitFor();
    expect(await busy.isDisabled()).toBe(true);
    await page.getByRole("status").getByText(archive.importing).waitFor();
    expect(await app.callsOf("import_archive_cmd")).toEqual([{ path: "/home/me/takeout.tar.gz" }]);

    await app.release("import_archive_cmd");
    await page.getByText("Extracted 12 file(s) and organized 0 file(s).").waitFor();
    // The notice outlives a visit to another tab.
    await page.getByRole("button", { name: en.settings.ignore.title, exact: true }).click();
    await page.getByRole("button", { name: text.title, exact: true }).click();
    await page.getByRole("button", { name: archive.openImportFolder }).click();
    await expect.poll(() => app.callsOf("open_folder_cmd")).toEqual([{ path: STAGING }]);

    await app.answer("import_archive_cmd", { error: "Unsupported archive format. Choose a .zip, .tgz, or .tar.gz file." });
    await importButton.click();
    await app.release("import_archive_cmd");
    await page.getByText("Failed to import archive: Unsupported archive format. Choose a .zip, .tgz, or .tar.gz file.").waitFor();
    expect(await page.getByRole("button", { name: archive.openImportFolder }).count()).toBe(0);
    expect(app.consoleLines).toContainEqual({
      type: "error",
      text: "Import archive failed: Unsupported archive format. Choose a .zip, .tgz, or .tar.gz file.",
    });
    expect(await importButton.isDisabled()).toBe(false);
    await app.close();
  });

  it("takes a folder handed over by the native side into the path field, keeping the chosen mode", async () => {
    const app = await openFolders();
    await app.page.getByRole("combobox", { name: en.beta.folderMode }).selectOption("silent");
    await pathField(app).fill("typed");
    await app.answer("take_add_folder_request_cmd", { value: "/home/me/Music" });
    await app.emit("add-folder-request");
    await expect.poll(() => pathField(app).inputValue()).toBe("/home/me/Music");
    expect(await app.page.getByRole("combobox", { name: en.beta.folderMode }).inputValue()).toBe("silent");
    expect(await app.callsOf("add_folder_cmd")).toEqual([]);
    await app.close();
  });

  it.each(["light", "dark"])("draws in the %s theme", async (theme) => {
    const app = await openFolders({ "plugin:dialog|open": { value: "/home/me/t.zip" } }, { theme });
    await app.page.getByRole("button", { name: archive.import, exact: true }).click();
    await app.page.getByText("Extracted 12 file(s) and organized 0 file(s).").waitFor();
    await app.page.screenshot({ path: `${SHOTS}settings-folders-${theme}.png`, animations: "disabled" });
    await app.close();
  });
});
