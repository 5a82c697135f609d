// The outcome of each file after an apply or an undo.
import { useTranslation } from "react-i18next";
import { mapCommandError } from "../errors";
import { Name } from "./Name";
import type { OperationResult } from "../records";

export function OperationResultsList({ results }: { results: OperationResult[] }) {
  const { t } = useTranslation();
  if (results.length === 0) return null;
  return (
    <div role="status" className="rounded-md border border-border p-3">
      <p className="font-medium">{t("beta.results")}</p>
      <ul className="mt-2 space-y-1">
        {results.map((result) => (
          <li key={result.id} className="text-sm break-all">
            <strong>{t(result.success ? "beta.done" : "beta.failed")}</strong>: <Name text={result.source} />
            {result.error ? (
              <p className="text-red-700 dark:text-red-300">
                <Name text={mapCommandError(result.error)} />
              </p>
            ) : null}
          </li>
        ))}
      </ul>
    </div>
  );
}
