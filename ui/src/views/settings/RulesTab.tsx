// The rules tab: the list of rules with their switches, one rule at a time in the editor, and the
// export and import of all rules. Its state is kept by the settings frame (`useRulesTabState`), so
// an open editor outlives switching tabs.
import { useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { AlertLine } from "../../components/AlertLine";
import { FIELD_CLASS, SAVE_BUTTON_CLASS } from "../../classes";
import { IconButton } from "../../components/IconButton";
import { Labelled } from "../../components/Labelled";
import { Name } from "../../components/Name";
import { Select } from "../../components/Select";
import { Switch } from "../../components/Switch";
import { mapCommandError } from "../../errors";
import { shownName } from "../../names";
import { Download, FolderOpen, Pencil, Plus, Save, Trash2, Upload, X } from "../../icons";
import type { Rule, RuleAction, RuleInput, RuleOptions } from "../../records";
import { invoke } from "../../shell";
import { DEFAULT_RULE_OPTIONS, useAppStore } from "../../store";
import {
  destinationFolder,
  isByteCount,
  leadingInteger,
  newRule,
  normalizeExtensionList,
  relativeToWatchedFolder,
} from "./rules";

const NOTICE_MS = 3_000;
const JSON_FILTER = { name: "JSON", extensions: ["json"] };

const ACTIONS: [RuleAction, string][] = [
  ["move", "settings.rules.actionMove"],
  ["rename", "beta.rename"],
  ["delete", "settings.rules.actionRecycle"],
  ["ignore", "settings.rules.actionIgnore"],
];

interface RulesNotice {
  message: string;
  kind: "success" | "error";
}

/** The tab's state, held by the settings frame. */
export function useRulesTabState() {
  const [draft, setDraft] = useState<RuleInput | null>(null);
  // Counts the openings of the editor, so that each opening starts its fields afresh.
  const [opening, setOpening] = useState(0);
  const [error, setError] = useState("");
  const [replace, setReplace] = useState(false);
  const [notice, setNotice] = useState<RulesNotice | null>(null);
  const open = (rule: RuleInput) => {
    setDraft(rule);
    setOpening((count) => count + 1);
  };
  return { draft, setDraft, opening, open, error, setError, replace, setReplace, notice, setNotice };
}

export type RulesTabState = ReturnType<typeof useRulesTabState>;

const LABEL_CLASS = "text-xs text-text-muted";
// The date picker's own icon follows the theme only through the colour scheme.
const DATE_CLASS = `${FIELD_CLASS} dark:[color-scheme:dark]`;

function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className="block">
      <span className={LABEL_CLASS}>{label}</span>
      {children}
    </label>
  );
}

/** A number field's value for an option: null while it is empty. */
function optionalNumber(text: string): number | null {
  return text === "" ? null : Number(text);
}

export function RuleConditionsEditor({ rule, onChange }: { rule: RuleInput; onChange: (rule: RuleInput) => void }) {
  const { t } = useTranslation();
  const options: RuleOptions = { ...DEFAULT_RULE_OPTIONS, ...rule.options };
  const set = <K extends keyof RuleOptions>(key: K, value: RuleOptions[K]) =>
    onChange({ ...rule, options: { ...options, [key]: value } });
  return (
    <fieldset className="rounded-md border border-border p-3">
      <legend className="px-1 text-sm font-medium">{t("beta.conditions")}</legend>
      <p className={LABEL_CLASS}>{t("beta.conditionHelp")}</p>
      <div className="mt-2 grid grid-cols-1 gap-3 sm:grid-cols-2">
        <Field label={t("beta.minSize")}>
          <input
            type="number"
            min="0"
            step="1"
            value={options.min_size ?? ""}
            onChange={(event) => set("min_size", optionalNumber(event.target.value))}
            className={FIELD_CLASS}
          />
        </Field>
        <Field label={t("beta.maxSize")}>
          <input
            type="number"
            min="0"
            step="1"
            value={options.max_size ?? ""}
            onChange={(event) => set("max_size", optionalNumber(event.target.value))}
            className={FIELD_CLASS}
          />
        </Field>
        {/* Tab passes over date fields in some WebKitGTK builds unless they say they take it. */}
        <Field label={t("beta.after")}>
          <input
            type="date"
            tabIndex={0}
            value={options.modified_after ?? ""}
            onChange={(event) => set("modified_after", event.target.value || null)}
            className={DATE_CLASS}
          />
        </Field>
        <Field label={t("beta.before")}>
          <input
            type="date"
            tabIndex={0}
            value={options.modified_before ?? ""}
            onChange={(event) => set("modified_before", event.target.value || null)}
            className={DATE_CLASS}
          />
        </Field>
      </div>
      {rule.action === "rename" ? (
        <div className="mt-3">
          <Field label={t("beta.template")}>
            <input
              type="text"
              value={options.rename_template}
              onChange={(event) => set("rename_template", event.target.value)}
              className={FIELD_CLASS}
            />
          </Field>
          <p className={`mt-1 ${LABEL_CLASS}`}>{t("beta.templateHelp")}</p>
        </div>
      ) : null}
    </fieldset>
  );
}

function RuleEditor({ state }: { state: RulesTabState }) {
  const { t } = useTranslation();
  const { draft, setDraft, error, setError } = state;
  // The priority's text as typed, so that a sign or a half-typed number stays in the field.
  const [priorityText, setPriorityText] = useState(() => String(draft?.priority ?? 0));
  if (!draft) return null;
  const change = (fields: Partial<RuleInput>) => setDraft({ ...draft, ...fields });
  const moving = draft.action === "move";

  const pickDestination = async () => {
    const folders = useAppStore.getState().folders;
    const candidates = draft.folder_id
      ? folders.filter((folder) => folder.id === draft.folder_id).map((folder) => folder.path)
      : folders.map((folder) => folder.path);
    const start = destinationFolder(draft.destination, candidates);
    let chosen;
    try {
      chosen = await invoke("plugin:dialog|open", {
        options: { directory: true, multiple: false, ...(start ? { defaultPath: start } : {}) },
      });
    } catch {
      return;
    }
    const picked = Array.isArray(chosen) ? chosen[0] : chosen;
    if (!picked) return;
    setDraft((current) => (current ? { ...current, destination: relativeToWatchedFolder(picked, candidates) } : current));
  };

  const save = async () => {
    setError("");
    const rule = { ...draft, extensions: normalizeExtensionList(draft.extensions) };
    if (!isByteCount(rule.options?.min_size) || !isByteCount(rule.options?.max_size)) {
      setError(t("beta.validation.size"));
      return;
    }
    const store = useAppStore.getState();
    try {
      await (rule.id ? store.updateRule(rule) : store.addRule(rule));
      setDraft(null);
    } catch (failure) {
      setError(mapCommandError(failure));
    }
  };

  return (
    <div className="space-y-3 rounded-md border border-border bg-surface-dark p-4">
      <div className="grid grid-cols-2 gap-3">
        <Field label={t("settings.rules.name")}>
          <input type="text" value={draft.name} onChange={(event) => change({ name: event.target.value })} className={FIELD_CLASS} />
        </Field>
        <Field label={t("settings.rules.extensions")}>
          <input
            type="text"
            value={draft.extensions.join(", ")}
            placeholder={t("settings.rules.extensions")}
            onChange={(event) => change({ extensions: event.target.value.split(",").map((piece) => piece.trim()) })}
            className={FIELD_CLASS}
          />
        </Field>
        <Field label={t("settings.rules.pattern")}>
          <input
            type="text"
            value={draft.pattern ?? ""}
            placeholder="(?i)report.*\.pdf"
            onChange={(event) => change({ pattern: event.target.value.trim() === "" ? null : event.target.value })}
            className={FIELD_CLASS}
          />
        </Field>
        <Labelled label={t("settings.rules.destination")} labelClassName={LABEL_CLASS}>
          {(id) => (
          <div className="flex gap-2">
            <input
              id={id}
              type="text"
              value={draft.destination}
              disabled={!moving}
              onChange={(event) => change({ destination: event.target.value })}
              className={`${FIELD_CLASS} disabled:opacity-50`}
            />
            <IconButton
              label={t("settings.rules.pickDestination")}
              icon={FolderOpen}
              size={14}
              disabled={!moving}
              onClick={pickDestination}
              className="mt-1 rounded-md border border-border px-2.5 transition-colors hover:bg-border disabled:cursor-not-allowed disabled:opacity-50"
            />
          </div>
          )}
        </Labelled>
        <Labelled label={t("settings.rules.action")} labelClassName={LABEL_CLASS}>
          {(id) => (
          <Select
            id={id}
            value={draft.action}
            onPick={(action) => change({ action: action as RuleAction })}
            className={FIELD_CLASS}
          >
            {ACTIONS.map(([action, label]) => (
              <option key={action} value={action}>
                {t(label)}
              </option>
            ))}
          </Select>
          )}
        </Labelled>
        <Field label={t("settings.rules.priority")}>
          <input
            type="number"
            value={priorityText}
            onChange={(event) => {
              setPriorityText(event.target.value);
              change({ priority: leadingInteger(event.target.value) });
            }}
            className={FIELD_CLASS}
          />
        </Field>
      </div>
      <label className="flex items-center gap-2 text-sm">
        <input type="checkbox" checked={draft.enabled} onChange={(event) => change({ enabled: event.target.checked })} />
        {t("settings.rules.enabled")}
      </label>
      <RuleConditionsEditor rule={draft} onChange={setDraft} />
      <AlertLine text={error} />
      {moving ? (
        <div className="space-y-2 rounded-md border border-border bg-surface p-3">
          <label className="flex items-center gap-2 text-sm">
            <input
              type="checkbox"
              checked={draft.normalize_extensions}
              onChange={(event) => change({ normalize_extensions: event.target.checked })}
            />
            {t("settings.rules.normalizeExtensions")}
          </label>
          {draft.normalize_extensions ? (
            <input
              type="text"
              value={draft.extension_mappings}
              placeholder="jpeg:jpg, tiff:tif"
              aria-label={t("settings.rules.normalizeExtensions")}
              onChange={(event) => change({ extension_mappings: event.target.value })}
              className={FIELD_CLASS}
            />
          ) : null}
          <p className={LABEL_CLASS}>{t("settings.rules.normalizeHelp")}</p>
        </div>
      ) : null}
      <div>
        <Field label={t("settings.rules.notificationMessage")}>
          <input
            type="text"
            value={draft.notification_message ?? ""}
            placeholder={t("settings.rules.notificationPlaceholder")}
            onChange={(event) => change({ notification_message: event.target.value === "" ? null : event.target.value })}
            className={FIELD_CLASS}
          />
        </Field>
        <p className={`mt-1 ${LABEL_CLASS}`}>{t("settings.rules.notificationHelp")}</p>
      </div>
      <div className="flex gap-2">
        <button
          type="button"
          onClick={save}
          className={SAVE_BUTTON_CLASS}
        >
          <Save size={14} />
          {t("settings.rules.save")}
        </button>
        <button
          type="button"
          onClick={() => setDraft(null)}
          className="flex items-center gap-2 rounded-md border border-border px-4 py-2 text-sm transition-colors hover:bg-border"
        >
          <X size={14} />
          {t("common.cancel")}
        </button>
      </div>
    </div>
  );
}

/** What a row shows after the arrow: where the rule sends a file, or the name it gives it. */
function ruleTarget(rule: Rule, recycleBin: string): string {
  if (rule.action === "delete") return recycleBin;
  if (rule.action === "rename") return rule.options?.rename_template ?? DEFAULT_RULE_OPTIONS.rename_template;
  return rule.destination;
}

function RuleRow({ rule, onEdit }: { rule: Rule; onEdit: () => void }) {
  const { t } = useTranslation();
  const store = useAppStore.getState;
  return (
    <li className="flex items-center justify-between gap-3 rounded-md border border-border px-3 py-2">
      <div className="min-w-0">
        <p className="flex items-center gap-2 text-sm font-medium">
          <Name text={rule.name} className="truncate" />
          {rule.enabled ? null : (
            <span className="rounded bg-border px-1.5 text-[10px] text-text-muted">{t("common.off")}</span>
          )}
        </p>
        <p className="truncate text-xs text-text-muted">
          <Name text={rule.extensions.join(", ")} /> → <Name text={ruleTarget(rule, t("settings.rules.recycleBin"))} />
        </p>
      </div>
      <div className="flex shrink-0 items-center gap-1">
        <Switch
          size="small"
          checked={rule.enabled}
          label={`${shownName(rule.name)}: ${t(rule.enabled ? "settings.rules.enabled" : "common.off")}`}
          onChange={() =>
            store()
              .updateRule({ ...rule, enabled: !rule.enabled })
              .catch(() => {})
          }
        />
        <IconButton
          label={t("settings.rules.edit")}
          icon={Pencil}
          size={14}
          onClick={onEdit}
          className="rounded p-1.5 text-text-muted transition-colors hover:bg-border hover:text-text"
        />
        <IconButton
          label={t("settings.rules.delete")}
          icon={Trash2}
          size={14}
          onClick={() => {
            if (rule.id != null)
              store()
                .deleteRule(rule.id)
                .catch(() => {});
          }}
          className="rounded p-1.5 text-red-500 transition-colors hover:bg-red-50"
        />
      </div>
    </li>
  );
}

function ImportExport({ state }: { state: RulesTabState }) {
  const { t } = useTranslation();
  const { replace, setReplace, notice, setNotice } = state;
  // Each attempt clears whatever notice shows when its own time is up.
  const clearLater = () => setTimeout(() => setNotice(null), NOTICE_MS);

  const exportRules = async () => {
    try {
      const path = await invoke("plugin:dialog|save", { options: { filters: [JSON_FILTER], defaultPath: "tarnu-rules.json" } });
      if (path) {
        await useAppStore.getState().exportRules(path);
        setNotice({ message: t("settings.rules.exportSuccess"), kind: "success" });
      }
    } catch (error) {
      console.error("Export rules failed:", error);
      setNotice({ message: t("settings.rules.exportError"), kind: "error" });
    } finally {
      clearLater();
    }
  };

  const importRules = async () => {
    try {
      const chosen = await invoke("plugin:dialog|open", { options: { filters: [JSON_FILTER], multiple: false } });
      const path = Array.isArray(chosen) ? chosen[0] : chosen;
      if (path) {
        const count = await useAppStore.getState().importRules(path, replace);
        setNotice({ message: t("settings.rules.importSuccess", { count }), kind: "success" });
      }
    } catch (error) {
      console.error("Import rules failed:", error);
      setNotice({ message: t("settings.rules.importError"), kind: "error" });
    } finally {
      clearLater();
    }
  };

  const buttonClass = "flex items-center gap-2 rounded-md border border-border px-3 py-2 text-sm transition-colors hover:bg-border";
  return (
    <div className="space-y-3 rounded-md border border-border bg-surface-dark p-4">
      <div className="flex gap-2">
        <button type="button" onClick={exportRules} className={buttonClass}>
          <Download size={14} />
          {t("settings.rules.export")}
        </button>
        <button type="button" onClick={importRules} className={buttonClass}>
          <Upload size={14} />
          {t("settings.rules.import")}
        </button>
      </div>
      <label className="flex items-center gap-2 text-sm">
        <input type="checkbox" checked={replace} onChange={(event) => setReplace(event.target.checked)} />
        {t("settings.rules.replaceOnImport")}
      </label>
      {notice ? (
        <p
          role="status"
          className={`rounded-md border px-3 py-2 text-sm ${
            notice.kind === "success" ? "border-green-200 bg-green-50 text-green-700" : "border-red-200 bg-red-50 text-red-700"
          }`}
        >
          {notice.message}
        </p>
      ) : null}
    </div>
  );
}

export function RulesTab({ state }: { state: RulesTabState }) {
  const { t } = useTranslation();
  const rules = useAppStore((store) => store.rules);
  return (
    <div className="max-w-2xl space-y-4">
      <div className="flex items-center justify-between">
        <h2 className="text-lg font-semibold">{t("settings.rules.title")}</h2>
        <button
          type="button"
          onClick={() => state.open(newRule())}
          className="flex items-center gap-2 rounded-md bg-primary px-3 py-2 text-sm font-medium text-white transition-colors hover:bg-primary-hover"
        >
          <Plus size={14} />
          {t("settings.rules.add")}
        </button>
      </div>
      <ImportExport state={state} />
      {state.draft ? <RuleEditor key={state.opening} state={state} /> : null}
      <ul className="space-y-2" aria-label={t("settings.rules.title")}>
        {rules.map((rule) => (
          <RuleRow key={rule.id ?? rule.name} rule={rule} onEdit={() => state.open(structuredClone(rule))} />
        ))}
      </ul>
    </div>
  );
}
