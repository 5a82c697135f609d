// Names and paths as the page shows them. File and rule names come from anywhere, the internet
// included, and a bidirectional control inside one reorders what follows it: "invoice\u202Egnp.exe"
// would show as "invoiceexe.png". For a program that decides by extension, a shown name must show
// what it is, so each such control is written out as a visible mark. Only what is shown changes:
// the page always sends the real names back.

/** The embedding, override, isolate and mark controls of the bidirectional algorithm. */
const BIDI_CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

/** The visible mark of one control: "⟨U+202E⟩". */
function markOf(control: string): string {
  const code = control.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0");
  return `\u27E8U+${code}\u27E9`;
}

/** The text with every bidirectional control shown as its mark; nothing else changes. */
export function shownName(text: string | null | undefined): string {
  if (!text) return "";
  return text.replace(BIDI_CONTROLS, markOf);
}
