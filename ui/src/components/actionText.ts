// The text of a rule's action as the review queue and the history name it.
import { useTranslation } from "react-i18next";

const ACTION_KEYS: Record<string, string> = {
  move: "beta.move",
  rename: "beta.rename",
  delete: "beta.delete",
};

/** Names an action in the page's language; an action without a text of its own is shown as it is. */
export function useActionText(): (action: string) => string {
  const { t } = useTranslation();
  return (action) => (Object.hasOwn(ACTION_KEYS, action) ? t(ACTION_KEYS[action]) : action);
}
