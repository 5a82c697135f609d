// Class lists that several views share for their fields and buttons.

export const FIELD_CLASS = "mt-1 w-full rounded-md border border-border bg-surface px-3 py-2 text-sm";

export const BUTTON_CLASS =
  "rounded-md border border-border px-3 py-2 text-sm hover:bg-surface-dark disabled:opacity-50 disabled:cursor-not-allowed";

export const PRIMARY_BUTTON_CLASS =
  "rounded-md bg-primary px-3 py-2 text-sm font-semibold text-stone-950 disabled:opacity-50 disabled:cursor-not-allowed";
