// The General tab: the program-wide settings, each saved as soon as it changes, and the scheduler,
// edited freely and saved with its own button. Its state is kept by the settings frame
// (`useGeneralTabState`), so it outlives switching tabs.
import { useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useShallow } from "zustand/react/shallow";
import { AlertLine } from "../../components/AlertLine";
import { Labelled } from "../../components/Labelled";
import { Select } from "../../components/Select";
import { Switch } from "../../components/Switch";
import { mapCommandError } from "../../errors";
import { i18n, LANGUAGES } from "../../i18n";
import { Save } from "../../icons";
import type { AppSettings, IntegrationStatus, ScheduleSettings } from "../../records";
import { invoke } from "../../shell";
import { SAVE_BUTTON_CLASS } from "../../classes";
import { shownSettings, useAppStore } from "../../store";
import {
  formatGracePeriod,
  GRACE_MAX_SECONDS,
  GRACE_PRESETS,
  gracePeriodToSeconds,
  gracePresetIndex,
  parseGraceNumber,
  splitGracePeriod,
  type GraceUnit,
} from "./grace";
import { defaultSchedule, MAX_RUNS_PER_DAY, SLOT_KEYS, withScheduleChange } from "./schedule";

interface GraceFields {
  value: number;
  unit: GraceUnit;
  /** The number field's text while it is being typed, not yet taken; null once taken. */
  draft: string | null;
  tooLong: boolean;
}

function graceFieldsOf(stored: number | undefined): GraceFields {
  const split = splitGracePeriod(Math.min(stored ?? 300, GRACE_MAX_SECONDS));
  return { ...split, draft: null, tooLong: false };
}

/**
 * The tab's state, held by the settings frame from its mount. The grace fields follow each change
 * of the stored grace period, and the edited schedule each schedule the store receives.
 */
export function useGeneralTabState() {
  const stored = useAppStore((state) => state.settings?.grace_period_seconds);
  const storedSchedule = useAppStore((state) => state.schedule);
  const [grace, setGrace] = useState(() => graceFieldsOf(stored));
  const [graceFrom, setGraceFrom] = useState(stored);
  const [schedule, setSchedule] = useState(() => storedSchedule ?? defaultSchedule());
  const [scheduleFrom, setScheduleFrom] = useState(storedSchedule);

  if (graceFrom !== stored) {
    setGraceFrom(stored);
    // Typing that has not been taken yet stays in its field.
    setGrace((current) => ({ ...graceFieldsOf(stored), draft: current.draft }));
  }
  if (scheduleFrom !== storedSchedule) {
    setScheduleFrom(storedSchedule);
    if (storedSchedule) setSchedule(storedSchedule);
  }
  return { grace, setGrace, schedule, setSchedule };
}

export type GeneralTabState = ReturnType<typeof useGeneralTabState>;

function saveSetting(change: Partial<AppSettings>) {
  // A failed save leaves the stored value in its control; nothing else is shown.
  useAppStore
    .getState()
    .pickSettings(change)
    .catch(() => {});
}

const LABEL_CLASS = "text-sm font-medium text-text-muted";
const HINT_CLASS = "text-xs text-text-muted";
const CONTROL_CLASS = "rounded-md border border-border bg-surface px-3 py-2 text-sm focus:border-primary focus:outline-none";

function SelectField({
  label,
  value,
  onChange,
  children,
}: {
  label: string;
  value: string | number;
  onChange: (value: string) => void;
  children: ReactNode;
}) {
  return (
    <Labelled label={label} labelClassName={LABEL_CLASS}>
      {(id) => (
        <Select id={id} value={value} onPick={onChange} className={`mt-1 w-full ${CONTROL_CLASS}`}>
          {children}
        </Select>
      )}
    </Labelled>
  );
}

function SwitchRow({
  label,
  hint,
  checked,
  onChange,
}: {
  label: string;
  hint?: string;
  checked: boolean;
  onChange: () => void;
}) {
  return (
    <div className="flex items-center justify-between gap-4">
      <div>
        <p className={LABEL_CLASS}>{label}</p>
        {hint ? <p className={HINT_CLASS}>{hint}</p> : null}
      </div>
      <Switch checked={checked} label={label} onChange={onChange} />
    </div>
  );
}

function GraceEditor({ state }: { state: GeneralTabState }) {
  const { t } = useTranslation();
  const { grace, setGrace } = state;
  const number = grace.draft === null ? grace.value : parseGraceNumber(grace.draft);
  const seconds = gracePeriodToSeconds(number, grace.unit);

  const change = (value: number, unit: GraceUnit) => {
    const total = gracePeriodToSeconds(value, unit);
    if (total > GRACE_MAX_SECONDS) {
      setGrace({ value, unit, draft: null, tooLong: true });
      return;
    }
    setGrace({ value, unit, draft: null, tooLong: false });
    saveSetting({ grace_period_seconds: Math.max(0, total) });
  };
  const takeDraft = () => {
    if (grace.draft !== null) change(parseGraceNumber(grace.draft), grace.unit);
  };
  const slide = (position: number) => {
    const preset = GRACE_PRESETS[position];
    setGrace({ ...splitGracePeriod(preset), draft: null, tooLong: false });
    saveSetting({ grace_period_seconds: preset });
  };

  return (
    <div role="group" aria-labelledby="grace-label" className="space-y-2">
      <div className="flex items-center justify-between">
        <span id="grace-label" className={LABEL_CLASS}>
          {t("settings.general.gracePeriod")}
        </span>
        <span className={HINT_CLASS}>{formatGracePeriod(seconds)}</span>
      </div>
      <input
        type="range"
        min={0}
        max={GRACE_PRESETS.length - 1}
        step={1}
        value={gracePresetIndex(seconds)}
        aria-label={t("settings.general.gracePeriodPreset")}
        aria-valuetext={formatGracePeriod(GRACE_PRESETS[gracePresetIndex(seconds)])}
        onChange={(event) => slide(Number(event.target.value))}
        className="w-full"
      />
      <div className="flex gap-2">
        <input
          type="number"
          min={0}
          value={grace.draft ?? String(grace.value)}
          aria-label={t("settings.general.gracePeriodAmount")}
          onChange={(event) => setGrace({ ...grace, draft: event.target.value })}
          onBlur={takeDraft}
          onKeyDown={(event) => {
            if (event.key === "Enter") takeDraft();
          }}
          className={`w-24 ${CONTROL_CLASS}`}
        />
        <Select
          value={grace.unit}
          aria-label={t("settings.general.gracePeriodUnit")}
          onPick={(unit) => change(number, unit as GraceUnit)}
          className={`flex-1 ${CONTROL_CLASS}`}
        >
          <option value="seconds">{t("settings.general.gracePeriodSeconds")}</option>
          <option value="minutes">{t("settings.general.gracePeriodMinutes")}</option>
          <option value="hours">{t("settings.general.gracePeriodHours")}</option>
        </Select>
      </div>
      {grace.tooLong ? <p className="text-xs text-red-500">{t("settings.general.gracePeriodMaxError")}</p> : null}
      <p className={HINT_CLASS}>{t("settings.general.gracePeriodDesc")}</p>
    </div>
  );
}

function Scheduler({ state }: { state: GeneralTabState }) {
  const { t } = useTranslation();
  const { schedule, setSchedule } = state;
  const applyScheduleChange = (change: Partial<ScheduleSettings>) => setSchedule(withScheduleChange(schedule, change));
  const save = () => {
    useAppStore
      .getState()
      .updateSchedule(schedule)
      .catch((error) => console.error("Failed to save schedule:", error));
  };
  const runsLabels = ["settings.scheduler.once", "settings.scheduler.twice", "settings.scheduler.thrice", "settings.scheduler.fourTimes"];
  return (
    <section className="space-y-4 border-t border-border pt-6">
      <div>
        <h2 className="font-semibold">{t("settings.scheduler.title")}</h2>
        <p className={HINT_CLASS}>{t("settings.scheduler.desc")}</p>
      </div>
      <SwitchRow
        label={t("settings.scheduler.enable")}
        checked={schedule.schedule_enabled}
        onChange={() => applyScheduleChange({ schedule_enabled: !schedule.schedule_enabled })}
      />
      <SelectField
        label={t("settings.scheduler.timesPerDay")}
        value={schedule.schedule_times_per_day}
        onChange={(value) => applyScheduleChange({ schedule_times_per_day: Number(value) })}
      >
        {runsLabels.map((key, index) => (
          <option key={key} value={index + 1}>
            {t(key)}
          </option>
        ))}
      </SelectField>
      {SLOT_KEYS.slice(0, Math.min(schedule.schedule_times_per_day, MAX_RUNS_PER_DAY)).map((key, index) => (
        <label key={key} className="block">
          <span className={LABEL_CLASS}>{t("settings.scheduler.time", { number: index + 1 })}</span>
          {/* Tab passes over time fields in some WebKitGTK builds unless they say they take it. */}
          <input
            type="time"
            tabIndex={0}
            value={schedule[key] ?? ""}
            onChange={(event) => applyScheduleChange({ [key]: event.target.value || null })}
            className={`mt-1 w-full ${CONTROL_CLASS}`}
          />
        </label>
      ))}
      <button
        type="button"
        onClick={save}
        className={SAVE_BUTTON_CLASS}
      >
        <Save size={14} />
        {t("settings.rules.save")}
      </button>
    </section>
  );
}

function IntegrationBlock({
  status,
  error,
  onChange,
}: {
  status: IntegrationStatus;
  error: string;
  onChange: (status: IntegrationStatus, error: string) => void;
}) {
  const { t } = useTranslation();
  const toggle = (enabled: boolean) =>
    invoke("explorer_integration_cmd", { enabled }).then(
      () => onChange([true, enabled], ""),
      (failure) => onChange(status, mapCommandError(failure)),
    );
  return (
    <div className="mb-5 max-w-md">
      <label className="flex items-center gap-2 text-sm">
        <input type="checkbox" checked={status[1]} onChange={(event) => toggle(event.target.checked)} />
        {t("beta.explorer")}
      </label>
      <p className="mt-1 text-sm text-text-muted">{t("beta.explorerHelp")}</p>
      <AlertLine text={error} />
    </div>
  );
}

export function GeneralTab({
  state,
  integration,
  integrationError,
  onIntegrationChange,
}: {
  state: GeneralTabState;
  integration: IntegrationStatus;
  integrationError: string;
  onIntegrationChange: (status: IntegrationStatus, error: string) => void;
}) {
  const { t } = useTranslation();
  const settings = useAppStore(useShallow(shownSettings));
  if (!settings) return null;

  const chooseLanguage = (language: string) => {
    i18n.changeLanguage(language).catch(() => {});
    saveSetting({ language });
  };

  return (
    <div>
      {integration[0] ? (
        <IntegrationBlock status={integration} error={integrationError} onChange={onIntegrationChange} />
      ) : null}
      <div className="max-w-md space-y-6">
        <div className="space-y-4">
          <SelectField label={t("settings.general.language")} value={settings.language || "en"} onChange={chooseLanguage}>
            {LANGUAGES.map(({ code, name }) => (
              <option key={code} value={code}>
                {name}
              </option>
            ))}
          </SelectField>
          <SelectField
            label={t("settings.general.theme")}
            value={settings.theme || "system"}
            onChange={(theme) => saveSetting({ theme })}
          >
            <option value="system">{t("settings.general.themeSystem")}</option>
            <option value="light">{t("settings.general.themeLight")}</option>
            <option value="dark">{t("settings.general.themeDark")}</option>
          </SelectField>
          <SwitchRow
            label={t("settings.general.startWithSystem")}
            checked={settings.autostart}
            onChange={() =>
              useAppStore
                .getState()
                .setAutostart(!settings.autostart)
                .catch(() => {})
            }
          />
          <SwitchRow
            label={t("settings.general.autoUpdates")}
            hint={t("settings.general.autoUpdatesDesc")}
            checked={settings.auto_update_enabled}
            onChange={() => saveSetting({ auto_update_enabled: !settings.auto_update_enabled })}
          />
          <GraceEditor state={state} />
          <SwitchRow
            label={t("settings.general.checkFileLock")}
            hint={t("settings.general.checkFileLockDesc")}
            checked={settings.lock_check_enabled}
            onChange={() => saveSetting({ lock_check_enabled: !settings.lock_check_enabled })}
          />
        </div>
        <Scheduler state={state} />
      </div>
    </div>
  );
}
