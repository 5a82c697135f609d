import { mkdirSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { FakeAnswer, PageUnderTest, Session } from "./harness";
import { de } from "../../src/i18n/tables/de";
import { en } from "../../src/i18n/tables/en";
import { DONATION_ADDRESS, PROFILE_ADDRESS } from "../../src/views/settings/about-links";
import { defaultAnswers, launch, openPage, SETTINGS_SIZE, SHOTS } from "./harness";
import { openTab } from "./tab-harness";

let browser: Session;
beforeAll(async () => {
  browser = await launch();
  mkdirSync(SHOTS, { recursive: true });
});
afterAll(() => browser?.close());

const text = en.settings.about;
const UPDATE = { rid: 4, version: "0.3.0", currentVersion: "0.2.1", date: null, body: "Notes", rawJson: {} };

function openAbout(answers: Record<string, FakeAnswer> = {}, options: { theme?: string; held?: string[] } = {}) {
  return openTab(browser, text.title, {
    get_version_cmd: { value: ["0.2.1", "2026-09-27"] },
    "plugin:updater|download_and_install": { value: null },
    "plugin:process|restart": { value: null },
    ...answers,
  }, options);
}

const updateButton = (app: PageUnderTest) => app.page.getByRole("button", { name: /Update|Install|Checking/ });
const statusLines = (app: PageUnderTest) =>
  app.page.getByText(new RegExp(`^(${en.updater.current}|${en.updater.error.replace(".", "\\.")})$`)).allInnerTexts();

describe("the About tab", () => {
  it("shows the version, finds no update, and checks again on the next press", async () => {
    const app = await openAbout({}, { held: ["plugin:updater|check"] });
    const { page } = app;
    await page.getByText("2026-09-27").waitFor();
    expect(await page.getByText("0.2.1", { exact: true }).count()).toBe(1);

    await updateButton(app).click();
    await page.getByRole("button", { name: en.updater.checking }).waitFor();
    expect(await updateButton(app).isDisabled()).toBe(true);
    await app.release("plugin:updater|check");
    await page.getByText(en.updater.current).waitFor();
    expect(await updateButton(app).innerText()).toBe(text.checkUpdates);

    await updateButton(app).click();
    await app.release("plugin:updater|check");
    await expect.poll(() => app.callsOf("plugin:updater|check")).toHaveLength(2);
    await page.getByText(en.updater.current).waitFor();
    await app.close();
  });

  it("offers a found update, installs it and restarts", async () => {
    const app = await openAbout({ "plugin:updater|check": { value: UPDATE } }, { held: ["plugin:updater|download_and_install"] });
    const { page } = app;
    await updateButton(app).click();
    const install = page.getByRole("button", { name: "Install Tarnu 0.3.0" });
    await install.waitFor();
    expect(await statusLines(app)).toEqual([]);

    await install.click();
    await page.getByRole("button", { name: en.updater.installing }).waitFor();
    expect(await updateButton(app).isDisabled()).toBe(true);
    expect(await app.callsOf("plugin:updater|download_and_install")).toEqual([{ rid: 4 }]);
    expect(await app.callsOf("plugin:process|restart")).toEqual([]);
    await app.release("plugin:updater|download_and_install");
    await expect.poll(() => app.callsOf("plugin:process|restart")).toHaveLength(1);
    await app.close();
  });

  it.each([
    { failing: "plugin:updater|check", button: text.checkUpdates },
    { failing: "plugin:updater|download_and_install", button: "Install Tarnu 0.3.0" },
    { failing: "plugin:process|restart", button: "Install Tarnu 0.3.0" },
  ])("shows the error line under $button when $failing fails", async ({ failing, button }) => {
    const app = await openAbout({ "plugin:updater|check": { value: UPDATE }, [failing]: { error: "signature mismatch" } });
    await updateButton(app).click();
    if (failing !== "plugin:updater|check") await app.page.getByRole("button", { name: button }).click();
    await app.page.getByText(en.updater.error).waitFor();
    expect(await updateButton(app).innerText()).toBe(button);
    expect(await updateButton(app).isDisabled()).toBe(false);
    expect(app.consoleLines).toContainEqual({ type: "error", text: "[updater] check or installation failed: signature mismatch" });
    await app.close();
  });

  it("starts afresh on every visit and opens its links", async () => {
    const app = await openAbout({ "plugin:updater|check": { value: UPDATE } });
    const { page } = app;
    await updateButton(app).click();
    await page.getByRole("button", { name: "Install Tarnu 0.3.0" }).waitFor();
    await page.getByRole("button", { name: en.settings.general.title, exact: true }).click();
    await page.getByRole("button", { name: text.title, exact: true }).click();
    expect(await updateButton(app).innerText()).toBe(text.checkUpdates);
    await expect.poll(() => app.callsOf("get_version_cmd")).toHaveLength(2);

    await page.getByRole("button", { name: PROFILE_ADDRESS.replace("https://", "") }).click();
    await page.getByRole("button", { name: text.support }).click();
    await expect.poll(() => app.callsOf("open_folder_cmd")).toEqual([{ path: PROFILE_ADDRESS }, { path: DONATION_ADDRESS }]);
    await app.close();
  });

  it("keeps its heading in every language and leaves the version out when it cannot be read", async () => {
    const app = await openPage(browser, {
      hash: "#/settings",
      viewport: SETTINGS_SIZE,
      answers: { ...defaultAnswers({ language: "de" }), get_version_cmd: { error: "no version" } },
    });
    await app.page.getByRole("button", { name: de.settings.about.title, exact: true }).click();
    await app.page.getByText(de.settings.about.tagline).waitFor();
    expect(await app.page.getByRole("heading", { name: "Tarnu", exact: true }).count()).toBe(1);
    expect(await app.page.getByRole("button", { name: de.settings.about.checkUpdates }).count()).toBe(1);
    await expect.poll(() => app.consoleLines).toContainEqual({ type: "error", text: "[About] failed to get version: no version" });
    expect(await app.page.getByText(de.settings.about.versionLabel, { exact: true }).count()).toBe(0);
    await app.close();
  });

  it.each(["light", "dark"])("draws in the %s theme", async (theme) => {
    const app = await openAbout({}, { theme });
    await app.page.getByText("2026-09-27").waitFor();
    await updateButton(app).click();
    await app.page.getByText(en.updater.current).waitFor();
    await app.page.mouse.move(0, 0);
    await app.page.screenshot({ path: `${SHOTS}settings-about-${theme}.png`, animations: "disabled" });
    await app.close();
  });
});
