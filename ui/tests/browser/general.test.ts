import { mkdirSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { FakeAnswer, PageUnderTest, Session } from "./harness";
import { de } from "../../src/i18n/tables/de";
import { en } from "../../src/i18n/tables/en";
import { launch, SETTINGS, SHOTS } from "./harness";
import { openTab } from "./tab-harness";

let browser: Session;
beforeAll(async () => {
  browser = await launch();
  mkdirSync(SHOTS, { recursive: true });
});
afterAll(() => browser?.close());

const text = en.settings.general;
const scheduler = en.settings.scheduler;

function openGeneral(answers: Record<string, FakeAnswer> = {}, theme?: string, held?: string[]) {
  return openTab(browser, text.title, {
    update_settings_cmd: { value: null },
    update_schedule_cmd: { value: null },
    enable_autostart_cmd: { value: null },
    disable_autostart_cmd: { value: null },
    ...answers,
  }, { theme, held });
}

/** Each settings record sent, as the fields in which it differs from the one loaded at the start. */
async function savedChanges(app: PageUnderTest) {
  const sent = (await app.callsOf("update_settings_cmd")).map((args) => args.settings as Record<string, unknown>);
  return sent.map((record) =>
    Object.fromEntries(Object.entries(record).filter(([key, value]) => SETTINGS[key as keyof typeof SETTINGS] !== value)),
  );
}

const graceChanges = async (app: PageUnderTest) =>
  (await savedChanges(app)).map((change) => change.grace_period_seconds ?? 300);

describe("the General tab", () => {
  it("saves a typed grace period once it is taken, and the slider and the unit at once", async () => {
    const app = await openGeneral();
    const { page } = app;
    const number = page.getByRole("spinbutton", { name: text.gracePeriod });
    const unit = page.getByRole("combobox", { name: text.gracePeriod });
    const slider = page.getByRole("slider", { name: text.gracePeriod });
    const label = page.locator("main").getByText(/^(\d+[hms] ?)+$/);
    await number.waitFor();
    expect([await number.inputValue(), await unit.inputValue(), await label.innerText()]).toEqual(["5", "minutes", "5m"]);

    // Typed key by key, the number is only shown on its way; leaving the field takes it.
    await unit.selectOption("seconds");
    await expect.poll(() => graceChanges(app)).toEqual([5]);
    await number.fill("");
    await number.pressSequentially("600");
    expect(await label.innerText()).toBe("10m");
    expect(await graceChanges(app)).toEqual([5]);
    await page.keyboard.press("Tab");
    await expect.poll(() => graceChanges(app)).toEqual([5, 600]);
    expect([await number.inputValue(), await unit.inputValue()]).toEqual(["10", "minutes"]);

    const steps: [typed: string, unit: string, saved: number | null, shown: string[]][] = [
      ["90", "minutes", 5400, ["90", "minutes", "1h 30m", "6"]],
      ["120", "minutes", 7200, ["2", "hours", "2h", "7"]],
      ["169", "hours", null, ["169", "hours", "169h", "12"]],
      ["168", "hours", 604800, ["168", "hours", "168h", "12"]],
      ["45", "seconds", 45, ["45", "seconds", "45s", "1"]],
      ["-5", "seconds", 0, ["0", "seconds", "0s", "0"]],
    ];
    for (const [typed, unitName, saved, shown] of steps) {
      const before = await graceChanges(app);
      if ((await unit.inputValue()) !== unitName) {
        await number.fill(typed);
        await unit.selectOption(unitName);
      } else {
        await number.fill("");
        await number.pressSequentially(typed);
        await number.press("Enter");
      }
      const expected = saved === null ? before : [...before, saved];
      await expect.poll(() => graceChanges(app)).toEqual(expected);
      await expect
        .poll(async () => [await number.inputValue(), await unit.inputValue(), await label.innerText(), await slider.inputValue()])
        .toEqual(shown);
      expect(await page.getByText(text.gracePeriodMaxError).count()).toBe(saved === null ? 1 : 0);
    }

    // The slider from the keyboard: its last stop and its first, each saved at once.
    await slider.focus();
    await page.keyboard.press("End");
    await expect.poll(async () => [await number.inputValue(), await unit.inputValue()]).toEqual(["168", "hours"]);
    await page.keyboard.press("Home");
    await expect.poll(async () => [await number.inputValue(), await label.innerText()]).toEqual(["0", "0s"]);
    expect((await graceChanges(app)).slice(-2)).toEqual([604800, 0]);

    await number.fill("");
    await number.blur();
    await expect.poll(() => graceChanges(app).then((saves) => saves.at(-1))).toBe(0);
    expect(app.errors).toEqual([]);
    await app.close();
  });

  it("shows a stored grace period above seven days as 168 hours", async () => {
    const app = await openGeneral({ get_settings_cmd: { value: { ...SETTINGS, grace_period_seconds: 900000 } } });
    const number = app.page.getByRole("spinbutton", { name: text.gracePeriod });
    await expect.poll(() => number.inputValue()).toBe("168");
    expect(await app.page.getByRole("combobox", { name: text.gracePeriod }).inputValue()).toBe("hours");
    await app.close();
  });

  it("sends the whole record with one field changed for each switch and select", async () => {
    const app = await openGeneral();
    const { page } = app;
    const switchNamed = (name: string) => page.getByRole("switch", { name, exact: true });
    await switchNamed(text.startWithSystem).focus();
    await page.keyboard.press("Space");
    await expect.poll(() => switchNamed(text.startWithSystem).getAttribute("aria-checked")).toBe("true");
    await switchNamed(text.checkFileLock).click();
    await switchNamed(text.autoUpdates).click();
    await page.getByLabel(text.theme).selectOption("dark");
    await expect.poll(() => page.evaluate(() => document.documentElement.classList.contains("dark"))).toBe(true);
    await page.getByLabel(text.language).selectOption("de");
    await page.getByRole("button", { name: de.settings.general.title, exact: true }).waitFor();

    await expect.poll(() => savedChanges(app)).toEqual([
      { autostart: true },
      { autostart: true, lock_check_enabled: false },
      { autostart: true, lock_check_enabled: false, auto_update_enabled: true },
      { autostart: true, lock_check_enabled: false, auto_update_enabled: true, theme: "dark" },
      { autostart: true, lock_check_enabled: false, auto_update_enabled: true, theme: "dark", language: "de" },
    ]);
    expect((await app.commands()).filter((cmd) => cmd.endsWith("autostart_cmd"))).toEqual(["enable_autostart_cmd"]);
    expect(await page.getByText(en.beta.explorer).count()).toBe(0);
    await app.close();
  });

  it("keeps the shown value when a save fails", async () => {
    const app = await openGeneral({ update_settings_cmd: { error: "database is locked" } });
    const lock = app.page.getByRole("switch", { name: text.checkFileLock });
    await lock.click();
    await expect.poll(() => app.callsOf("update_settings_cmd")).toHaveLength(1);
    expect(await lock.getAttribute("aria-checked")).toBe("true");
    expect(app.errors).toEqual([]);
    await app.close();
  });

  it("edits the schedule with its slot defaults and limits, and saves it apart from the settings", async () => {
    const loaded = {
      schedule_enabled: false,
      schedule_times_per_day: 2,
      schedule_time_1: "07:15",
      schedule_time_2: null,
      schedule_time_3: null,
      schedule_time_4: null,
    };
    const app = await openGeneral({ get_schedule_cmd: { value: loaded } });
    const { page } = app;
    const slot = (number: number) => page.getByLabel(scheduler.time.replace("{{number}}", String(number)), { exact: true });
    const runs = page.getByLabel(scheduler.timesPerDay);
    await expect.poll(() => slot(1).inputValue()).toBe("07:15");
    expect(await slot(2).inputValue()).toBe("");

    await page.getByRole("switch", { name: scheduler.enable }).click();
    expect(await slot(2).inputValue()).toBe("14:00");
    await runs.selectOption("4");
    expect([await slot(3).inputValue(), await slot(4).inputValue()]).toEqual(["20:00", "23:00"]);
    await slot(3).fill("21:45");
    await slot(1).fill("");
    expect(await slot(1).inputValue()).toBe("08:00");
    await runs.selectOption("1");
    expect(await slot(2).count()).toBe(0);

    // The edits outlive a visit to another tab.
    await page.getByRole("button", { name: en.settings.ignore.title, exact: true }).click();
    await page.getByRole("button", { name: text.title, exact: true }).click();
    expect(await runs.inputValue()).toBe("1");
    expect(await app.callsOf("update_schedule_cmd")).toEqual([]);

    await page.getByRole("button", { name: en.settings.rules.save, exact: true }).click();
    const saved = {
      schedule_enabled: true,
      schedule_times_per_day: 1,
      schedule_time_1: "08:00",
      schedule_time_2: "14:00",
      schedule_time_3: "21:45",
      schedule_time_4: "23:00",
    };
    await expect.poll(() => app.callsOf("update_schedule_cmd")).toEqual([{ schedule: saved }]);
    await page.getByLabel(text.theme).selectOption("dark");
    // The loaded settings held one run a day already, so only the times differ.
    const { schedule_times_per_day: runsPerDay, ...changedTimes } = saved;
    expect(runsPerDay).toBe(SETTINGS.schedule_times_per_day);
    await expect.poll(() => savedChanges(app)).toEqual([{ theme: "dark", ...changedTimes }]);
    expect(await app.callsOf("update_schedule_cmd")).toHaveLength(1);
    await app.close();
  });

  it("writes a failed schedule save to the console and keeps the edits", async () => {
    const app = await openGeneral({ update_schedule_cmd: { error: "disk I/O error" } });
    await app.page.getByLabel(scheduler.timesPerDay).selectOption("2");
    await app.page.getByRole("button", { name: en.settings.rules.save, exact: true }).click();
    await expect.poll(() => app.consoleLines).toContainEqual({ type: "error", text: "Failed to save schedule: disk I/O error" });
    expect(await app.page.getByLabel(scheduler.time.replace("{{number}}", "2")).inputValue()).toBe("14:00");
    await app.close();
  });

  it("offers the file-manager integration only where it is supported, and shows why it failed", async () => {
    const app = await openGeneral({
      explorer_integration_status_cmd: { value: [true, false] },
      explorer_integration_cmd: { error: "Explorer integration is available on Windows" },
    });
    const box = app.page.getByLabel(en.beta.explorer);
    await box.click();
    await app.page.getByRole("alert").getByText("Explorer integration is available on Windows").waitFor();
    expect(await app.callsOf("explorer_integration_cmd")).toEqual([{ enabled: true }]);
    expect(await box.isChecked()).toBe(false);
    await app.close();
  });

  it("names the grace period's slider, number and unit each in its own words", async () => {
    const app = await openGeneral();
    const { page } = app;
    const named = [
      page.getByRole("slider", { name: text.gracePeriodPreset, exact: true }),
      page.getByRole("spinbutton", { name: text.gracePeriodAmount, exact: true }),
      page.getByRole("combobox", { name: text.gracePeriodUnit, exact: true }),
    ];
    for (const control of named) expect(await control.count()).toBe(1);
    expect(await page.getByRole("group", { name: text.gracePeriod, exact: true }).count()).toBe(1);
    await app.close();
  });

  it("keeps a pick until its own save is answered, whatever other saves answer meanwhile", async () => {
    const app = await openGeneral({}, undefined, ["update_settings_cmd"]);
    const { page } = app;
    const lock = page.getByRole("switch", { name: text.checkFileLock });
    const theme = page.getByLabel(text.theme);
    await lock.click();
    // Shown at once, although its save is not answered yet.
    expect(await lock.getAttribute("aria-checked")).toBe("false");
    await expect.poll(() => app.callsOf("update_settings_cmd")).toHaveLength(1);

    // The theme is picked, and the answer of the first save comes and is drawn between the pick's
    // "input" and its "change".
    await theme.evaluate(async (select: HTMLSelectElement) => {
      const fake = (window as unknown as { __fake: { release(c: string): void } }).__fake;
      select.value = "dark";
      select.dispatchEvent(new Event("input", { bubbles: true }));
      fake.release("update_settings_cmd");
      await new Promise((resolve) => setTimeout(resolve, 50));
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(await theme.inputValue()).toBe("dark");
    await expect.poll(() => app.callsOf("update_settings_cmd")).toHaveLength(2);
    expect(await theme.inputValue()).toBe("dark");
    await app.release("update_settings_cmd");
    await expect.poll(() => savedChanges(app)).toEqual([{ lock_check_enabled: false }, { lock_check_enabled: false, theme: "dark" }]);
    expect(await theme.inputValue()).toBe("dark");
    expect(await lock.getAttribute("aria-checked")).toBe("false");
    await app.close();
  });

  it.each(["light", "dark"])("draws in the %s theme", async (theme) => {
    const app = await openGeneral({}, theme);
    await app.page.getByLabel(scheduler.timesPerDay).selectOption("3");
    await app.page.getByRole("switch", { name: text.checkFileLock }).focus();
    await app.page.screenshot({ path: `${SHOTS}settings-general-${theme}.png`, animations: "disabled", fullPage: true });
    await app.close();
  });
});
