// The scheduler's edited record: up to four runs a day, each with a time of day.
import type { ScheduleSettings } from "../../records";

export const MAX_RUNS_PER_DAY = 4;

export const DEFAULT_SLOT_TIMES = ["08:00", "14:00", "20:00", "23:00"] as const;

export type SlotKey = "schedule_time_1" | "schedule_time_2" | "schedule_time_3" | "schedule_time_4";

export const SLOT_KEYS: SlotKey[] = ["schedule_time_1", "schedule_time_2", "schedule_time_3", "schedule_time_4"];

export function defaultSchedule(): ScheduleSettings {
  return {
    schedule_enabled: false,
    schedule_times_per_day: 1,
    schedule_time_1: DEFAULT_SLOT_TIMES[0],
    schedule_time_2: null,
    schedule_time_3: null,
    schedule_time_4: null,
  };
}

/**
 * The edited record with a change laid over it. The runs per day are kept within 1 to 4, and every
 * slot in use that has no time gets its default time; the slots above stay as they were, so a
 * later raise shows them again.
 */
export function withScheduleChange(schedule: ScheduleSettings, change: Partial<ScheduleSettings>): ScheduleSettings {
  const next = { ...schedule, ...change };
  const runs = Math.min(Math.max(next.schedule_times_per_day || 1, 1), MAX_RUNS_PER_DAY);
  SLOT_KEYS.slice(0, runs).forEach((key, slot) => {
    if (!next[key]) next[key] = DEFAULT_SLOT_TIMES[slot];
  });
  next.schedule_times_per_day = runs;
  return next;
}
