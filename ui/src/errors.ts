// Turns a command's error text into the message a view shows.
import { i18n } from "./i18n";
import { en } from "./i18n/tables/en";
import { errorText } from "./shell";

// Adding and updating a rule wrap the validation code in this text; everything else comes bare.
const WRAPPED_CODE_PREFIX = "Invalid parameter name: ";

const CODE_KEYS = new Map<string, string>([
  ...Object.keys(en.beta.validation).map((word): [string, string] => [`validation.${word}`, `beta.validation.${word}`]),
  ...Object.keys(en.beta.errors).map((code): [string, string] => [code, `beta.errors.${code}`]),
]);

/**
 * The text to show for a command's error: the translation of a known message code, bare or
 * wrapped; any other text exactly as it came, since it names paths and system errors that must not
 * be read as keys or placeholders.
 */
export function mapCommandError(error: unknown): string {
  const text = errorText(error);
  const code = text.startsWith(WRAPPED_CODE_PREFIX) ? text.slice(WRAPPED_CODE_PREFIX.length) : text;
  const key = CODE_KEYS.get(code);
  if (!key) return text;
  // Keys that hold a dot inside one name need the library's walk, so only a started library can read them.
  return i18n.isInitialized ? i18n.t(key) : key;
}
