// Turns a command's error text into the message a view shows.
import { i18n } from "./i18n";
import { en } from "./i18n/tables/en";
import { errorText } from "./shell";

// Adding and updating a rule wrap the validation code in this text; everything else comes bare.
const WRAPPED_CODE_PREFIX = "Invalid parameter name: ";

/** Each known message code with its text key and its English text. */
const CODES = new Map<string, { key: string; english: string }>([
  ...Object.entries(en.beta.validation).map(([word, english]) => [
    `validation.${word}`,
    { key: `beta.validation.${word}`, english },
  ] as const),
  ...Object.entries(en.beta.errors).map(([code, english]) => [code, { key: `beta.errors.${code}`, english }] as const),
]);

/**
 * The text to show for a command's error: the translation of a known message code, bare or
 * wrapped; any other text exactly as it came, since it names paths and system errors that must not
 * be read as keys or placeholders.
 */
export function mapCommandError(error: unknown): string {
  const text = errorText(error);
  const code = text.startsWith(WRAPPED_CODE_PREFIX) ? text.slice(WRAPPED_CODE_PREFIX.length) : text;
  const known = CODES.get(code);
  if (!known) return text;
  return i18n.isInitialized ? i18n.t(known.key) : known.english;
}

/** Waits for every load; the text to show for the first that failed, or "" when all answered. */
export async function firstFailure(loads: Promise<unknown>[]): Promise<string> {
  const failed = (await Promise.allSettled(loads)).find((outcome) => outcome.status === "rejected");
  return failed ? mapCommandError(failed.reason) : "";
}
