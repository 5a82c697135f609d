import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Session } from "./harness";
import { resources } from "../../src/i18n";
import { defaultAnswers, launch, openPage, SETTINGS_SIZE } from "./harness";

let browser: Session;
beforeAll(async () => {
  browser = await launch();
});
afterAll(() => browser?.close());

describe("every language", () => {
  const codes = Object.keys(resources) as (keyof typeof resources)[];
  it.each(codes)("%s shows its own texts in the popup and the settings frame", async (code) => {
    const table = resources[code].translation;
    const popup = await openPage(browser, { answers: defaultAnswers({ language: code }) });
    await popup.page.getByText(table.popup.organizeNow).waitFor();
    for (const text of [table.popup.openDownloads, table.popup.recentActions, table.popup.noActions]) {
      expect(await popup.page.getByText(text, { exact: true }).count(), text).toBe(1);
    }
    expect(await popup.page.getByRole("button", { name: table.popup.quit }).count()).toBe(1);
    await popup.close();

    const settings = await openPage(browser, { hash: "#/settings", viewport: SETTINGS_SIZE, answers: defaultAnswers({ language: code }) });
    await settings.page.getByRole("heading", { name: table.settings.title }).waitFor();
    const labels = await settings.page.locator("nav li button").allInnerTexts();
    expect(labels).toEqual([
      table.beta.review,
      table.settings.folders.title,
      table.settings.rules.title,
      table.settings.history.title,
      table.settings.ignore.title,
      table.settings.general.title,
      table.settings.about.title,
    ]);
    expect(await settings.page.getByRole("button", { name: table.common.back }).count()).toBe(1);
    await settings.close();
  });
});
