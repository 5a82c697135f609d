import { describe, expect, it } from "vitest";
import {
  formatGracePeriod,
  gracePeriodToSeconds,
  gracePresetIndex,
  nearestGracePreset,
  parseGraceNumber,
  splitGracePeriod,
} from "../../src/views/settings/grace";
import { defaultSchedule, withScheduleChange } from "../../src/views/settings/schedule";

describe("the grace period", () => {
  it.each([
    [-5, "0s"],
    [0, "0s"],
    [45, "45s"],
    [60, "1m"],
    [3723, "1h 2m 3s"],
    [5400, "1h 30m"],
    [3601, "1h 1s"],
    [604800, "168h"],
  ])("labels %i seconds as %s", (seconds, label) => {
    expect(formatGracePeriod(seconds)).toBe(label);
  });

  it.each([
    [0, 0, "seconds"],
    [90, 90, "seconds"],
    [120, 2, "minutes"],
    [5400, 90, "minutes"],
    [7200, 2, "hours"],
    [604800, 168, "hours"],
  ])("splits %i seconds into %i %s, and back", (seconds, value, unit) => {
    expect(splitGracePeriod(seconds)).toEqual({ value, unit });
    expect(gracePeriodToSeconds(value, unit)).toBe(seconds);
  });

  it("counts an unknown unit as seconds", () => {
    expect(gracePeriodToSeconds(7, "days")).toBe(7);
  });

  it.each([
    [45, 30, 1],
    [5400, 3600, 6],
    [-10, 0, 0],
    [1000, 900, 4],
    [700000, 604800, 12],
  ])("puts %i seconds at the stop %i (position %i); a tie goes to the lower stop", (seconds, preset, position) => {
    expect(nearestGracePreset(Math.min(seconds, 604800))).toBe(preset);
    expect(gracePresetIndex(seconds)).toBe(position);
  });

  it.each([
    ["600", 600],
    ["12.5", 12],
    ["-5", -5],
    ["", 0],
    ["abc", 0],
  ])("reads the typed text %j as %i", (text, number) => {
    expect(parseGraceNumber(text)).toBe(number);
  });
});

describe("the edited schedule", () => {
  it("fills the slots it starts using with their default times and keeps the ones it stops using", () => {
    const raised = withScheduleChange(defaultSchedule(), { schedule_times_per_day: 3 });
    expect(raised).toMatchObject({ schedule_time_1: "08:00", schedule_time_2: "14:00", schedule_time_3: "20:00", schedule_time_4: null });
    const lowered = withScheduleChange({ ...raised, schedule_time_2: "15:30" }, { schedule_times_per_day: 1 });
    expect(lowered).toMatchObject({ schedule_times_per_day: 1, schedule_time_2: "15:30", schedule_time_3: "20:00" });
  });

  it.each([
    [0, 1],
    [4, 4],
    [9, 4],
  ])("keeps %i runs a day within 1 to 4: %i", (asked, runs) => {
    expect(withScheduleChange(defaultSchedule(), { schedule_times_per_day: asked }).schedule_times_per_day).toBe(runs);
  });

  it("puts a cleared time's default back at once, and leaves the record it was given alone", () => {
    const schedule = { ...defaultSchedule(), schedule_times_per_day: 2, schedule_time_2: "10:00" };
    expect(withScheduleChange(schedule, { schedule_time_2: null }).schedule_time_2).toBe("14:00");
    expect(withScheduleChange(schedule, { schedule_time_1: "" }).schedule_time_1).toBe("08:00");
    expect(schedule.schedule_time_2).toBe("10:00");
  });
});
