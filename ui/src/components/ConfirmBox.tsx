// The second step of an operation that changes files or the log: a box inside the tab, outlined
// in the primary colour, that says what will happen and holds the confirm and cancel buttons.
// The button that opened it goes away while it is shown, so the box takes the focus onto its
// first button: a keyboard user goes on from there instead of from the top of the page.
import { useEffect, useRef, type ReactNode } from "react";

export function ConfirmBox({ label, help, children }: { label: string; help: string; children: ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    box.current?.querySelector("button")?.focus();
  }, []);
  return (
    <div ref={box} role="region" aria-label={label} className="space-y-3 rounded-md border border-primary p-3">
      <p className="text-sm">{help}</p>
      {children}
    </div>
  );
}
