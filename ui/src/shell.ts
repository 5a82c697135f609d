// The page's only road to the native side: commands, events, the notification-action listener,
// the updater, the process restart and the window drag regions all go through this module. The
// names it carries, with their arguments, answers and payloads, are listed in commands.ts.
//
// Wire contract with the native shell:
// - A command is `window.webkit.messageHandlers.tarnu.postMessage({cmd, args})`, whose promise
//   resolves with `{ok: true, value}` or `{ok: false, error}`. Shell plugin commands use their full
//   names, "plugin:NAME|COMMAND".
// - Events arrive as `window.__tarnuEvent(name, payload)` with the payload as a structured value,
//   for the events the page announced with "plugin:event|listen".
import {
  NOTIFICATION_ACTION,
  type AnswerOf,
  type ArgsOf,
  type CommandName,
  type EventName,
  type Events,
} from "./commands";

type Reply = { ok: true; value?: unknown } | { ok: false; error?: unknown };

/** An argument record as it crosses the bridge. */
export type CommandArgs = Record<string, unknown>;

interface MessageHandler {
  postMessage(message: { cmd: CommandName; args: CommandArgs }): Promise<Reply>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { tarnu?: MessageHandler } };
    __tarnuEvent?: (name: string, payload: unknown) => void;
  }
}

/** The argument record of a call; a command whose keys may all be left out may go without it. */
type ArgsParameter<C extends CommandName> =
  Record<never, never> extends ArgsOf<C> ? [args?: ArgsOf<C>] : [args: ArgsOf<C>];

/** Turns any rejection value into the plain text a view may show. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  // An Error's own string form starts with "Error: ", which must never reach a view.
  if (error instanceof Error) return error.message;
  if (error === undefined || error === null) return "Unknown error";
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

/**
 * Calls a named command. Resolves with its JSON result (null for a command without one) and
 * rejects with the command's error text itself, a plain string.
 */
export async function invoke<C extends CommandName>(cmd: C, ...[args]: ArgsParameter<C>): Promise<AnswerOf<C>> {
  const bridge = window.webkit?.messageHandlers?.tarnu;
  if (!bridge) throw "The native side is not reachable from this page";
  let reply: Reply;
  try {
    reply = await bridge.postMessage({ cmd, args: args ?? {} });
  } catch (error) {
    throw errorText(error);
  }
  // The answer is taken to have the shape that commands.ts gives it: the native side is trusted here.
  if (reply?.ok === true) return (reply.value ?? null) as AnswerOf<C>;
  if (reply?.ok === false) throw errorText(reply.error);
  throw `Unexpected reply to ${cmd}`;
}

export interface ShellEvent<T> {
  event: string;
  payload: T;
}

/** Everything that arrives through `window.__tarnuEvent`: the native events and the notification clicks. */
type Delivered = Events & { [NOTIFICATION_ACTION]: NotificationAction };

type EventHandler = (event: ShellEvent<never>) => void;

const eventHandlers = new Map<string, Set<EventHandler>>();

window.__tarnuEvent = (name, payload) => {
  // A copy, so that a handler that unsubscribes while the event is delivered skips nobody.
  for (const handler of [...(eventHandlers.get(name) ?? [])]) {
    try {
      handler({ event: name, payload: payload as never });
    } catch (error) {
      console.error(`Handler of event ${name} failed:`, error);
    }
  }
};

function subscribe<E extends keyof Delivered>(
  name: E,
  handler: (event: ShellEvent<Delivered[E]>) => void,
): () => void {
  const handlers = eventHandlers.get(name) ?? new Set<EventHandler>();
  eventHandlers.set(name, handlers);
  const entry = handler as EventHandler;
  handlers.add(entry);
  return () => {
    handlers.delete(entry);
  };
}

/**
 * Subscribes to a native event; resolves with the operation that ends the subscription. The native
 * side sends a window only the events its page listens to, so the subscription is announced there
 * too; the local handler is in place first, so nothing sent right after the announcement is missed.
 */
export async function listen<E extends EventName>(
  name: E,
  handler: (event: ShellEvent<Events[E]>) => void,
): Promise<() => void> {
  const unsubscribe = subscribe(name, handler);
  let eventId: number;
  try {
    eventId = await invoke("plugin:event|listen", { event: name });
  } catch (error) {
    unsubscribe();
    throw error;
  }
  return () => {
    unsubscribe();
    invoke("plugin:event|unlisten", { event: name, eventId }).catch((error) =>
      console.error(`Ending the subscription to ${name} failed:`, error),
    );
  };
}

/** The data of a clicked desktop notification. */
export interface NotificationAction {
  extra?: Record<string, unknown> | null;
  [key: string]: unknown;
}

export interface NotificationListener {
  unregister(): Promise<void>;
}

/**
 * Listens for clicks on the program's desktop notifications. The notification service tries its
 * plugin's two registration names in turn; the desktop shell refuses both, so on this platform the
 * promise rejects with the shell's refusal text and clicks reach the page only through the pending
 * folder that the root fetches on focus.
 */
export async function onNotificationAction(
  handler: (notification: NotificationAction) => void,
): Promise<NotificationListener> {
  const args = { event: NOTIFICATION_ACTION } as const;
  try {
    await invoke("plugin:notification|register_listener", args);
  } catch {
    await invoke("plugin:notification|registerListener", args);
  }
  const unsubscribe = subscribe(NOTIFICATION_ACTION, (event) => handler(event.payload));
  return {
    async unregister() {
      unsubscribe();
      await invoke("plugin:notification|remove_listener", args);
    },
  };
}

/** An update that the updater's check found. */
export interface Update {
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
  downloadAndInstall(): Promise<void>;
}

/** Asks the updater for a newer version; resolves with nothing when this one is the latest. */
export async function checkForUpdate(): Promise<Update | null> {
  const found = await invoke("plugin:updater|check");
  if (!found) return null;
  return {
    version: found.version,
    currentVersion: found.currentVersion,
    date: found.date ?? null,
    body: found.body ?? null,
    async downloadAndInstall() {
      await invoke("plugin:updater|download_and_install", { rid: found.rid });
    },
  };
}

export async function restartProgram(): Promise<void> {
  await invoke("plugin:process|restart");
}

export const DRAG_REGION_ATTRIBUTE = "data-drag-region";

/**
 * Lets a window without decorations be moved by pressing on an element marked with the drag-region
 * attribute; a double press toggles maximizing. Presses on controls inside the region stay theirs.
 */
export function installDragRegions(): void {
  const inRegion = (event: MouseEvent) => {
    const target = event.target instanceof Element ? event.target : null;
    if (!target || target.closest("button, input, select, textarea, a, [role=button]")) return false;
    return target.closest(`[${DRAG_REGION_ATTRIBUTE}]`) !== null;
  };
  document.addEventListener("mousedown", (event) => {
    if (event.button !== 0 || !inRegion(event)) return;
    const command = event.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
    invoke(command).catch((error) => console.error(`${command} failed:`, error));
  });
}
