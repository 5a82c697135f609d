import { mkdirSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { PageUnderTest, Session } from "./harness";
import { en } from "../../src/i18n/tables/en";
import { defaultAnswers, HOSTILE_NAME, launch, openPage, SETTINGS_SIZE, SHOTS, type FakeAnswer } from "./harness";

let browser: Session;
beforeAll(async () => {
  browser = await launch();
  mkdirSync(SHOTS, { recursive: true });
});
afterAll(() => browser?.close());

const FINGERPRINT = "a".repeat(64);
const EMPTY_FILTER = { query: "", rule: "", extension: "", from: "", to: "", run_id: "" };

function record(id: number, fields: Record<string, unknown> = {}) {
  return {
    id,
    timestamp: "2026-09-27T10:00:00Z",
    source_path: `/home/me/Downloads/file${id}.pdf`,
    destination_path: `/home/me/Documents/file${id}.pdf`,
    action: "move",
    file_name: `file${id}.pdf`,
    file_type: "Documents",
    undone: false,
    run_id: "run-a",
    trigger: "approved",
    file_extension: "pdf",
    file_size: 1234567,
    fingerprint: FINGERPRINT,
    ...fields,
  };
}

/** Two runs whose records interleave, and one row of each kind that cannot be restored. */
const RECORDS = [
  record(6, { file_name: HOSTILE_NAME, source_path: `/home/me/Downloads/${HOSTILE_NAME}` }),
  record(5, { run_id: "run-b", trigger: "automatic", action: "rename" }),
  record(4, { action: "delete", destination_path: "", fingerprint: null }),
  record(3, { run_id: "run-b", trigger: "automatic", undone: true }),
  record(2, { run_id: null, trigger: "manual", fingerprint: null }),
  record(1, { run_id: "", trigger: "manual", action: "rename" }),
];

function openHistory(answers: Record<string, FakeAnswer> = {}, held: string[] = [], theme = "light") {
  return openPage(browser, {
    hash: "#/settings",
    viewport: SETTINGS_SIZE,
    held,
    colorScheme: theme === "dark" ? "dark" : "light",
    answers: {
      ...defaultAnswers({ theme }),
      history_cmd: { value: RECORDS },
      undo_selected_cmd: { value: [] },
      clear_logs_cmd: { value: null },
      ...answers,
    },
  }).then(async (app) => {
    await app.page.getByRole("button", { name: en.settings.history.title, exact: true }).click();
    return app;
  });
}

const group = (app: PageUnderTest, name: string) => app.page.getByRole("region", { name, exact: true });
const row = (app: PageUnderTest, name: string) => app.page.getByRole("checkbox", { name });
const selectedCount = (app: PageUnderTest) => app.page.getByText(/^\d+ selected$/).innerText();

describe("the history", () => {
  it("groups the rows by run and lets only restorable moves and renames be chosen", async () => {
    const app = await openHistory();
    await group(app, `${en.beta.run} · ${en.beta.approved}`).waitFor();
    expect(await app.callsOf("history_cmd")).toEqual([{ filter: EMPTY_FILTER }]);
    const titles = await app.page.locator("section section h3").allInnerTexts();
    expect(titles).toEqual([`${en.beta.run} · ${en.beta.approved}`, `${en.beta.run} · ${en.beta.automatic}`, en.beta.legacy]);
    expect(await group(app, `${en.beta.run} · ${en.beta.approved}`).getByRole("checkbox").count()).toBe(2);
    expect(await group(app, en.beta.legacy).getByRole("checkbox").count()).toBe(2);

    for (const [name, enabled, suffix] of [
      [HOSTILE_NAME, true, ""],
      ["file5.pdf", true, ""],
      ["file4.pdf", false, en.beta.trashHelp],
      ["file3.pdf", false, en.beta.undone],
      ["file2.pdf", false, en.beta.errors["history.unverified"]],
      ["file1.pdf", true, ""],
    ] as const) {
      expect(await row(app, name).isEnabled(), name).toBe(enabled);
      const text = await app.page.locator("li").filter({ has: row(app, name) }).innerText();
      expect(text.endsWith(suffix ? ` · ${suffix}` : "1234567 B"), `${name}: ${text}`).toBe(true);
    }
    await app.page.getByRole("button", { name: en.beta.selectAll }).click();
    expect(await selectedCount(app)).toBe("3 selected");
    await app.page.getByRole("button", { name: en.beta.clearSelection }).click();
    expect(await selectedCount(app)).toBe("0 selected");
    expect(await app.page.getByRole("button", { name: en.beta.undoSelection }).isDisabled()).toBe(true);
    expect(app.errors).toEqual([]);
    await app.close();
  });

  it("filters by what the fields hold when submitted, refusing a start after the end", async () => {
    const app = await openHistory();
    await app.page.getByText("file5.pdf", { exact: true }).waitFor();
    await app.page.getByLabel(en.beta.search).fill("Report");
    await app.page.getByLabel(en.beta.extension).fill(".PDF");
    await app.page.getByLabel(en.beta.from).fill("2026-09-27T10:30");
    await app.page.getByLabel(en.beta.to).fill("2026-09-27T10:30");
    expect(await app.callsOf("history_cmd")).toHaveLength(1);
    await app.answer("history_cmd", { value: [record(9)] });
    await app.page.getByLabel(en.beta.search).press("Enter");
    await app.page.getByText("file9.pdf", { exact: true }).waitFor();
    const instant = await app.page.evaluate(() => new Date("2026-09-27T10:30").toISOString());
    expect((await app.callsOf("history_cmd"))[1]).toEqual({
      filter: { ...EMPTY_FILTER, query: "Report", extension: ".PDF", from: instant, to: instant },
    });

    await app.page.getByLabel(en.beta.from).fill("2026-09-27T10:31");
    await app.page.getByRole("button", { name: en.beta.filter }).click();
    await app.page.getByRole("alert").getByText(en.beta.validation.date).waitFor();
    expect(await app.callsOf("history_cmd")).toHaveLength(2);
    expect(await app.page.getByText("file9.pdf", { exact: true }).count()).toBe(1);

    await app.answer("history_cmd", { error: "validation.date" });
    await app.page.getByLabel(en.beta.to).fill("");
    await app.page.getByRole("button", { name: en.beta.filter }).click();
    await expect.poll(() => app.callsOf("history_cmd")).toHaveLength(3);
    expect((await app.callsOf("history_cmd"))[2]).toMatchObject({ filter: { to: "" } });
    await app.page.getByRole("alert").getByText(en.beta.validation.date).waitFor();
    expect(await app.page.getByText("file9.pdf", { exact: true }).count()).toBe(1);

    await app.answer("history_cmd", { value: RECORDS });
    await app.page.getByRole("button", { name: en.beta.reset }).click();
    await app.page.getByText("file5.pdf", { exact: true }).waitFor();
    expect((await app.callsOf("history_cmd"))[3]).toEqual({ filter: EMPTY_FILTER });
    expect(await app.page.getByLabel(en.beta.search).inputValue()).toBe("");
    expect(await app.page.getByRole("alert").count()).toBe(0);
    await app.close();
  });

  it("draws a hundred rows at a time and selects a whole run, rows not yet drawn included", async () => {
    // Run "big" has 127 restorable records, run "small" the 63 that lie between them.
    const many = Array.from({ length: 190 }, (_, index) => {
      const id = 190 - index;
      return record(id, index % 3 === 1 ? { run_id: "small", trigger: "scheduled" } : { run_id: "big", trigger: "archive" });
    });
    const app = await openHistory({ history_cmd: { value: many } });
    const big = group(app, `${en.beta.run} · ${en.beta.archive}`);
    await big.waitFor();
    // The rows come in turns, the first ones at once, the hundred soon after.
    await expect.poll(() => app.page.getByRole("checkbox").count()).toBe(100);
    await big.getByRole("button", { name: en.beta.selectRun }).click();
    expect(await selectedCount(app)).toBe("127 selected");
    await group(app, `${en.beta.run} · ${en.beta.scheduled}`).getByRole("button", { name: en.beta.selectRun }).click();
    expect(await selectedCount(app)).toBe("190 selected");

    await app.page.getByRole("button", { name: en.beta.more }).click();
    await expect.poll(() => app.page.getByRole("checkbox").count()).toBe(190);
    expect(await app.page.getByRole("checkbox", { checked: true }).count()).toBe(190);
    expect(await app.page.getByRole("button", { name: en.beta.more }).count()).toBe(0);
    await app.close();
  });

  it("restores the confirmed records, shows a result for each and loads again", async () => {
    const app = await openHistory({
      undo_selected_cmd: {
        value: [
          { id: "6", source: RECORDS[0].source_path, success: true, error: null },
          { id: "1", source: RECORDS[5].source_path, success: false, error: "history.conflict" },
        ],
      },
    });
    await row(app, "file1.pdf").check();
    await row(app, HOSTILE_NAME).check();
    await app.page.getByRole("button", { name: en.beta.undoSelection }).click();
    const confirm = app.page.getByRole("region", { name: en.beta.undoSelection });
    expect(await confirm.getByRole("listitem").allInnerTexts()).toEqual([RECORDS[0].source_path, RECORDS[5].source_path]);
    await row(app, "file5.pdf").check();
    expect(await confirm.getByRole("listitem").count()).toBe(3);
    await row(app, "file5.pdf").uncheck();

    await app.answer("history_cmd", { value: RECORDS.slice(1) });
    const before = (await app.commands()).length;
    await confirm.getByRole("button", { name: "Restore 2 files" }).click();
    await app.page.getByText(en.beta.errors["history.conflict"]).waitFor();
    await expect.poll(async () => (await app.commands()).slice(before)).toEqual([
      "undo_selected_cmd",
      "history_cmd",
      "get_logs_cmd",
      "get_stats_cmd",
    ]);
    expect(await app.callsOf("undo_selected_cmd")).toEqual([{ ids: [1, 6] }]);
    expect(await app.page.getByRole("region", { name: en.beta.undoSelection }).count()).toBe(0);
    expect(await selectedCount(app)).toBe("0 selected");
    expect(await app.page.getByText(en.beta.results).count()).toBe(1);
    expect(app.errors).toEqual([]);
    await app.close();
  });

  it("is worked with the keyboard alone, every stop named and outlined", async () => {
    const app = await openHistory({
      undo_selected_cmd: { value: [{ id: "6", source: RECORDS[0].source_path, success: true, error: null }] },
    });
    await row(app, HOSTILE_NAME).waitFor();
    await app.page.getByRole("button", { name: en.beta.filter }).focus();
    const stops = await app.tabStops(6);
    expect(stops.every((stop) => stop.name !== "" && stop.outlined)).toBe(true);
    // The undo button waits for a selection, so the focus passes over it.
    expect(stops.map((stop) => stop.name).slice(0, 4)).toEqual([
      en.beta.reset,
      en.beta.selectAll,
      en.beta.clearSelection,
      en.beta.selectRun,
    ]);

    await row(app, HOSTILE_NAME).focus();
    await app.page.keyboard.press("Space");
    await app.page.getByRole("button", { name: en.beta.undoSelection }).focus();
    await app.page.keyboard.press("Enter");
    await app.page.getByRole("region", { name: en.beta.undoSelection }).waitFor();
    expect(await app.page.evaluate(() => document.activeElement?.textContent)).toBe(en.beta.confirmUndo.replace("{{count}}", "1"));
    await app.page.keyboard.press("Enter");
    await expect.poll(() => app.callsOf("undo_selected_cmd")).toEqual([{ ids: [6] }]);
    expect(app.errors).toEqual([]);
    await app.close();
  });

  it("clears the log only after its confirmation, and keeps the box when that fails", async () => {
    const app = await openHistory({ clear_logs_cmd: { error: "database is locked" } });
    await app.page.getByText("file5.pdf", { exact: true }).waitFor();
    await app.page.getByRole("button", { name: en.beta.clearHistory }).click();
    const confirm = app.page.getByRole("region", { name: en.beta.clearHistory });
    await confirm.getByText(en.beta.confirmClear).waitFor();
    expect(await app.callsOf("clear_logs_cmd")).toEqual([]);
    await confirm.getByRole("button", { name: en.beta.clearHistory }).click();
    await app.page.getByRole("alert").getByText("database is locked").waitFor();
    expect(await confirm.count()).toBe(1);

    await app.answer("clear_logs_cmd", { value: null });
    await app.answer("history_cmd", { value: [] });
    await confirm.getByRole("button", { name: en.beta.clearHistory }).click();
    await app.page.getByText(en.beta.noHistory).waitFor();
    expect(await confirm.count()).toBe(0);
    expect(await app.callsOf("history_cmd")).toHaveLength(2);
    await app.close();
  });

  it("draws an empty date field empty until it has the focus", async () => {
    const app = await openHistory();
    const from = app.page.getByLabel(en.beta.from);
    await from.waitFor();
    const drawn = () => from.screenshot({ animations: "disabled" });
    const empty = await drawn();
    // The same field with its date parts hidden by hand looks the same.
    const hidden = await app.page.addStyleTag({ content: "input::-webkit-datetime-edit { visibility: hidden; }" });
    expect((await drawn()).equals(empty)).toBe(true);
    await hidden.evaluate((style) => (style as Element).remove());
    await from.focus();
    expect((await drawn()).equals(empty)).toBe(false);
    await from.fill("2026-09-27T10:00");
    await from.blur();
    expect(await from.getAttribute("data-empty")).toBeNull();
    expect((await drawn()).equals(empty)).toBe(false);
    await app.close();
  });

  it.each(["light", "dark"])("draws in the %s theme", async (theme) => {
    const app = await openHistory({}, [], theme);
    await row(app, HOSTILE_NAME).check();
    await app.page.getByRole("button", { name: en.beta.undoSelection }).click();
    await app.page.getByRole("button", { name: en.beta.undoSelection }).focus();
    await app.page.screenshot({ path: `${SHOTS}history-${theme}.png`, animations: "disabled", fullPage: true });
    await app.close();
  });
});
