import { mkdirSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { FakeAnswer, PageUnderTest, Session } from "./harness";
import { en } from "../../src/i18n/tables/en";
import { launch, SHOTS } from "./harness";
import { folder, openTab } from "./tab-harness";

let browser: Session;
beforeAll(async () => {
  browser = await launch();
  // The notices run on the page's timers, which the notice test moves by hand.
  await browser.page.page.clock.install();
  mkdirSync(SHOTS, { recursive: true });
});
afterAll(() => browser?.close());

const text = en.settings.rules;
const OPTIONS = { min_size: null, max_size: null, modified_after: null, modified_before: null, rename_template: "{stem}.{extension}" };

function rule(id: number, fields: Record<string, unknown> = {}) {
  return {
    id,
    name: `Rule ${id}`,
    priority: id,
    enabled: true,
    extensions: ["pdf"],
    pattern: null,
    destination: "Documents",
    action: "move",
    folder_id: 0,
    notification_message: null,
    normalize_extensions: false,
    extension_mappings: "jpeg:jpg",
    options: OPTIONS,
    ...fields,
  };
}

const RULES = [
  rule(1, { name: "Images", extensions: ["jpg", "png"], destination: "Images", normalize_extensions: true }),
  rule(2, { name: "Dated", action: "rename", options: { ...OPTIONS, rename_template: "{year}-{stem}.{extension}" } }),
  rule(3, { name: "Installers", action: "delete", extensions: ["exe"], enabled: false }),
  rule(4, { name: "Partial", action: "ignore", extensions: ["part"], destination: "kept" }),
];

function openRules(answers: Record<string, FakeAnswer> = {}, theme?: string) {
  return openTab(browser, text.title, {
    get_rules_cmd: { value: RULES },
    get_folders_cmd: { value: [folder(1, "/home/u/Downloads"), folder(2, "/home/u")] },
    add_rule_cmd: { value: 9 },
    update_rule_cmd: { value: null },
    delete_rule_cmd: { value: null },
    export_rules_cmd: { value: null },
    import_rules_cmd: { value: 3 },
    ...answers,
  }, { theme });
}

const field = (app: PageUnderTest, label: string) => app.page.getByLabel(label, { exact: true });
const row = (app: PageUnderTest, name: string) =>
  app.page.getByRole("list", { name: text.title }).getByRole("listitem").filter({ hasText: name });
const save = (app: PageUnderTest) => app.page.getByRole("button", { name: text.save, exact: true }).click();

describe("the rules tab", () => {
  it("saves a new rule with its extensions normalised and its destination relative to the watched folder", async () => {
    const app = await openRules({ "plugin:dialog|open": { value: "/home/u/Downloads/Images/2024" } });
    const { page } = app;
    await row(app, "Images").waitFor();
    await page.getByRole("button", { name: text.add }).click();
    await field(app, text.name).fill("Photos");
    await field(app, text.extensions).fill(".JPG, jpeg,,  png, jpg");
    await field(app, text.pattern).fill("   ");
    await field(app, text.priority).fill("12.7");
    await page.getByRole("button", { name: text.pickDestination }).click();
    await expect.poll(() => field(app, text.destination).inputValue()).toBe("Images/2024");
    await field(app, text.notificationMessage).fill("  ");
    await save(app);

    await expect.poll(() => app.callsOf("add_rule_cmd")).toEqual([
      {
        rule: {
          name: "Photos",
          priority: 12,
          enabled: true,
          extensions: ["jpg", "jpeg", "png"],
          pattern: null,
          destination: "Images/2024",
          action: "move",
          folder_id: 0,
          notification_message: "  ",
          normalize_extensions: false,
          extension_mappings: "jpeg:jpg",
        },
      },
    ]);
    await expect.poll(() => field(app, text.name).count()).toBe(0);
    expect(await app.callsOf("get_rules_cmd")).toHaveLength(2);
    expect(await app.callsOf("plugin:dialog|open")).toEqual([{ options: { directory: true, multiple: false } }]);
    await app.close();
  });

  it.each([
    { case: "a blank name", error: "Invalid parameter name: validation.name", shown: en.beta.validation.name },
    { case: "no extensions", error: "Invalid parameter name: validation.extensions", shown: en.beta.validation.extensions },
    { case: "a store failure", error: "database is locked", shown: "database is locked" },
  ])("keeps the editor open with the text of $case", async ({ error, shown }) => {
    const app = await openRules({ add_rule_cmd: { error } });
    await app.page.getByRole("button", { name: text.add }).click();
    await field(app, text.extensions).fill(" , .");
    await save(app);
    await app.page.getByRole("alert").getByText(shown, { exact: true }).waitFor();
    expect(await field(app, text.extensions).inputValue()).toBe(", .");
    expect((await app.callsOf("add_rule_cmd"))[0]).toMatchObject({ rule: { extensions: [] } });
    await app.close();
  });

  it("refuses a size bound that is not a whole count of bytes before sending anything", async () => {
    const app = await openRules();
    await app.page.getByRole("button", { name: text.add }).click();
    for (const size of ["1.5", "-1", String(2 ** 53)]) {
      await field(app, en.beta.minSize).fill(size);
      await save(app);
      await app.page.getByRole("alert").getByText(en.beta.validation.size).waitFor();
      await field(app, en.beta.minSize).fill("");
      await save(app);
      await expect.poll(() => app.page.getByRole("alert").count()).toBe(0);
      await app.page.getByRole("button", { name: text.add }).click();
    }
    await field(app, en.beta.maxSize).fill("0.5");
    await save(app);
    await app.page.getByRole("alert").getByText(en.beta.validation.size).waitFor();
    // Each empty bound went out, with the options the conditions editor completed.
    expect(await app.callsOf("add_rule_cmd")).toHaveLength(3);
    expect((await app.callsOf("add_rule_cmd"))[0]).toMatchObject({ rule: { options: OPTIONS } });
    await app.close();
  });

  it("lists each rule with where it sends files, and switches, edits and deletes it", async () => {
    const app = await openRules();
    const { page } = app;
    await row(app, "Images").waitFor();
    const rows = await page.getByRole("list", { name: text.title }).getByRole("listitem").allInnerTexts();
    expect(rows.map((shown) => shown.split(/\n+/))).toEqual([
      ["Images", "jpg, png → Images"],
      ["Dated", "pdf → {year}-{stem}.{extension}"],
      ["Installers", en.common.off, `exe → ${text.recycleBin}`],
      ["Partial", "part → kept"],
    ]);

    await page.getByRole("switch", { name: `Installers: ${en.common.off}` }).click();
    await expect.poll(() => app.callsOf("update_rule_cmd")).toEqual([{ rule: { ...RULES[2], enabled: true } }]);

    // The editor from the keyboard: focus the row's edit button and press it.
    await row(app, "Images").getByRole("button", { name: text.edit }).focus();
    await page.keyboard.press("Enter");
    expect(await field(app, text.extensions).inputValue()).toBe("jpg, png");
    await page.getByLabel(text.normalizeExtensions).last().fill("jpeg:jpg, tiff:tif");
    await field(app, text.action).selectOption("delete");
    expect(await field(app, text.destination).isDisabled()).toBe(true);
    expect(await page.getByLabel(text.normalizeExtensions).count()).toBe(0);
    await field(app, text.priority).fill("-3");
    await field(app, en.beta.after).fill("2026-01-31");

    // The open editor outlives a visit to another tab.
    await page.getByRole("button", { name: en.settings.general.title, exact: true }).click();
    await page.getByRole("button", { name: text.title, exact: true }).click();
    expect(await field(app, text.priority).inputValue()).toBe("-3");
    await save(app);
    await expect.poll(() => app.callsOf("update_rule_cmd")).toHaveLength(2);
    expect((await app.callsOf("update_rule_cmd"))[1]).toEqual({
      rule: {
        ...RULES[0],
        action: "delete",
        priority: -3,
        extension_mappings: "jpeg:jpg, tiff:tif",
        options: { ...OPTIONS, modified_after: "2026-01-31" },
      },
    });

    await row(app, "Dated").getByRole("button", { name: text.edit }).click();
    await field(app, en.beta.template).fill("");
    await page.getByRole("button", { name: en.common.cancel }).click();
    await row(app, "Partial").getByRole("button", { name: text.delete }).click();
    await expect.poll(() => app.callsOf("delete_rule_cmd")).toEqual([{ id: 4 }]);
    expect(await app.callsOf("update_rule_cmd")).toHaveLength(2);
    expect(app.dialogs).toEqual([]);
    expect(app.errors).toEqual([]);
    await app.close();
  });

  // The chooser starts at the folder the rule's "Documents" names under its own watched folder; a
  // rule of every folder, or of one that is gone, names none.
  it.each([
    { folderId: 2, picked: "/home/u/Downloads/Images", destination: "Downloads/Images", start: "/home/u/Documents" },
    { folderId: 5, picked: "/home/u/Downloads/Images", destination: "/home/u/Downloads/Images", start: undefined },
    { folderId: 0, picked: "/srv/x", destination: "/srv/x", start: undefined },
  ])(
    "writes a picked destination for a rule of folder $folderId as $destination",
    async ({ folderId, picked, destination, start }) => {
      const app = await openRules({
        get_rules_cmd: { value: [rule(1, { folder_id: folderId })] },
        "plugin:dialog|open": { value: [picked] },
      });
      await row(app, "Rule 1").getByRole("button", { name: text.edit }).click();
      await app.page.getByRole("button", { name: text.pickDestination }).click();
      await expect.poll(() => field(app, text.destination).inputValue()).toBe(destination);
      expect(await app.callsOf("plugin:dialog|open")).toEqual([
        { options: { directory: true, multiple: false, ...(start ? { defaultPath: start } : {}) } },
      ]);
      await app.close();
    },
  );

  it("exports and imports with notices that each attempt's timer clears after three seconds", async () => {
    const app = await openRules({
      "plugin:dialog|save": { value: "/home/u/tarnu-rules.json" },
      "plugin:dialog|open": { value: "/home/u/shared.json" },
    });
    const { page } = app;
    const clock = page.clock;
    await clock.pauseAt(Date.now() + 60_000);
    const notice = page.getByRole("status");
    const exportButton = page.getByRole("button", { name: text.export });
    const importButton = page.getByRole("button", { name: text.import });

    await exportButton.click();
    await notice.getByText(text.exportSuccess).waitFor();
    expect(await app.callsOf("plugin:dialog|save")).toEqual([
      { options: { filters: [{ name: "JSON", extensions: ["json"] }], defaultPath: "tarnu-rules.json" } },
    ]);
    expect(await app.callsOf("export_rules_cmd")).toEqual([{ path: "/home/u/tarnu-rules.json" }]);
    await clock.runFor(2_000);
    await page.getByLabel(text.replaceOnImport).check();
    await importButton.click();
    await notice.getByText("Imported 3 rules").waitFor();
    expect(await app.callsOf("import_rules_cmd")).toEqual([{ path: "/home/u/shared.json", replace: true }]);
    await clock.runFor(1_000);
    await expect.poll(() => notice.count()).toBe(0);

    await app.answer("import_rules_cmd", { error: "validation.pattern" });
    await importButton.click();
    await notice.getByText(text.importError, { exact: true }).waitFor();
    expect(app.consoleLines).toContainEqual({ type: "error", text: "Import rules failed: validation.pattern" });
    await clock.runFor(1_500);
    await app.answer("plugin:dialog|save", { value: null });
    await exportButton.click();
    await expect.poll(() => app.callsOf("plugin:dialog|save")).toHaveLength(2);
    expect(await app.callsOf("export_rules_cmd")).toHaveLength(1);
    await clock.runFor(1_500);
    await expect.poll(() => notice.count()).toBe(0);

    await app.answer("plugin:dialog|save", { error: "dialog failed" });
    await exportButton.click();
    await notice.getByText(text.exportError, { exact: true }).waitFor();
    await clock.runFor(3_000);
    await expect.poll(() => notice.count()).toBe(0);
    await app.close();
  });

  it.each(["light", "dark"])("draws in the %s theme", async (theme) => {
    const app = await openRules({}, theme);
    await row(app, "Images").getByRole("button", { name: text.edit }).click();
    await app.page.getByRole("main").evaluate((main) => main.scrollTo(0, 0));
    await app.page.screenshot({ path: `${SHOTS}settings-rules-${theme}.png`, animations: "disabled" });
    await row(app, "Images").scrollIntoViewIfNeeded();
    await app.page.screenshot({ path: `${SHOTS}settings-rules-list-${theme}.png`, animations: "disabled" });
    await app.close();
  });
});
