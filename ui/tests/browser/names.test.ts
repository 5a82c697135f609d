// Names holding bidirectional controls, in every view that shows a name or a path: each control
// shows as a visible mark, every name is isolated, and what goes back to the native side is the
// real name.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { PageUnderTest, Session } from "./harness";
import { en } from "../../src/i18n/tables/en";
import { defaultAnswers, launch, openPage, SETTINGS_SIZE, type FakeAnswer } from "./harness";
import { folder, openTab } from "./tab-harness";

let browser: Session;
beforeAll(async () => {
  browser = await launch();
});
afterAll(() => browser?.close());

/** Reads "invoiceexe.png" where the right-to-left override reorders it. */
const NAME = "invoice\u202Egnp.exe";
const SHOWN = "invoice⟨U+202E⟩gnp.exe";
const RULE = "Programs\u2067";
const RULE_SHOWN = "Programs⟨U+2067⟩";
const FOLDER = "/home/me/\u202BDownloads";
const FOLDER_SHOWN = "/home/me/⟨U+202B⟩Downloads";

/** The action-log record of the file, organized by the rule. */
const RECORD = {
  id: 1,
  timestamp: "2026-09-27T10:00:00Z",
  source_path: `${FOLDER}/${NAME}`,
  destination_path: `/home/me/Programs/${NAME}`,
  action: "move",
  file_name: NAME,
  file_type: RULE,
  undone: false,
  run_id: "r",
  trigger: "automatic",
  file_extension: "exe",
  file_size: 10,
  fingerprint: "a".repeat(64),
};

/**
 * What the page draws of names: its text holds no bidirectional control, and each shown form of
 * the given names stands in an isolated element of its own.
 */
async function drawnNames(app: PageUnderTest, shown: string[]) {
  return app.page.evaluate((shown) => {
    const text = document.body.innerText;
    const isolated = (name: string) =>
      [...document.querySelectorAll("bdi")].some(
        (element) => element.textContent!.includes(name) && getComputedStyle(element).unicodeBidi === "isolate",
      );
    return {
      controls: /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/.test(text),
      isolated: shown.filter(isolated),
    };
  }, shown);
}

describe("names with bidirectional controls", () => {
  it("show what they hold in the popup, and go back as they are", async () => {
    const answers: Record<string, FakeAnswer> = {
      ...defaultAnswers(),
      get_pending_files_cmd: { value: [[FOLDER, NAME]] },
      get_logs_cmd: { value: [RECORD] },
      get_stats_cmd: { value: [[RULE, 2]] },
    };
    const app = await openPage(browser, { answers });
    const { page } = app;
    await page.getByText(en.popup.recentActions).waitFor();
    await app.emit("file-organized", {
      success: true,
      action: "move",
      file: NAME,
      destination: `/home/me/\u202EPrograms/${NAME}`,
      destination_folder: "/home/me/\u202EPrograms",
      message: null,
      rule: RULE,
    });
    await page.getByText(`Organized: ${SHOWN}`).waitFor();
    expect(await drawnNames(app, [SHOWN, RULE_SHOWN])).toEqual({ controls: false, isolated: [SHOWN, RULE_SHOWN] });
    expect(await page.getByText("Click to open → /home/me/⟨U+202E⟩Programs").count()).toBe(1);
    expect(await page.getByTitle(`${FOLDER_SHOWN}/${SHOWN}`).count()).toBe(1);

    await page.getByRole("checkbox").check();
    await page.getByRole("button", { name: /^Organize selected/ }).click();
    await expect.poll(() => app.callsOf("show_review_cmd")).toEqual([{ paths: [`${FOLDER}/${NAME}`] }]);
    expect(app.errors).toEqual([]);
    await app.close();
  });

  it("show what they hold in the review queue and its results", async () => {
    const entry = {
      id: "e1",
      source: `${FOLDER}/${NAME}`,
      destination: `/home/me/Programs/${NAME}`,
      rule: RULE,
      action: "move",
      size: 10,
      warning: false,
      error: null,
    };
    const app = await openTab(browser, en.beta.review, {
      preview_cmd: { value: { id: "p1", entries: [entry] } },
      discard_preview_cmd: { value: null },
      apply_preview_cmd: {
        value: [{ id: "e1", source: `${FOLDER}/${NAME}`, success: false, error: `Cannot move ${FOLDER}/${NAME}` }],
      },
    });
    const { page } = app;
    await page.getByText(`${FOLDER_SHOWN}/${SHOWN}`).waitFor();
    const shown = [`${FOLDER_SHOWN}/${SHOWN}`, RULE_SHOWN, `/home/me/Programs/${SHOWN}`];
    expect(await drawnNames(app, shown)).toEqual({ controls: false, isolated: shown });

    await page.getByRole("button", { name: en.beta.apply, exact: true }).click();
    await page.getByRole("button", { name: /^Apply 1/ }).click();
    await page.getByText(`Cannot move ${FOLDER_SHOWN}/${SHOWN}`).waitFor();
    expect(await drawnNames(app, [`Cannot move ${FOLDER_SHOWN}/${SHOWN}`])).toMatchObject({ controls: false });
    expect(await app.callsOf("apply_preview_cmd")).toEqual([{ id: "p1", selected: ["e1"] }]);
    await app.close();
  });

  it("show what they hold in the history", async () => {
    const app = await openPage(browser, {
      hash: "#/settings",
      viewport: SETTINGS_SIZE,
      answers: { ...defaultAnswers(), history_cmd: { value: [RECORD] }, undo_selected_cmd: { value: [] } },
    });
    await app.page.getByRole("button", { name: en.settings.history.title, exact: true }).click();
    await app.page.getByText(`${FOLDER_SHOWN}/${SHOWN}`, { exact: true }).waitFor();
    // The confirmation lists the chosen files too.
    await app.page.getByRole("checkbox").check();
    await app.page.getByRole("button", { name: en.beta.undoSelection }).first().click();
    const shown = [SHOWN, RULE_SHOWN, `${FOLDER_SHOWN}/${SHOWN}`, `/home/me/Programs/${SHOWN}`];
    expect(await drawnNames(app, shown)).toEqual({ controls: false, isolated: shown });
    expect(await app.page.getByText(`${FOLDER_SHOWN}/${SHOWN}`, { exact: true }).count()).toBe(2);
    await app.close();
  });

  it("show what they hold in the rules, folders and ignore tabs", async () => {
    const rule = {
      id: 1,
      name: RULE,
      priority: 1,
      enabled: true,
      extensions: ["ex\u202Ee"],
      pattern: null,
      destination: "Pro\u202Egrams",
      action: "move",
      folder_id: 0,
      notification_message: null,
      normalize_extensions: false,
      extension_mappings: "jpeg:jpg",
      options: null,
    };
    const answers = {
      get_rules_cmd: { value: [rule] },
      get_folders_cmd: { value: [folder(1, FOLDER)] },
      load_tarnuignore_cmd: { value: ["*.\u202Eexe"] },
      update_rule_cmd: { value: null },
    };
    const app = await openTab(browser, en.settings.rules.title, answers);
    const { page } = app;
    await page.getByText(RULE_SHOWN).waitFor();
    expect(await drawnNames(app, [RULE_SHOWN, "ex⟨U+202E⟩e", "Pro⟨U+202E⟩grams"])).toEqual({
      controls: false,
      isolated: [RULE_SHOWN, "ex⟨U+202E⟩e", "Pro⟨U+202E⟩grams"],
    });
    await page.getByRole("switch", { name: `${RULE_SHOWN}: ${en.settings.rules.enabled}` }).click();
    await expect.poll(async () => (await app.callsOf("update_rule_cmd")).map((args) => (args.rule as typeof rule).name)).toEqual([RULE]);

    await page.getByRole("button", { name: en.settings.folders.title, exact: true }).click();
    await page.getByText(FOLDER_SHOWN, { exact: true }).waitFor();
    expect(await drawnNames(app, [FOLDER_SHOWN])).toEqual({ controls: false, isolated: [FOLDER_SHOWN] });
    expect(await page.getByRole("button", { name: `${en.settings.folders.remove}: ${FOLDER_SHOWN}` }).count()).toBe(1);

    await page.getByRole("button", { name: en.settings.ignore.title, exact: true }).click();
    await page.getByLabel(en.settings.ignore.folder).selectOption({ label: FOLDER_SHOWN });
    await page.getByText("*.⟨U+202E⟩exe").waitFor();
    expect(await drawnNames(app, ["*.⟨U+202E⟩exe"])).toEqual({ controls: false, isolated: ["*.⟨U+202E⟩exe"] });
    expect(await app.callsOf("load_tarnuignore_cmd")).toEqual([{ folderPath: FOLDER }]);
    await app.close();
  });
});
