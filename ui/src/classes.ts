// Class lists that several views share for their fields and buttons.

export const FIELD_CLASS = "mt-1 w-full rounded-md border border-border bg-surface px-3 py-2 text-sm";

export const BUTTON_CLASS =
  "rounded-md border border-border px-3 py-2 text-sm hover:bg-surface-dark disabled:opacity-50 disabled:cursor-not-allowed";

export const PRIMARY_BUTTON_CLASS =
  "rounded-md bg-primary px-3 py-2 text-sm font-semibold text-stone-950 disabled:opacity-50 disabled:cursor-not-allowed";

/** The save button of a settings tab: a filled button with its icon before its text. */
export const SAVE_BUTTON_CLASS =
  "flex items-center gap-2 rounded-md bg-primary px-4 py-2 text-sm font-medium text-white transition-colors hover:bg-primary-hover";
