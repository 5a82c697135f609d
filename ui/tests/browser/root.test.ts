import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Session } from "./harness";
import { en } from "../../src/i18n/tables/en";
import { defaultAnswers, launch, openPage, SETTINGS, SETTINGS_SIZE } from "./harness";

let browser: Session;
beforeAll(async () => {
  browser = await launch();
});
afterAll(() => browser?.close());

describe("the loading screen", () => {
  it("shows until the settings answer, then the view", async () => {
    const app = await openPage(browser, { held: ["get_settings_cmd"] });
    await app.page.getByText("Tarnu...").waitFor();
    expect(await app.page.getByText(en.popup.organizeNow).count()).toBe(0);
    await app.release("get_settings_cmd");
    await app.page.getByText(en.popup.organizeNow).waitFor();
    expect(await app.page.getByText("Tarnu...").count()).toBe(0);
    expect(app.errors).toEqual([]);
    await app.close();
  });

  it("stays when the settings cannot be read, and says so", async () => {
    const answers = { ...defaultAnswers(), get_settings_cmd: { error: "Query returned no rows" } };
    const app = await openPage(browser, { answers });
    // The page's last step of its start, the refused notification listener, comes after the
    // settings' answer: once it is written, whatever that answer makes the page draw is drawn.
    await expect.poll(() => app.consoleLines).toContainEqual({
      type: "error",
      text: "Command plugin:notification|registerListener not allowed by ACL",
    });
    expect(await app.page.locator("#root").innerText()).toBe(
      `Tarnu...\n\n${en.app.settingsFailed.replace("{{error}}", "Query returned no rows")}`,
    );
    expect(await app.page.getByRole("alert").count()).toBe(1);
    expect(app.errors).toEqual([]);

    // Shown again, the window tries once more.
    await app.answer("get_settings_cmd", { value: SETTINGS });
    await app.page.evaluate(() => window.dispatchEvent(new Event("blur")));
    await app.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await app.page.getByText(en.popup.organizeNow).waitFor();
    await app.close();
  });

  it("says so in the stored language when the texts cannot be started", async () => {
    // A language code that is no text makes the translation library fail as it starts.
    const answers = { ...defaultAnswers(), get_settings_cmd: { value: { ...SETTINGS, language: 5 } } };
    const app = await openPage(browser, { answers });
    await app.page.getByRole("alert").waitFor();
    expect(await app.page.getByRole("alert").innerText()).toMatch(/^The texts could not be loaded: .+/);
    expect(await app.page.getByText(en.popup.organizeNow).count()).toBe(0);
    expect(app.errors).toEqual([]);
    await app.close();
  });
});

describe("the view chosen by the fragment", () => {
  it.each([
    ["#/settings", "settings"],
    ["", "popup"],
    ["#/popup", "popup"],
    ["#/", "popup"],
    ["#settings", "popup"],
    ["#/settings/x", "popup"],
  ])("%j shows the %s view", async (hash, view) => {
    const app = await openPage(browser, { hash, viewport: SETTINGS_SIZE });
    const heading = view === "settings" ? en.settings.title : en.popup.organizeNow;
    await app.page.getByText(heading, { exact: true }).first().waitFor();
    const other = view === "settings" ? en.popup.organizeNow : en.settings.title;
    expect(await app.page.getByText(other, { exact: true }).count()).toBe(0);
    await app.close();
  });
});

describe("the theme", () => {
  it.each([
    { theme: "light", scheme: "dark", dark: false, surface: "rgb(255, 255, 255)" },
    { theme: "dark", scheme: "light", dark: true, surface: "rgb(10, 10, 10)" },
    { theme: "system", scheme: "dark", dark: true, surface: "rgb(10, 10, 10)" },
    { theme: "system", scheme: "light", dark: false, surface: "rgb(255, 255, 255)" },
  ] as const)("$theme under a $scheme desktop is dark: $dark", async ({ theme, scheme, dark, surface }) => {
    const app = await openPage(browser, { answers: defaultAnswers({ theme }), colorScheme: scheme });
    await app.page.getByText(en.popup.organizeNow).waitFor();
    expect(await app.page.evaluate(() => document.documentElement.classList.contains("dark"))).toBe(dark);
    const background = await app.page.locator("#root > div > div").evaluate((view) => getComputedStyle(view).backgroundColor);
    expect(background).toBe(surface);
    await app.close();
  });
});

describe("the browser's own parts of the controls", () => {
  it.each([
    { theme: "light", scheme: "dark", drawn: "light" },
    { theme: "dark", scheme: "light", drawn: "dark" },
    { theme: "system", scheme: "dark", drawn: "dark" },
  ] as const)("follow the $theme theme under a $scheme desktop", async ({ theme, scheme, drawn }) => {
    const app = await openPage(browser, {
      hash: "#/settings",
      viewport: SETTINGS_SIZE,
      answers: defaultAnswers({ theme }),
      colorScheme: scheme,
    });
    await app.page.getByRole("button", { name: en.settings.general.title, exact: true }).click();
    const field = app.page.getByRole("spinbutton", { name: en.settings.general.gracePeriodAmount });
    await field.waitFor();
    expect(await app.page.evaluate(() => getComputedStyle(document.documentElement).colorScheme)).toBe(drawn);
    expect(await field.evaluate((element) => getComputedStyle(element).colorScheme)).toBe(drawn);
    await app.close();
  });
});

describe("the popup's loads", () => {
  it("show a failure in the error line, and a refused subscription, without an uncaught rejection", async () => {
    const app = await openPage(browser, {
      answers: {
        ...defaultAnswers(),
        get_logs_cmd: { error: "database is locked" },
        "plugin:event|listen": { error: "Command plugin:event|listen not allowed by ACL" },
      },
    });
    const alerts = app.page.getByRole("alert");
    await expect.poll(() => alerts.allInnerTexts()).toEqual([
      "Command plugin:event|listen not allowed by ACL",
      "database is locked",
    ]);
    expect(app.consoleLines).toContainEqual({
      type: "error",
      text: "Listening for file-organized failed: Command plugin:event|listen not allowed by ACL",
    });
    // The next round of loads that all answer clears the line.
    await app.answer("get_logs_cmd", { value: [] });
    await app.page.evaluate(() => window.dispatchEvent(new Event("blur")));
    await app.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await expect.poll(() => alerts.allInnerTexts()).toEqual(["Command plugin:event|listen not allowed by ACL"]);
    expect(app.errors).toEqual([]);
    await app.close();
  });
});

describe("the window's subscriptions", () => {
  it("report the refused notification listener and reload after an organized file", async () => {
    const app = await openPage(browser);
    await app.page.getByText(en.popup.organizeNow).waitFor();
    expect((await app.commands()).filter((cmd) => cmd.startsWith("plugin:notification"))).toEqual([
      "plugin:notification|register_listener",
      "plugin:notification|registerListener",
    ]);
    expect(app.consoleLines).toContainEqual({
      type: "error",
      text: "Command plugin:notification|registerListener not allowed by ACL",
    });
    const before = (await app.callsOf("get_logs_cmd")).length;
    await app.emit("file-organized", { success: false, error: "No matching rule", file: "/d/x.bin" });
    await expect.poll(async () => (await app.callsOf("get_logs_cmd")).length).toBe(before + 1);
    expect(app.consoleLines.some((line) => line.type === "info" && line.text.startsWith("File organized:"))).toBe(true);
    await app.close();
  });

  it.each([
    { pending: "/home/me/Images", opened: [{ path: "/home/me/Images" }] },
    { pending: null, opened: [] },
    { pending: "", opened: [] },
  ])("open the pending folder $pending when the window gains the focus", async ({ pending, opened }) => {
    const app = await openPage(browser);
    await app.page.getByText(en.popup.organizeNow).waitFor();
    const focus = () => app.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await app.answer("get_pending_open_folder_cmd", { value: pending });
    await focus();
    // A second focus with a folder pending: its folder opens after whatever the first one opened.
    await app.answer("get_pending_open_folder_cmd", { value: "/home/me/Later" });
    await focus();
    await expect.poll(async () => (await app.callsOf("open_folder_cmd")).at(-1)).toEqual({ path: "/home/me/Later" });
    expect(await app.callsOf("open_folder_cmd")).toEqual([...opened, { path: "/home/me/Later" }]);
    await app.close();
  });
});
