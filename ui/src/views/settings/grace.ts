// The grace period as the General tab edits it: a number with a unit, a slider over fixed stops,
// and a short label, all turned from and into the stored count of seconds.

export type GraceUnit = "seconds" | "minutes" | "hours";

/** The slider's stops, in seconds: 0 s, 30 s, 1 min, 5, 15, 30 min, 1, 2, 6, 12, 24, 48 h, 7 days. */
export const GRACE_PRESETS = [0, 30, 60, 300, 900, 1800, 3600, 7200, 21600, 43200, 86400, 172800, 604800];

export const GRACE_MAX_SECONDS = 604800;

const UNIT_SECONDS: Record<GraceUnit, number> = { seconds: 1, minutes: 60, hours: 3600 };

/** "1h 2m 3s" for 3723; the parts that are zero are left out, and nothing left gives "0s". */
export function formatGracePeriod(seconds: number): string {
  if (seconds <= 0) return "0s";
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  const rest = seconds % 60;
  const parts = [
    [hours, "h"],
    [minutes, "m"],
    [rest, "s"],
  ].filter(([amount]) => amount !== 0);
  return parts.length === 0 ? "0s" : parts.map(([amount, unit]) => `${amount}${unit}`).join(" ");
}

/** The seconds in the largest unit that divides them: 5400 is 90 minutes, 7200 is 2 hours. */
export function splitGracePeriod(seconds: number): { value: number; unit: GraceUnit } {
  if (seconds >= 3600 && seconds % 3600 === 0) return { value: seconds / 3600, unit: "hours" };
  if (seconds >= 60 && seconds % 60 === 0) return { value: seconds / 60, unit: "minutes" };
  return { value: seconds, unit: "seconds" };
}

export function gracePeriodToSeconds(value: number, unit: string): number {
  return value * (UNIT_SECONDS[unit as GraceUnit] ?? 1);
}

/** The closest stop; a tie goes to the lower one, so 45 gives 30. */
export function nearestGracePreset(seconds: number): number {
  let best = GRACE_PRESETS[0];
  for (const preset of GRACE_PRESETS) {
    if (Math.abs(preset - seconds) < Math.abs(best - seconds)) best = preset;
  }
  return best;
}

/** The slider's position for a count of seconds: the stop nearest to it, counted from 0. */
export function gracePresetIndex(seconds: number): number {
  return GRACE_PRESETS.indexOf(nearestGracePreset(Math.min(seconds, GRACE_MAX_SECONDS)));
}

/** The number typed into the field, read from its leading digits: "12.5" is 12, "" or "x" is 0. */
export function parseGraceNumber(text: string): number {
  const number = Number.parseInt(text, 10);
  return Number.isNaN(number) ? 0 : number;
}
