import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { PageUnderTest, Session } from "./harness";
import { de } from "../../src/i18n/tables/de";
import { en } from "../../src/i18n/tables/en";
import { defaultAnswers, launch, openPage, SETTINGS } from "./harness";

let browser: Session;
beforeAll(async () => {
  browser = await launch();
  await browser.page.page.clock.install();
});
afterAll(() => browser?.close());

/** Makes the page hidden or visible as a hidden or shown window does, or gives its window the focus. */
function show(app: PageUnderTest, how: "visible" | "hidden" | "focus") {
  return app.page.evaluate((how) => {
    // A window that has the focus is visible; its page learns it from the focus alone.
    const state = how === "focus" ? "visible" : how;
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
    if (how === "focus") window.dispatchEvent(new Event("focus"));
    else document.dispatchEvent(new Event("visibilitychange"));
  }, how);
}

const RELOADED = ["get_settings_cmd", "get_logs_cmd", "get_stats_cmd", "get_folders_cmd", "get_pending_files_cmd"];
const reloads = async (app: PageUnderTest) => (await app.commands()).filter((cmd) => RELOADED.includes(cmd));

describe("a popup shown again", () => {
  it.each(["visible", "focus"] as const)("takes what changed while it was hidden (%s)", async (how) => {
    const app = await openPage(browser);
    const { page } = app;
    await page.getByText(en.popup.noActions).waitFor();
    // Time stands still from here: on a slow machine the 3 s poll of the waiting files or the
    // end of one showing's second must not come between the counts.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1_000);
    await page.clock.runFor(2_000);
    const atStart = (await reloads(app)).length;

    await app.answer("get_settings_cmd", { value: { ...SETTINGS, language: "de", theme: "dark" } });
    await app.answer("get_folders_cmd", { value: [{ id: 3, path: "/srv/inbox", enabled: true, mode: "silent", only_new: false }] });
    await app.answer("get_stats_cmd", { value: [["Documents", 2]] });
    await show(app, "hidden");
    expect((await reloads(app)).length).toBe(atStart);

    await show(app, how);
    // Being shown makes the page visible and focuses its window: one reload for both.
    await show(app, "focus");
    await page.getByText(de.popup.openDownloads).waitFor();
    expect(await page.evaluate(() => document.documentElement.classList.contains("dark"))).toBe(true);
    await page.getByText("100%").waitFor();
    expect((await reloads(app)).slice(atStart).sort()).toEqual([...RELOADED].sort());

    await page.getByRole("button", { name: de.popup.openDownloads }).click();
    await expect.poll(() => app.callsOf("open_folder_cmd")).toEqual([{ path: "/srv/inbox" }]);
    await app.close();
  });
});

describe("a settings window shown again", () => {
  it("takes the language and the theme another window chose", async () => {
    const app = await openPage(browser, { hash: "#/settings", answers: defaultAnswers() });
    await app.page.getByRole("heading", { name: en.settings.title }).waitFor();
    await app.page.clock.runFor(2_000);
    await app.answer("get_settings_cmd", { value: { ...SETTINGS, language: "de", theme: "dark" } });
    await app.answer("get_folders_cmd", { value: [{ id: 3, path: "/srv/inbox", enabled: true, mode: "silent", only_new: false }] });
    const before = await app.commands();
    await show(app, "hidden");
    await show(app, "visible");
    await app.page.getByRole("heading", { name: de.settings.title }).waitFor();
    expect(await app.page.evaluate(() => document.documentElement.classList.contains("dark"))).toBe(true);
    // The lists another window may have changed load again too.
    await app.page.getByText("/srv/inbox").waitFor({ state: "attached" });
    expect((await app.commands()).slice(before.length)).toEqual(expect.arrayContaining(["get_folders_cmd", "get_rules_cmd"]));
    await app.close();
  });
});
