// What the rule editor works out itself before a rule goes to the native side: the extension list
// in its stored form, a whole number typed in a field, the size bounds, and a picked destination
// folder written relative to the watched folder that holds it, and the folder a destination names.
import { joinPendingPath } from "../../paths";
import type { RuleInput } from "../../records";

export function newRule(): RuleInput {
  return {
    name: "",
    priority: 0,
    enabled: true,
    extensions: [],
    pattern: null,
    destination: "",
    action: "move",
    folder_id: 0,
    notification_message: null,
    normalize_extensions: false,
    extension_mappings: "jpeg:jpg",
  };
}

/** "._JPG, jpeg,,  png, jpg" entries become jpg, jpeg, png: split, trimmed, undotted, lower case, once each. */
export function normalizeExtensionList(entries: string[]): string[] {
  const pieces = entries
    .flatMap((entry) => entry.split(","))
    .map((piece) => piece.trim().replace(/^\.+/, "").toLowerCase())
    .filter((piece) => piece !== "");
  return [...new Set(pieces)];
}

/** The leading whole number of a text, with an optional sign: "12.7" is 12, "-3" is -3, "" is 0. */
export function leadingInteger(text: string): number {
  const match = /^[+-]?\d+/.exec(text);
  return match ? Number.parseInt(match[0], 10) : 0;
}

/** Whether a size bound that is set can be stored: a whole number of bytes within the exact integers. */
export function isByteCount(size: number | null | undefined): boolean {
  return size === null || size === undefined || (Number.isSafeInteger(size) && size >= 0);
}

function components(path: string): string[] {
  const pieces = path.split(/[/\\]+/).filter((piece) => piece !== "");
  return /^[/\\]/.test(path) ? ["/", ...pieces] : pieces;
}

/** Windows paths compare without regard to case: those with a backslash or a drive letter. */
function caseBlind(path: string): boolean {
  return path.includes("\\") || /^[A-Za-z]:/.test(path);
}

/**
 * The folder a destination names, for the folder chooser to start in: an absolute one as written,
 * a relative one under the one watched folder it can be relative to; nothing when it names none.
 * The chooser itself goes up to the nearest folder that exists.
 */
export function destinationFolder(destination: string, folders: string[]): string | undefined {
  const trimmed = destination.trim();
  if (trimmed === "") return undefined;
  if (trimmed.startsWith("/")) return trimmed;
  return folders.length === 1 ? joinPendingPath(folders[0], trimmed) : undefined;
}

/**
 * The picked folder relative to the longest watched folder that contains it ("." for the folder
 * itself); of two equally long ones the earlier wins. Outside every folder it stays as picked.
 */
export function relativeToWatchedFolder(picked: string, folders: string[]): string {
  const parts = components(picked);
  if (parts.length === 0) return picked;
  let best: { length: number; result: string } | null = null;
  for (const folder of folders) {
    const prefix = components(folder);
    if (prefix.length === 0 || prefix.length > parts.length || prefix.length <= (best?.length ?? 0)) continue;
    const blind = caseBlind(folder) || caseBlind(picked);
    const same = (a: string, b: string) => (blind ? a.toLowerCase() === b.toLowerCase() : a === b);
    if (prefix.every((part, index) => same(part, parts[index]))) {
      const rest = parts.slice(prefix.length);
      best = { length: prefix.length, result: rest.length > 0 ? rest.join("/") : "." };
    }
  }
  return best ? best.result : picked;
}
