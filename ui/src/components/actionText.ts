// The text of a rule's action as the review queue and the history name it.
import type { TFunction } from "i18next";

const ACTION_KEYS: Record<string, string> = {
  move: "beta.move",
  rename: "beta.rename",
  delete: "beta.delete",
};

/** Names an action in the language of `t`; an action without a text of its own is shown as it is. */
export function actionText(t: TFunction, action: string): string {
  return Object.hasOwn(ACTION_KEYS, action) ? t(ACTION_KEYS[action]) : action;
}
