// The About tab: the program, its version and release date, the manual update check with its
// installation, and the links to the maker and to donations. Each visit starts afresh.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Download, ExternalLink, Heart } from "../../icons";
import { checkForUpdate, invoke, restartProgram, type Update } from "../../shell";
import { DONATION_ADDRESS, PROFILE_ADDRESS } from "./about-links";


type Status = "idle" | "checking" | "current" | "error" | "installing";

function openAddress(path: string) {
  invoke("open_folder_cmd", { path }).catch(() => {});
}

function updateButtonText(status: Status, update: Update | null): [key: string, values?: Record<string, string>] {
  if (status === "installing") return ["updater.installing"];
  if (update) return ["updater.installVersion", { version: update.version }];
  if (status === "checking") return ["updater.checking"];
  return ["settings.about.checkUpdates"];
}

export function AboutPanel() {
  const { t } = useTranslation();
  const [version, setVersion] = useState<{ version: string; releaseDate: string } | null>(null);
  const [update, setUpdate] = useState<Update | null>(null);
  const [status, setStatus] = useState<Status>("idle");

  useEffect(() => {
    let current = true;
    invoke("get_version_cmd").then(
      ([installed, releaseDate]) => {
        if (current) setVersion({ version: installed, releaseDate });
      },
      (error) => console.error("[About] failed to get version:", error),
    );
    return () => {
      current = false;
    };
  }, []);

  // A check still under way when the tab is left must not reach the next visit, which is a new
  // panel; an installation goes on regardless and restarts the program.
  const press = async () => {
    try {
      if (update) {
        setStatus("installing");
        await update.downloadAndInstall();
        await restartProgram();
        return;
      }
      setStatus("checking");
      const found = await checkForUpdate();
      setUpdate(found);
      setStatus(found ? "idle" : "current");
    } catch (error) {
      console.error("[updater] check or installation failed:", error);
      setStatus("error");
    }
  };

  const [key, values] = updateButtonText(status, update);
  return (
    <div className="max-w-md space-y-6">
      <div className="flex items-center gap-3">
        <img src="/tarnulogo.png" alt={t("app.name")} width={48} height={48} className="size-12 rounded-xl" />
        <div>
          <h2 className="text-xl font-semibold">Tarnu</h2>
          <p className="text-sm text-text-muted">{t("settings.about.tagline")}</p>
        </div>
      </div>
      <p className="text-sm leading-relaxed text-text-muted">{t("settings.about.description")}</p>
      {version ? (
        <dl className="space-y-1 rounded-lg border border-border bg-surface p-3 text-sm text-text-muted">
          <div className="flex justify-between">
            <dt>{t("settings.about.versionLabel")}</dt>
            <dd className="font-medium text-text">{version.version}</dd>
          </div>
          <div className="flex justify-between">
            <dt>{t("settings.about.releaseDateLabel")}</dt>
            <dd className="font-medium text-text">{version.releaseDate}</dd>
          </div>
        </dl>
      ) : null}
      <button
        type="button"
        disabled={status === "checking" || status === "installing"}
        onClick={press}
        className="flex w-full items-center justify-center gap-2 rounded-md border border-border bg-surface px-3 py-2 text-sm font-medium transition-colors hover:bg-border disabled:cursor-not-allowed disabled:opacity-60"
      >
        <Download size={16} className="text-primary" />
        {t(key, values)}
      </button>
      {status === "current" ? <p className="-mt-4 text-xs text-green-600">{t("updater.current")}</p> : null}
      {status === "error" ? <p className="-mt-4 text-xs text-red-500">{t("updater.error")}</p> : null}
      <div className="border-t border-border pt-2">
        <button
          type="button"
          onClick={() => openAddress(PROFILE_ADDRESS)}
          className="flex items-center gap-1.5 text-sm text-primary hover:underline"
        >
          <ExternalLink size={16} />
          {PROFILE_ADDRESS.replace(/^https?:\/\//, "")}
        </button>
        <p className="mt-1 text-xs text-text-muted">{t("settings.about.builtBy")}</p>
      </div>
      <div className="border-t border-border pt-4 text-center">
        <button
          type="button"
          onClick={() => openAddress(DONATION_ADDRESS)}
          className="inline-flex items-center gap-2 rounded-xl bg-[#ff5e5b] px-5 py-2.5 text-base font-semibold text-white shadow-lg shadow-[#ff5e5b]/20 transition-all hover:-translate-y-0.5 hover:bg-[#e05451] hover:shadow-xl hover:shadow-[#ff5e5b]/30"
        >
          <Heart size={20} fill="white" />
          {t("settings.about.support")}
        </button>
        <p className="mt-3 text-xs text-text-muted">{t("settings.about.supportDesc")}</p>
      </div>
    </div>
  );
}
