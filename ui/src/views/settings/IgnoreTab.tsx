// The ignore lists tab: the patterns of one watched folder's ignore file, edited in the page and
// written back only when the user saves.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Labelled } from "../../components/Labelled";
import { Name } from "../../components/Name";
import { shownName } from "../../names";
import { RemoveButton } from "../../components/RemoveButton";
import { Select } from "../../components/Select";
import { Save } from "../../icons";
import { invoke } from "../../shell";
import { SAVE_BUTTON_CLASS } from "../../classes";
import { useAppStore } from "../../store";

const SAVED_NOTICE_MS = 2_000;

// The tips show pattern syntax, which reads the same in every language, so they stay in English.
const TIPS: [pattern: string, explanation: string][] = [
  ["*.tmp", " — ignore all .tmp files"],
  ["node_modules/", " — ignore the folder"],
  ["~$*", " — ignore Office temp files"],
  [".DS_Store", " — ignore exact file name"],
];

/** The list with a new pattern at its end, or the same list when the text is blank or already listed. */
export function withPattern(patterns: string[], text: string): string[] {
  const pattern = text.trim();
  if (pattern === "" || patterns.includes(pattern)) return patterns;
  return [...patterns, pattern];
}

export function IgnoreEditor() {
  const { t } = useTranslation();
  const folders = useAppStore((state) => state.folders);
  const [folder, setFolder] = useState("");
  const [patterns, setPatterns] = useState<string[]>([]);
  const [newPattern, setNewPattern] = useState("");
  const [saved, setSaved] = useState(false);

  useEffect(() => {
    if (folder === "") return;
    // Only the answer for the folder still selected may fill the list.
    let current = true;
    const show = (loaded: string[]) => {
      if (current) setPatterns(loaded);
    };
    invoke("load_tarnuignore_cmd", { folderPath: folder }).then(show, () => show([]));
    return () => {
      current = false;
    };
  }, [folder]);

  const choose = (path: string) => {
    setFolder(path);
    if (path === "") setPatterns([]);
  };

  const add = () => {
    const next = withPattern(patterns, newPattern);
    if (next === patterns) return;
    setPatterns(next);
    setNewPattern("");
    setSaved(false);
  };

  const remove = (index: number) => {
    setPatterns(patterns.filter((_, position) => position !== index));
    setSaved(false);
  };

  const save = async () => {
    if (folder === "") return;
    try {
      await invoke("save_tarnuignore_cmd", { folderPath: folder, patterns });
      setSaved(true);
      setTimeout(() => setSaved(false), SAVED_NOTICE_MS);
    } catch (error) {
      console.error("save_tarnuignore failed:", error);
    }
  };

  return (
    <div className="max-w-md space-y-4">
      <h2 className="text-lg font-semibold">{t("settings.ignore.rulesTitle")}</h2>
      <p className="text-sm text-text-muted">{t("settings.ignore.description")}</p>
      <Labelled label={t("settings.ignore.folder")} labelClassName="text-sm font-medium text-text-muted">
        {(id) => (
        <Select
          id={id}
          value={folder}
          onPick={choose}
          className="mt-1 w-full rounded-md border border-border bg-surface px-3 py-2 text-sm focus:border-primary"
        >
          <option value="">{t("settings.ignore.selectFolder")}</option>
          {folders.map((entry) => (
            <option key={entry.id} value={entry.path}>
              {shownName(entry.path)}
            </option>
          ))}
        </Select>
        )}
      </Labelled>
      {folder !== "" ? (
        <>
          <div>
            <h3 className="text-sm font-medium text-text-muted">{t("settings.ignore.patterns")}</h3>
            {patterns.length === 0 ? (
              <p className="mt-1 text-sm text-text-muted italic">{t("settings.ignore.noRules")}</p>
            ) : (
              <ul className="mt-1 space-y-1" aria-label={t("settings.ignore.patterns")}>
                {patterns.map((pattern, index) => (
                  <li
                    key={`${index}:${pattern}`}
                    className="flex items-center justify-between gap-2 rounded-md border border-border px-3 py-1.5"
                  >
                    <code className="text-sm break-all text-primary">
                      <Name text={pattern} />
                    </code>
                    <RemoveButton
                      label={t("settings.ignore.remove")}
                      subject={shownName(pattern)}
                      glyph="x"
                      onClick={() => remove(index)}
                      className="rounded p-1 text-text-muted transition-colors hover:text-red-400"
                    />
                  </li>
                ))}
              </ul>
            )}
          </div>
          <div className="flex gap-2">
            <input
              type="text"
              value={newPattern}
              placeholder={t("settings.ignore.placeholder")}
              aria-label={t("settings.ignore.placeholder")}
              onChange={(event) => setNewPattern(event.target.value)}
              onKeyDown={(event) => {
                if (event.key === "Enter") add();
              }}
              className="min-w-0 flex-1 rounded-md border border-border bg-surface px-3 py-2 text-sm focus:border-primary focus:outline-none"
            />
            <button
              type="button"
              disabled={newPattern.trim() === ""}
              onClick={add}
              className="rounded-md bg-primary px-3 py-2 text-sm font-medium text-white transition-colors hover:bg-primary-hover disabled:cursor-not-allowed disabled:opacity-50"
            >
              {t("settings.ignore.add")}
            </button>
          </div>
          <div className="rounded-md border border-border p-3 text-xs text-text-muted">
            <p className="font-bold">{t("settings.ignore.tips")}</p>
            <ul className="mt-1 list-disc space-y-0.5 pl-4">
              {TIPS.map(([pattern, explanation]) => (
                <li key={pattern}>
                  <code>{pattern}</code>
                  {explanation}
                </li>
              ))}
            </ul>
          </div>
          <button
            type="button"
            onClick={save}
            className={SAVE_BUTTON_CLASS}
          >
            <Save size={16} />
            {t(saved ? "settings.ignore.saved" : "settings.ignore.save")}
          </button>
        </>
      ) : null}
    </div>
  );
}
