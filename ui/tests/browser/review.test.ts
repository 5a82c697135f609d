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

const DOWNLOADS = "/home/me/Downloads";

function entry(n: number, fields: Record<string, unknown> = {}) {
  return {
    id: `e${n}`,
    source: `${DOWNLOADS}/file${n}.pdf`,
    destination: `/home/me/Documents/file${n}.pdf`,
    rule: "Documents",
    action: "move",
    size: 1234567,
    warning: false,
    error: null,
    ...fields,
  };
}

/** One of each kind: eligible, suspicious, to the trash, not plannable, eligible again. */
const ENTRIES = [
  entry(1),
  entry(2, { source: `${DOWNLOADS}/${HOSTILE_NAME}.exe`, warning: true }),
  entry(3, { action: "delete", destination: null }),
  entry(4, { error: "preview.locked", destination: null }),
  entry(5, { action: "rename", destination: `${DOWNLOADS}/renamed5.pdf` }),
];

function preview(id: string, entries: unknown[] = ENTRIES): FakeAnswer {
  return { value: { id, entries } };
}

function openReview(answers: Record<string, FakeAnswer> = {}, held: string[] = [], theme = "light") {
  return openPage(browser, {
    hash: "#/settings",
    viewport: SETTINGS_SIZE,
    held,
    colorScheme: theme === "dark" ? "dark" : "light",
    answers: {
      ...defaultAnswers({ theme }),
      take_review_request_cmd: { value: [] },
      preview_cmd: preview("p1"),
      discard_preview_cmd: { value: null },
      ...answers,
    },
  });
}

const review = (app: PageUnderTest) => app.page.getByRole("region", { name: en.beta.review });
const checkbox = (app: PageUnderTest, n: number) =>
  app.page.getByRole("checkbox", { name: ENTRIES[n - 1].source as string });

async function shown(app: PageUnderTest) {
  await app.page.getByText(ENTRIES[0].source as string).waitFor();
}

describe("the review queue", () => {
  it("previews the requested files, and everything when opened from the navigation", async () => {
    const paths = [`${DOWNLOADS}/a.pdf`, `${DOWNLOADS}/${HOSTILE_NAME}`];
    const app = await openReview({ take_review_request_cmd: { value: paths } });
    await shown(app);
    expect(await app.callsOf("preview_cmd")).toEqual([{ paths }]);

    await app.page.getByRole("button", { name: en.beta.review, exact: true }).click();
    await expect.poll(() => app.callsOf("preview_cmd")).toEqual([{ paths }, { paths: null }]);
    expect(await app.callsOf("discard_preview_cmd")).toEqual([{ id: "p1" }]);

    // A review of everything while everything is reviewed already starts nothing.
    await app.answer("take_review_request_cmd", { value: [] });
    await app.emit("open-review");
    await expect.poll(() => app.callsOf("take_review_request_cmd")).toHaveLength(2);
    await app.page.getByRole("button", { name: en.beta.refresh }).waitFor();
    expect(await app.callsOf("preview_cmd")).toHaveLength(2);
    expect(app.errors).toEqual([]);
    await app.close();
  });

  it("starts with the eligible entries and sends the selection in the order it was made", async () => {
    const app = await openReview({
      apply_preview_cmd: {
        value: [
          { id: "e1", source: ENTRIES[0].source, success: true, error: null },
          { id: "e3", source: ENTRIES[2].source, success: false, error: "preview.changed" },
        ],
      },
    });
    await shown(app);
    const checked = async () => {
      const states = [];
      for (const n of [1, 2, 3, 4, 5]) states.push(await checkbox(app, n).isChecked());
      return states;
    };
    expect(await checked()).toEqual([true, false, false, false, true]);
    expect(await checkbox(app, 4).isDisabled()).toBe(true);
    await app.page.getByText(en.beta.warning).waitFor();
    await app.page.getByText(en.beta.errors["preview.locked"]).waitFor();
    await app.page.getByText(en.settings.rules.recycleBin).waitFor();
    expect(await review(app).innerText()).toContain("Documents · Rename only · 1,234,567 B");

    // By keyboard: Space on a focused box checks it.
    await checkbox(app, 3).focus();
    await app.page.keyboard.press("Space");
    await checkbox(app, 1).uncheck();
    await checkbox(app, 1).check();
    await app.page.getByText("3 selected").waitFor();

    await app.page.getByRole("button", { name: en.beta.apply }).click();
    const confirm = app.page.getByRole("region", { name: en.beta.apply });
    await confirm.getByText(en.beta.confirmHelp).waitFor();
    expect(await app.page.getByRole("checkbox").count()).toBe(3);
    expect(await app.page.getByRole("button", { name: en.beta.selectAll }).isDisabled()).toBe(true);
    expect(await checkbox(app, 5).isDisabled()).toBe(true);

    await app.page.getByRole("button", { name: en.beta.cancel }).click();
    expect(await app.page.getByRole("checkbox").count()).toBe(5);
    expect(await checked()).toEqual([true, false, true, false, true]);
    await app.page.getByRole("button", { name: en.beta.apply }).click();
    await confirm.getByRole("button", { name: "Apply 3 operations" }).click();

    await app.page.getByText(en.beta.results).waitFor();
    expect(await app.callsOf("apply_preview_cmd")).toEqual([{ id: "p1", selected: ["e5", "e3", "e1"] }]);
    await app.page.getByText(en.beta.errors["preview.changed"]).waitFor();
    await expect.poll(() => app.commands()).toEqual(expect.arrayContaining(["get_logs_cmd", "get_stats_cmd"]));
    const afterApply = (await app.commands()).slice((await app.commands()).indexOf("apply_preview_cmd"));
    expect(afterApply).toEqual(expect.arrayContaining(["get_logs_cmd", "get_stats_cmd", "get_pending_files_cmd"]));
    expect(await app.page.getByRole("checkbox").count()).toBe(0);
    expect(await app.page.getByText(/selected$/).count()).toBe(0);

    // The applied plan is used up: leaving the tab discards nothing.
    await app.page.getByRole("button", { name: en.settings.rules.title, exact: true }).click();
    expect(await app.callsOf("discard_preview_cmd")).toEqual([]);
    expect(app.errors).toEqual([]);
    await app.close();
  });

  it("is worked with the keyboard alone, every stop named and outlined", async () => {
    const app = await openReview({
      apply_preview_cmd: { value: [{ id: "e1", source: ENTRIES[0].source, success: true, error: null }] },
    });
    await shown(app);
    await app.page.getByRole("button", { name: en.beta.refresh }).focus();
    const stops = await app.tabStops(7);
    expect(stops.every((stop) => stop.name !== "" && stop.outlined)).toBe(true);
    expect(stops.map((stop) => stop.name).slice(0, 2)).toEqual([en.beta.selectAll, en.beta.clearSelection]);
    expect(stops.at(-1)!.name).toBe(en.beta.apply);
    // Four boxes can be chosen; the entry that cannot be carried out is passed over.
    expect(stops.filter((stop) => stop.name.startsWith(DOWNLOADS))).toHaveLength(4);
    expect(stops.some((stop) => stop.name.includes("file4.pdf"))).toBe(false);

    // Enter opens the confirmation, which takes the focus; Enter again applies.
    await app.page.keyboard.press("Enter");
    const confirm = app.page.getByRole("region", { name: en.beta.apply });
    await confirm.getByText(en.beta.confirmHelp).waitFor();
    expect(await app.page.evaluate(() => document.activeElement?.textContent)).toBe("Apply 2 operations");
    await app.page.keyboard.press("Enter");
    await app.page.getByText(en.beta.results).waitFor();
    expect(await app.callsOf("apply_preview_cmd")).toEqual([{ id: "p1", selected: ["e1", "e5"] }]);
    expect(app.errors).toEqual([]);
    await app.close();
  });

  it("keeps every entry of a long plan in the document, for the keyboard and for text search", async () => {
    const long = Array.from({ length: 400 }, (_, index) => entry(index + 1));
    const app = await openReview({
      preview_cmd: preview("p1", long),
      apply_preview_cmd: { value: [] },
    });
    // The rows come in turns, the first ones at once, the whole list soon after.
    await app.page.getByText("400 selected", { exact: true }).waitFor();
    await expect.poll(() => app.page.getByRole("checkbox").count()).toBe(400);
    expect(await app.page.getByRole("checkbox", { checked: true }).count()).toBe(400);

    // The last entry lies far below the window, yet Tab reaches it from the one before, Space
    // unchecks it, and text search finds it.
    await app.page.getByRole("checkbox", { name: long[398].source }).focus();
    await app.page.keyboard.press("Tab");
    const focused = () => app.page.evaluate(() => (document.activeElement as HTMLInputElement).labels?.[0]?.textContent);
    expect(await focused()).toContain(long[399].source);
    await app.page.keyboard.press("Space");
    await app.page.getByText("399 selected", { exact: true }).waitFor();
    const found = await app.page.evaluate(
      (text) => (window as unknown as { find(text: string): boolean }).find(text),
      "file400.pdf",
    );
    expect(found).toBe(true);

    await app.page.getByRole("button", { name: en.beta.clearSelection }).click();
    await app.page.getByText("0 selected", { exact: true }).waitFor();
    expect(await app.page.getByRole("checkbox", { checked: true }).count()).toBe(0);
    await app.page.getByRole("button", { name: en.beta.selectAll }).click();
    await app.page.getByText("400 selected", { exact: true }).waitFor();
    // A box unchecked and checked again moves its entry to the end of the selection.
    const first = app.page.getByRole("checkbox", { name: long[0].source });
    await first.uncheck();
    await first.check();
    // The box under the pointer takes the colour transition; the boxes that a button changes do not.
    const transition = (name: string) =>
      app.page.getByRole("checkbox", { name }).evaluate((box) => getComputedStyle(box).transitionDuration);
    expect(await transition(long[0].source)).toBe("0.15s, 0.15s");
    expect(await transition(long[5].source)).toBe("0s");
    await app.page.getByRole("button", { name: en.beta.apply }).click();
    await app.page.getByRole("button", { name: "Apply 400 operations" }).click();
    await expect.poll(() => app.callsOf("apply_preview_cmd")).toHaveLength(1);
    const [{ selected }] = (await app.callsOf("apply_preview_cmd")) as { selected: string[] }[];
    expect(selected).toEqual([...long.slice(1).map((one) => one.id), "e1"]);
    expect(app.errors).toEqual([]);
    await app.close();
  });

  it("keeps the plan on screen when its apply fails as a whole", async () => {
    const app = await openReview({ apply_preview_cmd: { error: "preview.expired" } });
    await shown(app);
    await app.page.getByRole("button", { name: en.beta.apply }).click();
    await app.page.getByRole("button", { name: "Apply 2 operations" }).click();
    await app.page.getByRole("alert").getByText(en.beta.errors["preview.expired"]).waitFor();
    expect(await app.page.getByRole("region", { name: en.beta.apply }).count()).toBe(0);
    expect(await app.page.getByRole("checkbox").count()).toBe(5);
    expect(await app.page.getByText("2 selected").count()).toBe(1);
    await app.close();
  });

  it("shows a preview failure as it came", async () => {
    const refused = "Too many open previews. Close an older preview.";
    const app = await openReview({ preview_cmd: { error: refused } });
    await app.page.getByRole("alert").getByText(refused, { exact: true }).waitFor();
    expect(await app.page.getByRole("checkbox").count()).toBe(0);
    await app.answer("preview_cmd", preview("p2"));
    await app.page.getByRole("button", { name: en.beta.refresh }).click();
    await shown(app);
    expect(await app.page.getByRole("alert").count()).toBe(0);
    await app.close();
  });

  it("discards a reply that comes after the tab was left, and shows nothing of it", async () => {
    const app = await openReview({}, ["preview_cmd"]);
    await expect.poll(() => app.callsOf("preview_cmd")).toHaveLength(1);
    expect(await review(app).getAttribute("aria-busy")).toBe("true");
    await review(app).getByText(en.beta.loading).waitFor();
    await app.page.getByRole("button", { name: en.settings.history.title, exact: true }).click();
    await app.release("preview_cmd");
    await expect.poll(() => app.callsOf("discard_preview_cmd")).toEqual([{ id: "p1" }]);
    expect(await app.page.getByText(ENTRIES[0].source as string).count()).toBe(0);
    await app.close();
  });

  it("discards the plan under confirmation before it asks for a new one", async () => {
    const app = await openReview({}, ["discard_preview_cmd"]);
    await shown(app);
    await app.page.getByRole("button", { name: en.beta.apply }).click();
    await app.answer("preview_cmd", preview("p2", [entry(1, { id: "n1" })]));
    await app.page.getByRole("button", { name: en.beta.refresh }).click();
    await expect.poll(() => app.callsOf("discard_preview_cmd")).toEqual([{ id: "p1" }]);
    expect(await app.page.getByRole("region", { name: en.beta.apply }).count()).toBe(0);
    expect(await app.callsOf("preview_cmd")).toHaveLength(1);
    await app.release("discard_preview_cmd");
    await expect.poll(() => app.callsOf("preview_cmd")).toHaveLength(2);
    await app.page.getByText("1 selected").waitFor();
    expect(await app.page.getByRole("checkbox").count()).toBe(1);
    await app.close();
  });

  it("discards its plan when the page goes away", async () => {
    const app = await openReview();
    await shown(app);
    await app.page.evaluate(() => window.dispatchEvent(new PageTransitionEvent("pagehide")));
    await expect.poll(() => app.callsOf("discard_preview_cmd")).toEqual([{ id: "p1" }]);
    await app.close();
  });

  it.each(["light", "dark"])("draws in the %s theme", async (theme) => {
    const app = await openReview({}, [], theme);
    await shown(app);
    await app.page.getByRole("button", { name: en.beta.refresh }).focus();
    await app.page.screenshot({ path: `${SHOTS}review-${theme}.png`, animations: "disabled", fullPage: true });
    await app.page.getByRole("button", { name: en.beta.apply }).click();
    await app.page.screenshot({ path: `${SHOTS}review-confirm-${theme}.png`, animations: "disabled" });
    await app.close();
  });
});
