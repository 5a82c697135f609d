// The page root: the loading screen, the view chosen by the URL fragment, the theme and the
// subscriptions that every window's page keeps.
import { useEffect, useState } from "react";
import { AlertLine } from "./components/AlertLine";
import { resources, startTranslations } from "./i18n";
import { en } from "./i18n/tables/en";
import { errorText, invoke, listen, onNotificationAction, type NotificationListener } from "./shell";
import { useAppStore } from "./store";
import { applyTheme } from "./theme";
import { onShown } from "./visibility";
import { PopupView } from "./views/PopupView";
import { SettingsView } from "./views/SettingsView";

/** The view named by a fragment: "#/settings" is the settings view, anything else the popup. */
export function viewName(hash: string): string {
  return hash.replace("#/", "") || "popup";
}

/** What kept the window on its loading screen: the settings or the texts, with the error. */
interface StartFailure {
  step: "settingsFailed" | "textsFailed";
  error: string;
  /** The stored language, once the settings are known. */
  language: string;
}

/** The table of a language code, straight from the tables: the translations are not started. */
function tableOf(language: string) {
  return Object.hasOwn(resources, language) ? resources[language as keyof typeof resources].translation : en;
}

function LoadingScreen({ failure }: { failure: StartFailure | null }) {
  // The stored language is not known yet, so this one text comes straight from the English table.
  return (
    <div className="flex h-full flex-col items-center justify-center gap-2 bg-surface px-6 text-center text-text">
      <p className={failure ? "text-sm" : "animate-pulse text-sm"}>{en.app.loading}</p>
      {failure ? (
        <AlertLine text={tableOf(failure.language).app[failure.step].replace("{{error}}", failure.error)} />
      ) : null}
    </div>
  );
}

function openPendingFolder() {
  invoke("get_pending_open_folder_cmd").then(
    (path) => {
      if (path) invoke("open_folder_cmd", { path }).catch((error) => console.error(error));
    },
    (error) => console.error("get_pending_open_folder_cmd error:", error),
  );
}

function useWindowSubscriptions() {
  useEffect(() => {
    let active = true;
    let listener: NotificationListener | null = null;
    const organized = listen("file-organized", (event) => {
      console.info("File organized:", event.payload);
      const { loadLogs, loadStats } = useAppStore.getState();
      loadLogs().catch(() => {});
      loadStats().catch(() => {});
    });
    // The views show their own subscriptions' failures; the root's goes to the console.
    organized.catch((error) => console.error("Listening for file-organized failed:", error));
    onNotificationAction((notification) => {
      console.info("Notification click received:", notification);
      const folder = notification.extra?.destFolder;
      if (typeof folder === "string" && folder !== "") {
        invoke("open_folder_cmd", { path: folder }).catch((error) =>
          console.error("open_folder_cmd from onAction failed:", error),
        );
      }
    }).then(
      (registered) => {
        if (active) listener = registered;
        else registered.unregister().catch((error) => console.error(error));
      },
      (error) => console.error(error),
    );
    window.addEventListener("focus", openPendingFolder);
    return () => {
      active = false;
      organized.then(
        (unsubscribe) => unsubscribe(),
        () => {},
      );
      window.removeEventListener("focus", openPendingFolder);
      listener?.unregister().catch((error) => console.error(error));
    };
  }, []);
}

export function App() {
  const [ready, setReady] = useState(false);
  const [failure, setFailure] = useState<StartFailure | null>(null);
  const settings = useAppStore((state) => state.settings);
  const theme = settings?.theme;

  useEffect(() => {
    // A window whose settings cannot be read stays on the loading screen and says why; showing
    // the window again tries once more.
    const load = () =>
      useAppStore
        .getState()
        .loadSettings()
        .then(
          () => setFailure(null),
          (error) => setFailure({ step: "settingsFailed", error: errorText(error), language: "en" }),
        );
    load();
    // Another window may have changed the language or the theme while this one was hidden.
    return onShown(load);
  }, []);

  useEffect(() => {
    if (!settings) return;
    const language = settings.language || "en";
    startTranslations(language).then(
      () => setReady(true),
      (error) => {
        console.error("Starting the texts failed:", error);
        setFailure({ step: "textsFailed", error: errorText(error), language: String(language) });
      },
    );
  }, [settings]);

  useEffect(() => {
    if (theme !== undefined) applyTheme(theme);
  }, [theme]);

  useWindowSubscriptions();

  if (!ready) return <LoadingScreen failure={failure} />;
  return <div className="h-full">{viewName(window.location.hash) === "settings" ? <SettingsView /> : <PopupView />}</div>;
}
