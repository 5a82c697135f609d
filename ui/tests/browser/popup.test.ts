import { mkdirSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Session } from "./harness";
import { en } from "../../src/i18n/tables/en";
import { defaultAnswers, HOSTILE_NAME, launch, openPage, SETTINGS, SHOTS } from "./harness";

let browser: Session;
beforeAll(async () => {
  browser = await launch();
  mkdirSync(SHOTS, { recursive: true });
});
afterAll(() => browser?.close());

const DOWNLOADS = "/home/me/Downloads";

function log(id: number, fields: Record<string, unknown> = {}) {
  return {
    id,
    timestamp: "2026-09-27T10:00:00Z",
    source_path: `${DOWNLOADS}/file${id}.pdf`,
    destination_path: `/home/me/Documents/file${id}.pdf`,
    action: "move",
    file_name: `file${id}.pdf`,
    file_type: "Documents",
    undone: false,
    run_id: null,
    trigger: "automatic",
    file_extension: "pdf",
    file_size: 10,
    fingerprint: null,
    ...fields,
  };
}

const LOGS = [
  log(6, { file_name: HOSTILE_NAME, file_type: "Images", destination_path: "/home/me/Images/photo.png" }),
  log(5, { action: "rename" }),
  log(4, { undone: true }),
  log(3, { destination_path: null }),
  log(2, { file_type: "Music" }),
  log(1),
];

function busyPopup() {
  return {
    ...defaultAnswers(),
    get_logs_cmd: { value: LOGS },
    get_stats_cmd: { value: [["Documents", 1], ["Images", 7]] },
    get_folders_cmd: { value: [{ id: 1, path: DOWNLOADS, enabled: true, mode: "manual", only_new: false }] },
    get_pending_files_cmd: { value: [[DOWNLOADS, "report.pdf"], [`${DOWNLOADS}/`, HOSTILE_NAME], ["C:\\Users\\me", "b.txt"]] },
  };
}

describe("the popup", () => {
  it("lists the waiting files and sends the selection for review in the order it was ticked", async () => {
    const app = await openPage(browser, { answers: busyPopup() });
    const { page } = app;
    await page.getByText("3 files waiting").first().waitFor();
    const organizeSelected = page.getByRole("button", { name: /^Organize selected/ });
    expect(await organizeSelected.innerText()).toBe("Organize selected (0)");
    expect(await organizeSelected.isDisabled()).toBe(true);

    await page.getByRole("button", { name: en.popup.selectAll }).click();
    expect(await page.locator("input[type=checkbox]:checked").count()).toBe(3);
    await page.getByRole("button", { name: en.popup.clearSelection }).click();
    expect(await page.locator("input[type=checkbox]:checked").count()).toBe(0);

    await page.getByLabel("b.txt").check();
    await page.getByLabel(HOSTILE_NAME).check();
    expect(await organizeSelected.innerText()).toBe("Organize selected (2)");
    await organizeSelected.click();
    await expect.poll(() => app.commands().then((cmds) => cmds.filter((cmd) => ["show_review_cmd", "close_popup"].includes(cmd))))
      .toEqual(["show_review_cmd", "close_popup"]);
    expect(await app.callsOf("show_review_cmd")).toEqual([{ paths: ["C:\\Users\\me\\b.txt", `${DOWNLOADS}/${HOSTILE_NAME}`] }]);
    expect(await organizeSelected.innerText()).toBe("Organize selected (0)");
    expect(app.dialogs).toEqual([]);
    await app.close();
  });

  it("keeps the selection when the review cannot start", async () => {
    const answers = { ...busyPopup(), show_review_cmd: { error: "no window" } };
    const app = await openPage(browser, { answers });
    await app.page.getByLabel("report.pdf").check();
    await app.page.getByRole("button", { name: /^Organize selected/ }).click();
    await expect.poll(() => app.callsOf("show_review_cmd")).toHaveLength(1);
    expect(await app.callsOf("close_popup")).toEqual([]);
    expect(await app.page.getByLabel("report.pdf").isChecked()).toBe(true);
    await app.close();
  });

  it("drops files that left the waiting list from the selection", async () => {
    const app = await openPage(browser, { answers: busyPopup() });
    await app.page.getByRole("button", { name: en.popup.selectAll }).click();
    await app.answer("get_pending_files_cmd", { value: [[DOWNLOADS, "report.pdf"]] });
    await app.emit("file-organized", { success: true, action: "move", destination: "/x/y", destination_folder: "/x", file: "y", message: null, rule: "r" });
    await app.page.getByText("1 files waiting").waitFor();
    expect(await app.page.getByRole("button", { name: /^Organize selected/ }).innerText()).toBe("Organize selected (1)");
    expect(await app.page.getByRole("button", { name: en.popup.clearSelection }).count()).toBe(1);
    await app.close();
  });

  it("organizes everything through a review of everything", async () => {
    const app = await openPage(browser);
    await app.page.getByRole("button", { name: en.popup.organizeNow }).click();
    await expect.poll(() => app.commands().then((cmds) => cmds.filter((cmd) => ["show_review_cmd", "close_popup"].includes(cmd))))
      .toEqual(["show_review_cmd", "close_popup"]);
    expect(await app.callsOf("show_review_cmd")).toEqual([{ paths: [] }]);
    await app.close();
  });

  it("moves the window from its header, but not from the header's close button", async () => {
    const app = await openPage(browser);
    const title = app.page.getByText(en.popup.title, { exact: true });
    await title.click();
    await title.dblclick();
    await app.page.getByRole("button", { name: en.popup.quit }).click();
    await expect.poll(() => app.callsOf("close_popup")).toHaveLength(1);
    expect((await app.commands()).filter((cmd) => cmd.startsWith("plugin:window|"))).toEqual([
      "plugin:window|start_dragging",
      "plugin:window|start_dragging",
      "plugin:window|internal_toggle_maximize",
    ]);
    await app.close();
  });

  it("opens the first watched folder, else the Downloads folder", async () => {
    for (const [folders, path] of [[[{ id: 1, path: "/srv/in", mode: "manual" }], "/srv/in"], [[], DOWNLOADS]] as const) {
      const app = await openPage(browser, { answers: { ...defaultAnswers(), get_folders_cmd: { value: folders } } });
      await app.page.getByRole("button", { name: en.popup.openDownloads }).click();
      await expect.poll(() => app.callsOf("open_folder_cmd")).toEqual([{ path }]);
      await app.close();
    }
  });

  it("lists the five newest actions with open and undo only for moves that can be undone", async () => {
    const app = await openPage(browser, { answers: busyPopup() });
    const rows = app.page.locator("section li").filter({ has: app.page.locator("svg") }).filter({ hasText: ".pdf" });
    await app.page.getByText(HOSTILE_NAME, { exact: true }).first().waitFor();
    expect(await rows.count()).toBe(5);
    expect(await app.page.getByText("file1.pdf").count()).toBe(0);
    const undoButtons = app.page.getByRole("button", { name: en.popup.undo });
    expect(await undoButtons.count()).toBe(2);
    expect(await app.page.locator(`[title="${HOSTILE_NAME.replaceAll('"', '\\"')}"]`).count()).toBe(1);

    await app.page.getByRole("button", { name: en.popup.openActionFolder }).first().click();
    await undoButtons.last().click();
    await expect.poll(() => app.callsOf("undo_action_cmd")).toEqual([{ id: 2 }]);
    expect(await app.callsOf("open_folder_cmd")).toEqual([{ path: "/home/me/Images" }]);
    await app.page.getByText("13%").waitFor();
    await app.page.getByText("88%").waitFor();
    expect(app.dialogs).toEqual([]);
    expect(app.errors).toEqual([]);
    await app.close();
  });

  it("draws nothing when the store changes only in what it does not show", async () => {
    // The watched folders matter only to the open-downloads button, which reads them when pressed.
    const held = ["get_folders_cmd", "get_stats_cmd", "get_pending_files_cmd"];
    const app = await openPage(browser, { answers: busyPopup(), held });
    await app.page.getByText(HOSTILE_NAME, { exact: true }).first().waitFor();
    const before = await app.commits();
    await app.release("get_folders_cmd");
    await app.release("get_stats_cmd");
    await app.page.getByText("88%").waitFor();
    expect(await app.commits()).toBe(before + 1);
    await app.close();
  });

  it("shows an organized file as a toast that opens its folder or just closes", async () => {
    const app = await openPage(browser);
    const { page } = app;
    await page.getByText(en.popup.noActions).waitFor();
    const organized = (fields: Record<string, unknown>) =>
      app.emit("file-organized", { success: true, action: "move", rule: "Docs", message: null, ...fields });

    await organized({ file: HOSTILE_NAME, destination: `/home/me/Documents/${HOSTILE_NAME}`, destination_folder: "/home/me/Documents" });
    await page.getByText(`Organized: ${HOSTILE_NAME}`, { exact: true }).waitFor();
    await page.getByText("Click to open → /home/me/Documents", { exact: true }).waitFor();
    await page.getByRole("button", { name: en.common.close, exact: true }).click();
    expect(await page.getByText(/^Organized:/).count()).toBe(0);
    expect(await app.callsOf("open_folder_cmd")).toEqual([]);

    await organized({ file: "b.txt", destination: "/srv/out", destination_folder: "", message: "Dangerous file moved by Tarnu: b.txt" });
    await page.getByText("Dangerous file moved by Tarnu: b.txt").click();
    await expect.poll(() => app.callsOf("open_folder_cmd")).toEqual([{ path: "/srv/out" }]);
    expect(await page.getByText("Click to open →", { exact: false }).count()).toBe(0);

    // A failure right after a success: the page draws once for both, so the toast it then shows
    // is the failure's own if the failure makes one.
    await app.emitTogether(
      ["file-organized", { success: true, action: "move", rule: "Docs", message: null, file: "c.txt", destination: "/srv/c.txt", destination_folder: "/srv" }],
      ["file-organized", { success: false, error: "No matching rule", file: "/d/c.bin" }],
    );
    await page.getByRole("button", { name: en.common.close, exact: true }).waitFor();
    expect(await page.getByText(/^Organized:/).allInnerTexts()).toEqual(["Organized: c.txt"]);
    expect(app.dialogs).toEqual([]);
    await app.close();
  });

  it("offers a found update and installs it, then restarts", async () => {
    const answers = {
      ...defaultAnswers({ auto_update_enabled: true }),
      "plugin:updater|check": { value: { rid: 4, version: "0.3.0", currentVersion: "0.2.1", date: null, body: null } },
      "plugin:updater|download_and_install": { value: null },
      "plugin:process|restart": { value: null },
    };
    const app = await openPage(browser, { answers });
    await app.page.getByText("Tarnu 0.3.0 is available").waitFor();
    await app.page.getByRole("button", { name: en.updater.installRestart }).click();
    await expect.poll(() => app.callsOf("plugin:process|restart")).toHaveLength(1);
    expect(await app.callsOf("plugin:updater|download_and_install")).toEqual([{ rid: 4 }]);
    await app.close();

    const quiet = await openPage(browser);
    await quiet.page.getByText(en.popup.noActions).waitFor();
    expect(await quiet.callsOf("plugin:updater|check")).toEqual([]);
    await quiet.close();
  });

  it.each(["light", "dark"] as const)("draws in the %s theme", async (theme) => {
    const answers = { ...busyPopup(), get_settings_cmd: { value: { ...SETTINGS, theme } } };
    const app = await openPage(browser, { answers });
    await app.page.getByText("88%").waitFor();
    await app.emit("file-organized", { success: true, action: "move", rule: "Docs", message: null, file: "report.pdf", destination: "/home/me/Documents/report.pdf", destination_folder: "/home/me/Documents" });
    await app.page.getByText("Organized: report.pdf").waitFor();
    await app.page.getByLabel("report.pdf").check();
    await app.page.screenshot({ path: `${SHOTS}popup-${theme}.png`, animations: "disabled" });
    await app.close();
  });
});

describe("the popup view in a window never shown", () => {
  it("loads, polls, listens and checks for updates unseen, and draws what it has once shown", async () => {
    const answers = {
      ...busyPopup(),
      get_settings_cmd: { value: { ...SETTINGS, auto_update_enabled: true } },
      "plugin:updater|check": { value: { rid: 4, version: "0.3.0", currentVersion: "0.2.1", date: null, body: null } },
    };
    const app = await openPage(browser, { answers, hidden: true });
    const { page } = app;
    // The 3 s poll asks for the waiting list again, which lets the native side prune it.
    await expect.poll(async () => (await app.callsOf("get_pending_files_cmd")).length, { timeout: 10_000 }).toBeGreaterThan(1);
    expect(await app.commands()).toEqual(
      expect.arrayContaining(["get_logs_cmd", "get_stats_cmd", "get_folders_cmd", "plugin:event|listen", "plugin:updater|check"]),
    );
    await app.emit("file-organized", { success: true, action: "move", rule: "Docs", message: null, file: "report.pdf", destination: "/home/me/Documents/report.pdf", destination_folder: "/home/me/Documents" });
    // Past the loading screen, the view draws nothing at all.
    const drawn = () => page.evaluate(() => document.querySelector("#root > div.h-full")?.childElementCount ?? -1);
    expect(await drawn()).toBe(0);

    await app.show();
    await page.getByText("Tarnu 0.3.0 is available").waitFor();
    await page.getByText("Organized: report.pdf").waitFor();
    await page.getByText("3 files waiting").first().waitFor();
    await page.getByText("88%").waitFor();
    expect(app.errors).toEqual([]);
    await app.close();
  });
});
