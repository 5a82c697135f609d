// The settings window: a navigation column with seven tabs beside the selected tab's panel. It also
// takes the review and add-folder requests that the native side keeps for this window.
import { useEffect, useState, type Dispatch, type ReactElement, type SetStateAction } from "react";
import { useTranslation } from "react-i18next";
import { AlertLine } from "../components/AlertLine";
import { IconButton } from "../components/IconButton";
import { ChevronLeft, Folder, Globe, History, Inbox, Info, List, X } from "../icons";
import { firstFailure, mapCommandError } from "../errors";
import type { IntegrationStatus } from "../records";
import { invoke, listen } from "../shell";
import { useAppStore } from "../store";
import { onShown } from "../visibility";
import { HistoryPanel } from "./HistoryPanel";
import { ReviewPanel } from "./ReviewPanel";
import { AboutPanel } from "./settings/AboutTab";
import { FoldersTab, useFoldersTabState, type FoldersTabState } from "./settings/FoldersTab";
import { GeneralTab, useGeneralTabState, type GeneralTabState } from "./settings/GeneralTab";
import { IgnoreEditor } from "./settings/IgnoreTab";
import { RulesTab, useRulesTabState, type RulesTabState } from "./settings/RulesTab";

type TabId = "review" | "folders" | "rules" | "history" | "ignore" | "general" | "about";

const TABS: { id: TabId; icon: ReactElement; label: string }[] = [
  { id: "review", icon: <Inbox size={16} />, label: "beta.review" },
  { id: "folders", icon: <Folder size={16} />, label: "settings.folders.title" },
  { id: "rules", icon: <List size={16} />, label: "settings.rules.title" },
  { id: "history", icon: <History size={16} />, label: "settings.history.title" },
  { id: "ignore", icon: <X size={16} />, label: "settings.ignore.title" },
  { id: "general", icon: <Globe size={16} />, label: "settings.general.title" },
  { id: "about", icon: <Info size={16} />, label: "settings.about.title" },
];

/** What the frame keeps for its tabs, so that it survives switching between them. */
interface FrameState {
  /** The files of the last review request; null reviews everything. */
  reviewPaths: string[] | null;
  /** The text of the folders tab's new-folder path field. */
  newFolderPath: string;
  integration: IntegrationStatus;
  integrationError: string;
}

function SettingsTabButton({
  active,
  onClick,
  icon,
  label,
}: {
  active: boolean;
  onClick: () => void;
  icon: ReactElement;
  label: string;
}) {
  return (
    <button
      type="button"
      aria-current={active ? "page" : undefined}
      onClick={onClick}
      className={`flex w-full items-center gap-2 rounded px-3 py-2 text-sm font-medium transition-colors ${
        active ? "bg-primary/10 text-text" : "text-text-muted hover:bg-border hover:text-text"
      }`}
    >
      {icon}
      {label}
    </button>
  );
}

/**
 * The selected tab's panel. Each tab's own panel takes the frame state it needs from `frame`, and
 * the folders, rules and General tabs their own state, which the frame keeps for them.
 */
function TabPanel({
  tab,
  label,
  frame,
  setFrame,
  general,
  folders,
  rules,
}: {
  tab: TabId;
  label: string;
  frame: FrameState;
  setFrame: Dispatch<SetStateAction<FrameState>>;
  general: GeneralTabState;
  folders: FoldersTabState;
  rules: RulesTabState;
}) {
  if (tab === "review") return <ReviewPanel paths={frame.reviewPaths} />;
  if (tab === "history") return <HistoryPanel />;
  return (
    <section aria-label={label}>
      {tab === "folders" ? (
        <FoldersTab
          state={folders}
          path={frame.newFolderPath}
          onPathChange={(newFolderPath) => setFrame((state) => ({ ...state, newFolderPath }))}
        />
      ) : null}
      {tab === "rules" ? <RulesTab state={rules} /> : null}
      {tab === "ignore" ? <IgnoreEditor /> : null}
      {tab === "general" ? (
        <GeneralTab
          state={general}
          integration={frame.integration}
          integrationError={frame.integrationError}
          onIntegrationChange={(integration, integrationError) =>
            setFrame((state) => ({ ...state, integration, integrationError }))
          }
        />
      ) : null}
      {tab === "about" ? <AboutPanel /> : null}
    </section>
  );
}

export function SettingsView() {
  const { t } = useTranslation();
  const [activeTab, setActiveTab] = useState<TabId>("folders");
  const [frame, setFrame] = useState<FrameState>({
    reviewPaths: null,
    newFolderPath: "",
    integration: [false, false],
    integrationError: "",
  });
  const [loadError, setLoadError] = useState("");
  const [listenError, setListenError] = useState("");

  useEffect(() => {
    const showFailure = (error: unknown) => setLoadError(mapCommandError(error));
    // Each round of loads shows its first failure, and a round without one clears the line.
    const loadAll = (loads: Promise<unknown>[]) => firstFailure(loads).then(setLoadError);
    const takeReviewRequest = () =>
      invoke("take_review_request_cmd").then((paths) => {
        if (paths === null) return;
        setFrame((state) => ({ ...state, reviewPaths: paths.length > 0 ? paths : null }));
        setActiveTab("review");
      });
    const takeAddFolderRequest = () =>
      invoke("take_add_folder_request_cmd").then((path) => {
        if (!path) return;
        setFrame((state) => ({ ...state, newFolderPath: path }));
        setActiveTab("folders");
      });
    // Subscribe before the first takes: a request stored before this page listened is still taken.
    const reviewRequests = listen("open-review", () => takeReviewRequest().catch(showFailure));
    const addFolderRequests = listen("add-folder-request", () => takeAddFolderRequest().catch(showFailure));
    // Without a subscription a later request would go unseen: the window says so.
    Promise.all([reviewRequests, addFolderRequests]).catch((error) => setListenError(mapCommandError(error)));
    const store = useAppStore.getState();
    loadAll([
      takeReviewRequest(),
      takeAddFolderRequest(),
      invoke("explorer_integration_status_cmd").then((integration) => setFrame((state) => ({ ...state, integration }))),
      store.loadRules(),
      store.loadFolders(),
      store.getSchedule(),
    ]);
    // The popup and the command line change folders, and a later launch can add one, while this
    // window is hidden or in the background: its lists load again when it is shown.
    const stopReloading = onShown(() => {
      const { loadRules, loadFolders } = useAppStore.getState();
      loadAll([loadRules(), loadFolders()]);
    });
    return () => {
      for (const subscription of [reviewRequests, addFolderRequests]) {
        subscription.then(
          (unsubscribe) => unsubscribe(),
          () => {},
        );
      }
      stopReloading();
    };
  }, []);

  // After the frame's mount steps: the General tab's state loads from what they fetch.
  const general = useGeneralTabState();
  const folders = useFoldersTabState();
  const rules = useRulesTabState();

  const select = (tab: TabId) => {
    // A review chosen from the navigation always covers everything.
    if (tab === "review") setFrame((state) => ({ ...state, reviewPaths: null }));
    setActiveTab(tab);
  };

  const active = TABS.find((tab) => tab.id === activeTab)!;

  return (
    <div className="flex h-full bg-surface text-text">
      <nav className="flex w-64 shrink-0 flex-col border-r border-border bg-surface-dark">
        <div className="flex items-center gap-2 px-3 py-4">
          <IconButton
            label={t("common.back")}
            icon={ChevronLeft}
            size={16}
            onClick={() => {
              invoke("close_settings").catch(() => {});
            }}
            className="rounded-md p-1 transition-colors hover:bg-border"
          />
          <h1 className="min-w-0 flex-1 truncate text-sm font-semibold">{t("settings.title")}</h1>
        </div>
        <ul className="flex-1 space-y-0.5 px-2">
          {TABS.map((tab) => (
            <li key={tab.id}>
              <SettingsTabButton
                active={tab.id === activeTab}
                onClick={() => select(tab.id)}
                icon={tab.icon}
                label={t(tab.label)}
              />
            </li>
          ))}
        </ul>
      </nav>
      <main className="min-w-0 flex-1 overflow-y-auto p-6">
        {listenError || loadError ? (
          <div className="mb-4 space-y-1">
            <AlertLine text={listenError} />
            <AlertLine text={loadError} />
          </div>
        ) : null}
        <TabPanel
          tab={active.id}
          label={t(active.label)}
          frame={frame}
          setFrame={setFrame}
          general={general}
          folders={folders}
          rules={rules}
        />
      </main>
    </div>
  );
}
