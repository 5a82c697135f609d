import { mkdirSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Session } from "./harness";
import { en } from "../../src/i18n/tables/en";
import { LANGUAGES } from "../../src/i18n";
import { defaultAnswers, launch, openPage, SETTINGS, SETTINGS_SIZE, SHOTS, type FakeAnswer } from "./harness";

let browser: Session;
beforeAll(async () => {
  browser = await launch();
  mkdirSync(SHOTS, { recursive: true });
});
afterAll(() => browser?.close());

function openSettings(answers: Record<string, FakeAnswer> = {}, theme = "light") {
  return openPage(browser, {
    hash: "#/settings",
    viewport: SETTINGS_SIZE,
    answers: { ...defaultAnswers({ theme }), ...answers },
  });
}

const activeTab = (app: Awaited<ReturnType<typeof openSettings>>) =>
  app.page.locator('nav button[aria-current="page"]').innerText();

describe("the settings frame", () => {
  it("opens on the watched folders and loads what its tabs share", async () => {
    const app = await openSettings();
    await app.page.getByRole("heading", { name: en.settings.title }).waitFor();
    expect(await activeTab(app)).toBe(en.settings.folders.title);
    await expect.poll(() => app.commands()).toEqual(
      expect.arrayContaining([
        "take_review_request_cmd",
        "take_add_folder_request_cmd",
        "explorer_integration_status_cmd",
        "get_rules_cmd",
        "get_folders_cmd",
        "get_schedule_cmd",
      ]),
    );
    for (const label of [en.settings.rules.title, en.settings.ignore.title, en.settings.about.title]) {
      await app.page.getByRole("button", { name: label, exact: true }).click();
      expect(await activeTab(app)).toBe(label);
      expect(await app.page.getByRole("region", { name: label, exact: true }).count()).toBe(1);
    }
    await app.page.getByRole("button", { name: en.common.back }).click();
    await expect.poll(() => app.callsOf("close_settings")).toHaveLength(1);
    expect(app.errors).toEqual([]);
    await app.close();
  });

  it.each([
    { request: ["/home/me/Downloads/a.pdf"], tab: en.beta.review },
    { request: [], tab: en.beta.review },
    { request: null, tab: en.settings.folders.title },
  ])("takes a review request stored before it opened: $request", async ({ request, tab }) => {
    const app = await openSettings({ take_review_request_cmd: { value: request } });
    await app.page.getByRole("heading", { name: en.settings.title }).waitFor();
    await expect.poll(() => activeTab(app)).toBe(tab);
    await app.close();
  });

  it("follows the hand-over events to the review and folders tabs", async () => {
    const app = await openSettings();
    await app.page.getByRole("heading", { name: en.settings.title }).waitFor();
    await app.answer("take_review_request_cmd", { value: ["/a.pdf"] });
    await app.emit("open-review");
    await expect.poll(() => activeTab(app)).toBe(en.beta.review);

    await app.answer("take_add_folder_request_cmd", { value: "/home/me/Inbox" });
    await app.emit("add-folder-request");
    await expect.poll(() => activeTab(app)).toBe(en.settings.folders.title);

    await app.answer("take_add_folder_request_cmd", { value: null });
    await app.page.getByRole("button", { name: en.settings.general.title, exact: true }).click();
    await app.emit("add-folder-request");
    await expect.poll(() => app.callsOf("take_add_folder_request_cmd")).toHaveLength(3);
    expect(await activeTab(app)).toBe(en.settings.general.title);
    await app.close();
  });

  it.each(["light", "dark"])("draws in the %s theme", async (theme) => {
    const app = await openSettings({}, theme);
    await app.page.getByRole("heading", { name: en.settings.title }).waitFor();
    await app.page.getByRole("button", { name: en.settings.rules.title, exact: true }).hover();
    await app.page.screenshot({ path: `${SHOTS}settings-${theme}.png`, animations: "disabled" });
    await app.close();
  });
  it.each([
    en.settings.folders.title,
    en.settings.rules.title,
    en.settings.ignore.title,
    en.settings.general.title,
    en.settings.about.title,
  ])("lets the keyboard reach every control of the %s tab, each named and outlined", async (tab) => {
    const app = await openSettings();
    const navigation = app.page.getByRole("button", { name: tab, exact: true });
    await navigation.click();
    await app.page.locator("main button, main input, main select").first().waitFor();
    // Every control of the panel that takes the focus, in the order Tab reaches them.
    const controls = await app.page.evaluate(
      () =>
        [...document.querySelectorAll("main button, main input, main select, main textarea, main a[href]")].filter(
          (element) => !(element as HTMLButtonElement).disabled && (element as HTMLElement).tabIndex >= 0,
        ).length,
    );
    await navigation.focus();
    const stops = await app.tabStops(controls);
    expect(stops.filter((stop) => stop.name === "" || !stop.outlined)).toEqual([]);
    expect(app.errors).toEqual([]);
    await app.close();
  });

  it("shows a load that failed as it opened, and a refused subscription, in its error line", async () => {
    const app = await openSettings({
      get_rules_cmd: { error: "database is locked" },
      "plugin:event|listen": { error: "Command plugin:event|listen not allowed by ACL" },
    });
    const alerts = app.page.getByRole("alert");
    await expect.poll(() => alerts.allInnerTexts()).toEqual([
      "Command plugin:event|listen not allowed by ACL",
      "database is locked",
    ]);
    // The tabs still work.
    await app.page.getByRole("button", { name: en.settings.general.title, exact: true }).click();
    await app.page.getByText(en.settings.general.gracePeriod, { exact: true }).waitFor();
    expect(app.errors).toEqual([]);
    await app.close();
  });

  it("writes its heading on one line in every language", async () => {
    const overflows: string[] = [];
    for (const { code } of LANGUAGES) {
      const app = await openSettings({ get_settings_cmd: { value: { ...SETTINGS, language: code } } });
      const heading = app.page.locator("nav h1");
      await heading.waitFor();
      // A twentieth of the room to spare: WebKitGTK sets the same text a little wider than Chromium.
      const fits = await heading.evaluate((element) => {
        const range = document.createRange();
        range.selectNodeContents(element);
        return range.getClientRects().length === 1 && range.getBoundingClientRect().width * 1.05 <= element.clientWidth;
      });
      if (!fits) overflows.push(code);
    }
    expect(overflows).toEqual([]);
  });
});
