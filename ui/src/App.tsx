// The page root: the loading screen, the view chosen by the URL fragment, the theme and the
// subscriptions that every window's page keeps.
import { useEffect, useState } from "react";
import { startTranslations } from "./i18n";
import { en } from "./i18n/tables/en";
import { invoke, listen, onNotificationAction, type NotificationListener } from "./shell";
import { useAppStore } from "./store";
import { applyTheme } from "./theme";
import { onShown } from "./visibility";
import { PopupView } from "./views/PopupView";
import { SettingsView } from "./views/SettingsView";

/** The view named by a fragment: "#/settings" is the settings view, anything else the popup. */
export function viewName(hash: string): string {
  return hash.replace("#/", "") || "popup";
}

function LoadingScreen() {
  // The stored language is not known yet, so this one text comes straight from the English table.
  return (
    <div className="flex h-full items-center justify-center bg-surface text-text">
      <p className="animate-pulse text-sm">{en.app.loading}</p>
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
      organized.then((unsubscribe) => unsubscribe());
      window.removeEventListener("focus", openPendingFolder);
      listener?.unregister().catch((error) => console.error(error));
    };
  }, []);
}

export function App() {
  const [ready, setReady] = useState(false);
  const settings = useAppStore((state) => state.settings);
  const theme = settings?.theme;

  useEffect(() => {
    // A window whose settings cannot be read stays on the loading screen; nothing else is shown.
    const load = () =>
      useAppStore
        .getState()
        .loadSettings()
        .catch(() => {});
    load();
    // Another window may have changed the language or the theme while this one was hidden.
    return onShown(load);
  }, []);

  useEffect(() => {
    if (!settings) return;
    startTranslations(settings.language || "en").then(() => setReady(true));
  }, [settings]);

  useEffect(() => {
    if (theme !== undefined) applyTheme(theme);
  }, [theme]);

  useWindowSubscriptions();

  if (!ready) return <LoadingScreen />;
  return <div className="h-full">{viewName(window.location.hash) === "settings" ? <SettingsView /> : <PopupView />}</div>;
}
