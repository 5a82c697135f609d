// A drop-down list that takes the user's pick on the first event that carries it. A pick raises
// "input" and then "change"; the page may draw between the two (the answer of another save, say),
// and drawing sets the list back to the value it is given, so a pick read only on "change" could
// read the old value and be lost. Taken on "input", the pick is what the next drawing shows.
import { useRef, type SelectHTMLAttributes } from "react";

type SelectProps = {
  value: string | number;
  onPick: (value: string) => void;
} & Omit<SelectHTMLAttributes<HTMLSelectElement>, "value" | "onChange" | "onInput">;

export function Select({ onPick, ...select }: SelectProps) {
  // The pick that "input" took, which its "change" must not take again.
  const taken = useRef<string | null>(null);
  return (
    <select
      {...select}
      onInput={(event) => {
        taken.current = event.currentTarget.value;
        onPick(event.currentTarget.value);
      }}
      onChange={(event) => {
        if (event.currentTarget.value !== taken.current) onPick(event.currentTarget.value);
        taken.current = null;
      }}
    />
  );
}
