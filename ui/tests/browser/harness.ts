// Runs the built page in Debian's Chromium, served from dist/ as the program serves it, with the
// native side replaced by a scripted fake behind the same message handler.
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type Page } from "playwright-core";

const DIST = fileURLToPath(new URL("../../../dist/", import.meta.url));
export const ORIGIN = "http://app.test";
export const SHOTS = fileURLToPath(new URL("../../test-results/", import.meta.url));

const CONTENT_TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

export type FakeAnswer = { value: unknown } | { error: string };

export const SETTINGS = {
  id: 1,
  language: "en",
  theme: "light",
  telemetry_enabled: false,
  first_run: false,
  autostart: false,
  grace_period_seconds: 300,
  lock_check_enabled: true,
  auto_update_enabled: false,
  schedule_enabled: false,
  schedule_times_per_day: 1,
  schedule_time_1: "09:00",
  schedule_time_2: null,
  schedule_time_3: null,
  schedule_time_4: null,
};

export function defaultAnswers(settings: Partial<typeof SETTINGS> = {}): Record<string, FakeAnswer> {
  return {
    get_settings_cmd: { value: { ...SETTINGS, ...settings } },
    get_logs_cmd: { value: [] },
    get_stats_cmd: { value: [] },
    get_folders_cmd: { value: [] },
    get_rules_cmd: { value: [] },
    get_pending_files_cmd: { value: [] },
    get_schedule_cmd: {
      value: {
        schedule_enabled: false,
        schedule_times_per_day: 1,
        schedule_time_1: "09:00",
        schedule_time_2: null,
        schedule_time_3: null,
        schedule_time_4: null,
      },
    },
    get_downloads_folder: { value: "/home/me/Downloads" },
    get_pending_open_folder_cmd: { value: null },
    take_review_request_cmd: { value: null },
    take_add_folder_request_cmd: { value: null },
    explorer_integration_status_cmd: { value: [false, false] },
    show_review_cmd: { value: null },
    close_popup: { value: null },
    close_settings: { value: null },
    open_folder_cmd: { value: null },
    undo_action_cmd: { value: true },
    "plugin:event|listen": { value: 1 },
    "plugin:event|unlisten": { value: null },
    "plugin:updater|check": { value: null },
    "plugin:window|start_dragging": { value: null },
    "plugin:window|internal_toggle_maximize": { value: null },
    "plugin:notification|register_listener": { error: "Command register_listener not found" },
    "plugin:notification|registerListener": {
      error: "Command plugin:notification|registerListener not allowed by ACL",
    },
  };
}

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export interface PageOptions {
  hash?: string;
  answers?: Record<string, FakeAnswer>;
  /** Commands whose replies wait until `release` is called for them. */
  held?: string[];
  /** The page loads in a window that is not shown, as the hidden window's does, until `show` is called. */
  hidden?: boolean;
  colorScheme?: "light" | "dark";
  viewport?: { width: number; height: number };
}

export const POPUP_SIZE = { width: 300, height: 420 };
export const SETTINGS_SIZE = { width: 900, height: 650 };

interface FakeConfig {
  answers: Record<string, FakeAnswer>;
  held: string[];
  hidden: boolean;
}

/**
 * The fake native side, installed in the page before its script runs. It reads the answers of the
 * test under way with a synchronous request, so that one page can serve test after test. It also
 * stands in for React's developer tools, which React tells of every commit, to count the page's
 * drawings.
 */
function installFakeNative() {
  const request = new XMLHttpRequest();
  request.open("GET", "/__fake-native", false);
  request.send();
  const { answers, held, hidden } = JSON.parse(request.responseText) as FakeConfig;
  let visibility: DocumentVisibilityState = hidden ? "hidden" : document.visibilityState;
  if (hidden) Object.defineProperty(document, "visibilityState", { configurable: true, get: () => visibility });
  const calls: Call[] = [];
  const waiting: { cmd: string; resolve: () => void }[] = [];
  const reply = (cmd: string) => {
    const answer = fake.answers[cmd];
    if (!answer) return { ok: false, error: `Command ${cmd} not found` };
    return "error" in answer ? { ok: false, error: answer.error } : { ok: true, value: answer.value };
  };
  const fake = {
    calls,
    answers,
    release(cmd: string) {
      for (const entry of waiting.filter((entry) => entry.cmd === cmd)) entry.resolve();
    },
    emit(name: string, payload: unknown) {
      window.__tarnuEvent?.(name, payload);
    },
    show() {
      visibility = "visible";
      document.dispatchEvent(new Event("visibilitychange"));
    },
  };
  const drawings = { commits: 0 };
  Object.assign(window, {
    __fake: fake,
    __drawings: drawings,
    __REACT_DEVTOOLS_GLOBAL_HOOK__: {
      supportsFiber: true,
      inject: () => 1,
      checkDCE() {},
      onCommitFiberRoot() {
        drawings.commits += 1;
      },
      onCommitFiberUnmount() {},
      onPostCommitFiberRoot() {},
    },
  });
  window.webkit = {
    messageHandlers: {
      tarnu: {
        postMessage(message) {
          calls.push(JSON.parse(JSON.stringify(message)));
          if (!held.includes(message.cmd)) return Promise.resolve(reply(message.cmd) as never);
          return new Promise((resolve) => waiting.push({ cmd: message.cmd, resolve: () => resolve(reply(message.cmd) as never) }));
        },
      },
    },
  };
}

export class PageUnderTest {
  errors: string[] = [];
  consoleLines: { type: string; text: string }[] = [];
  dialogs: string[] = [];

  constructor(readonly page: Page) {
    page.on("pageerror", (error) => this.errors.push(error.message));
    page.on("console", (message) => this.consoleLines.push({ type: message.type(), text: message.text() }));
    page.on("dialog", (dialog) => {
      this.dialogs.push(dialog.message());
      dialog.dismiss().catch(() => {});
    });
  }

  calls(): Promise<Call[]> {
    return this.page.evaluate(() => (window as unknown as { __fake: { calls: Call[] } }).__fake.calls);
  }

  async commands(): Promise<string[]> {
    return (await this.calls()).map((call) => call.cmd);
  }

  /** The calls of one command, in order. */
  async callsOf(cmd: string): Promise<Record<string, unknown>[]> {
    return (await this.calls()).filter((call) => call.cmd === cmd).map((call) => call.args);
  }

  answer(cmd: string, answer: FakeAnswer) {
    return this.page.evaluate(
      ([cmd, answer]) => {
        (window as unknown as { __fake: { answers: Record<string, unknown> } }).__fake.answers[cmd as string] = answer;
      },
      [cmd, answer] as const,
    );
  }

  /** Shows the window of a page opened hidden. */
  show() {
    return this.page.evaluate(() => (window as unknown as { __fake: { show(): void } }).__fake.show());
  }

  release(cmd: string) {
    return this.page.evaluate((cmd) => (window as unknown as { __fake: { release(c: string): void } }).__fake.release(cmd), cmd);
  }

  emit(name: string, payload?: unknown) {
    return this.emitTogether([name, payload]);
  }

  /** Sends the events one after the other in one task, so the page draws only once they all were handled. */
  emitTogether(...events: [name: string, payload?: unknown][]) {
    return this.page.evaluate((events) => {
      for (const [name, payload] of events) {
        (window as unknown as { __fake: { emit(n: string, p: unknown): void } }).__fake.emit(name, payload);
      }
    }, events);
  }

  /** How many times React has drawn the page so far. */
  commits(): Promise<number> {
    return this.page.evaluate(() => (window as unknown as { __drawings: { commits: number } }).__drawings.commits);
  }

  /**
   * Presses Tab `count` times and describes each control the focus lands on: its name as a
   * screen reader announces it (aria-label, aria-labelledby, its label, or its text) and whether a focus
   * outline is drawn around it.
   */
  async tabStops(count: number): Promise<{ name: string; outlined: boolean }[]> {
    const stops = [];
    for (let i = 0; i < count; i += 1) {
      await this.page.keyboard.press("Tab");
      stops.push(
        await this.page.evaluate(() => {
          const element = document.activeElement as HTMLElement;
          const input = element as HTMLInputElement;
          const byIds = (element.getAttribute("aria-labelledby") ?? "")
            .split(" ")
            .map((id) => document.getElementById(id)?.textContent ?? "")
            .join(" ");
          const labelled = input.labels?.[0]?.textContent ?? "";
          const name = (element.getAttribute("aria-label") || byIds.trim() || labelled || element.textContent || "").trim();
          const style = getComputedStyle(element);
          return { name, outlined: style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0 };
        }),
      );
    }
    return stops;
  }

  /** Leaves the page, so that its timers stop before the next test loads it afresh. */
  async close() {
    await this.page.goto("about:blank");
  }
}

/** One browser with one page that every test of a file loads afresh. */
export interface Session {
  browser: Browser;
  page: PageUnderTest;
  config: FakeConfig;
  loads: number;
  close(): Promise<void>;
}

export async function launch(): Promise<Session> {
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking"],
  });
  const page = await (await browser.newContext()).newPage();
  const session: Session = {
    browser,
    page: new PageUnderTest(page),
    config: { answers: {}, held: [], hidden: false },
    loads: 0,
    close: () => browser.close(),
  };
  await page.route(`${ORIGIN}/**`, async (route) => {
    const path = new URL(route.request().url()).pathname;
    if (path === "/__fake-native") {
      await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(session.config) });
      return;
    }
    const file = normalize(join(DIST, path === "/" ? "index.html" : path));
    const found = file.startsWith(DIST) ? await readFile(file).catch(() => null) : null;
    const body = found ?? (await readFile(join(DIST, "index.html")));
    await route.fulfill({ status: 200, contentType: CONTENT_TYPES[found ? extname(file) : ".html"], body });
  });
  await page.addInitScript(installFakeNative);
  return session;
}

export async function openPage(session: Session, options: PageOptions = {}): Promise<PageUnderTest> {
  const app = session.page;
  session.config = {
    answers: options.answers ?? defaultAnswers(),
    held: options.held ?? [],
    hidden: options.hidden ?? false,
  };
  app.errors = [];
  app.consoleLines = [];
  app.dialogs = [];
  await app.page.setViewportSize(options.viewport ?? POPUP_SIZE);
  await app.page.emulateMedia({ colorScheme: options.colorScheme ?? "light" });
  // A query of its own makes every load a fresh document, even where only the fragment differs.
  session.loads += 1;
  await app.page.goto(`${ORIGIN}/?load=${session.loads}${options.hash ?? "#/popup"}`);
  return app;
}

/** A file name that would run script, become markup or be read as a text key if handled carelessly. */
export const HOSTILE_NAME = 'a");alert(1);//<img src=x onerror=alert(2)>{{count}}$t(app.name).pdf';
