// An on/off control drawn as a pill with a sliding knob; its label is both its tooltip and the name
// that assistive technology reads. The large one serves the settings, the small one the rules list.

// Off, the pill is the muted text colour, which stands out from the surface in both themes and
// keeps the white knob visible on it.
const OFF_PILL = "bg-text-muted/70";

const SIZES = {
  large: { pill: "h-6 w-11", knob: "size-4", on: "translate-x-6", off: "translate-x-1", offPill: OFF_PILL, focus: "" },
  small: { pill: "h-5 w-9", knob: "size-3", on: "translate-x-5", off: "translate-x-1", offPill: OFF_PILL, focus: "focus-visible:ring-2 focus-visible:ring-primary" },
};

export function Switch({
  checked,
  label,
  onChange,
  size = "large",
  disabled = false,
}: {
  checked: boolean;
  label: string;
  onChange: () => void;
  size?: keyof typeof SIZES;
  disabled?: boolean;
}) {
  const look = SIZES[size];
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      title={label}
      aria-label={label}
      disabled={disabled}
      onClick={onChange}
      className={`relative inline-flex shrink-0 items-center rounded-full transition-colors disabled:cursor-not-allowed disabled:opacity-50 ${look.pill} ${look.focus} ${
        checked ? "bg-primary" : look.offPill
      }`}
    >
      <span
        className={`inline-block rounded-full bg-white shadow transition-transform ${look.knob} ${checked ? look.on : look.off}`}
      />
    </button>
  );
}
