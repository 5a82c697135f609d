// The second step of an operation that changes files or the log: a box inside the tab, outlined
// in the primary colour, that says what will happen and holds the confirm and cancel buttons.
import type { ReactNode } from "react";

export function ConfirmBox({ label, help, children }: { label: string; help: string; children: ReactNode }) {
  return (
    <div role="region" aria-label={label} className="space-y-3 rounded-md border border-primary p-3">
      <p className="text-sm">{help}</p>
      {children}
    </div>
  );
}
