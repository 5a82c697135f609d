// Opens the settings window's page on one tab, with the fake native side's usual answers and the
// test's own laid over them.
import { defaultAnswers, openPage, SETTINGS_SIZE, type FakeAnswer, type PageUnderTest, type Session } from "./harness";

export const DOWNLOADS = "/home/me/Downloads";
export const INBOX = "/home/me/Inbox";

export function folder(id: number, path: string, fields: Record<string, unknown> = {}) {
  return { id, path, enabled: true, mode: "silent", only_new: false, ...fields };
}

export async function openTab(
  session: Session,
  tab: string,
  answers: Record<string, FakeAnswer> = {},
  options: { theme?: string; held?: string[] } = {},
): Promise<PageUnderTest> {
  const app = await openPage(session, {
    hash: "#/settings",
    viewport: SETTINGS_SIZE,
    answers: { ...defaultAnswers({ theme: options.theme ?? "light" }), ...answers },
    held: options.held,
  });
  await app.page.getByRole("button", { name: tab, exact: true }).click();
  return app;
}
