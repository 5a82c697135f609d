import { mkdirSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { PageUnderTest, Session } from "./harness";
import { en } from "../../src/i18n/tables/en";
import { launch, SHOTS } from "./harness";
import { DOWNLOADS, folder, INBOX, openTab } from "./tab-harness";

let browser: Session;
beforeAll(async () => {
  browser = await launch();
  // The saved notice runs on the page's timers: every test here moves them by hand.
  await browser.page.page.clock.install();
  mkdirSync(SHOTS, { recursive: true });
});
afterAll(() => browser?.close());

const text = en.settings.ignore;
const FOLDERS = { get_folders_cmd: { value: [folder(1, DOWNLOADS), folder(2, INBOX)] } };

function openIgnore(patterns: string[] | { error: string } = ["*.tmp", "build/"], theme?: string) {
  const loaded = Array.isArray(patterns) ? { value: patterns } : patterns;
  return openTab(browser, text.title, {
    ...FOLDERS,
    load_tarnuignore_cmd: loaded,
    save_tarnuignore_cmd: { value: null },
  }, { theme });
}

const shownPatterns = (app: PageUnderTest) => app.page.locator("main li code").allInnerTexts();
const field = (app: PageUnderTest) => app.page.getByPlaceholder(text.placeholder);
const chooseFolder = (app: PageUnderTest, path: string) => app.page.getByLabel(text.folder).selectOption(path);

describe("the ignore lists tab", () => {
  it("loads the chosen folder's list, drops unsaved edits on a switch and hides the editor for no folder", async () => {
    const app = await openIgnore();
    const { page } = app;
    await page.getByText(text.rulesTitle).waitFor();
    expect(await page.getByText(text.patterns, { exact: true }).count()).toBe(0);
    expect(await app.callsOf("load_tarnuignore_cmd")).toEqual([]);

    await chooseFolder(app, DOWNLOADS);
    await expect.poll(() => shownPatterns(app)).toEqual(["*.tmp", "build/", "*.tmp", "node_modules/", "~$*", ".DS_Store"]);
    await field(app).fill("*.log");
    await field(app).press("Enter");
    await field(app).fill("kept in the field");

    await app.answer("load_tarnuignore_cmd", { error: "Permission denied" });
    await chooseFolder(app, INBOX);
    await page.getByText(text.noRules).waitFor();
    expect(await field(app).inputValue()).toBe("kept in the field");
    expect(await app.callsOf("load_tarnuignore_cmd")).toEqual([{ folderPath: DOWNLOADS }, { folderPath: INBOX }]);

    await chooseFolder(app, "");
    expect(await page.getByText(text.patterns, { exact: true }).count()).toBe(0);
    expect(await app.callsOf("save_tarnuignore_cmd")).toEqual([]);
    expect(app.errors).toEqual([]);
    await app.close();
  });

  it("adds trimmed patterns once, removes from the keyboard and saves the list in order", async () => {
    const app = await openIgnore([]);
    const { page } = app;
    await chooseFolder(app, DOWNLOADS);
    await page.getByText(text.noRules).waitFor();
    const addButton = page.getByRole("button", { name: text.add, exact: true });

    for (const blank of ["", "   "]) {
      await field(app).fill(blank);
      expect(await addButton.isDisabled()).toBe(true);
      await field(app).press("Enter");
    }
    expect(await page.getByText(text.noRules).count()).toBe(1);

    await field(app).fill("  *.part  ");
    await field(app).press("Enter");
    await field(app).fill("*.PART");
    await addButton.click();
    await field(app).fill("~$*");
    await field(app).press("Enter");
    // Already listed: the button stays usable, and pressing it leaves the text where it is.
    await field(app).fill("*.part");
    expect(await addButton.isDisabled()).toBe(false);
    await addButton.click();
    expect(await field(app).inputValue()).toBe("*.part");
    const listed = () => page.getByRole("list", { name: text.patterns }).locator("code").allInnerTexts();
    expect(await listed()).toEqual(["*.part", "*.PART", "~$*"]);

    await page.getByRole("button", { name: `${text.remove}: *.PART`, exact: true }).focus();
    await page.keyboard.press("Enter");
    expect(await listed()).toEqual(["*.part", "~$*"]);

    await page.getByRole("button", { name: text.save }).click();
    await expect.poll(() => app.callsOf("save_tarnuignore_cmd")).toEqual([{ folderPath: DOWNLOADS, patterns: ["*.part", "~$*"] }]);
    await page.getByRole("button", { name: text.saved }).waitFor();

    for (const name of ["*.part", "~$*"]) await page.getByRole("button", { name: `${text.remove}: ${name}`, exact: true }).click();
    await page.getByText(text.noRules).waitFor();
    await page.getByRole("button", { name: text.save }).click();
    await expect.poll(() => app.callsOf("save_tarnuignore_cmd")).toHaveLength(2);
    expect((await app.callsOf("save_tarnuignore_cmd"))[1]).toEqual({ folderPath: DOWNLOADS, patterns: [] });
    await app.close();
  });

  it("shows the saved notice for two seconds from the first save, and ends it at the next edit", async () => {
    const app = await openIgnore(["*.tmp"]);
    const { page } = app;
    const clock = page.clock;
    await clock.pauseAt(Date.now() + 60_000);
    await chooseFolder(app, DOWNLOADS);
    await page.getByText("*.tmp", { exact: true }).first().waitFor();
    const save = page.getByRole("button", { name: text.save });
    const saved = page.getByRole("button", { name: text.saved });

    await save.click();
    await saved.waitFor();
    await clock.runFor(1_000);
    await saved.click();
    await expect.poll(() => app.callsOf("save_tarnuignore_cmd")).toHaveLength(2);
    await clock.runFor(999);
    expect(await saved.count()).toBe(1);
    await clock.runFor(1);
    await save.waitFor();

    await save.click();
    await saved.waitFor();
    await field(app).fill("*.bak");
    await field(app).press("Enter");
    await save.waitFor();
    await clock.runFor(2_000);
    await app.close();
  });

  it("keeps the list and the button as they were when the save fails", async () => {
    const app = await openIgnore(["*.tmp"]);
    await app.answer("save_tarnuignore_cmd", { error: "Read-only file system (os error 30)" });
    await chooseFolder(app, DOWNLOADS);
    await app.page.getByRole("button", { name: text.save }).click();
    await expect.poll(() => app.consoleLines).toContainEqual({
      type: "error",
      text: "save_tarnuignore failed: Read-only file system (os error 30)",
    });
    expect(await app.page.getByRole("button", { name: text.saved }).count()).toBe(0);
    expect(await app.page.locator("main [role=alert]").count()).toBe(0);
    await app.close();
  });

  it.each(["light", "dark"])("draws in the %s theme", async (theme) => {
    const app = await openIgnore(["*.tmp", "node_modules/", "~$*"], theme);
    await chooseFolder(app, DOWNLOADS);
    await app.page.getByText("node_modules/", { exact: true }).first().waitFor();
    await field(app).fill("*.crdownload");
    await app.page.screenshot({ path: `${SHOTS}settings-ignore-${theme}.png`, animations: "disabled" });
    await app.close();
  });
});
