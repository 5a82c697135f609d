import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { beforeAll, describe, expect, it } from "vitest";
import { OperationResultsList } from "../../src/components/OperationResultsList";
import { startTranslations } from "../../src/i18n";
import type { OperationResult } from "../../src/records";

const draw = (results: OperationResult[]) => renderToStaticMarkup(createElement(OperationResultsList, { results }));

beforeAll(() => startTranslations("en"));

describe("OperationResultsList", () => {
  it("draws nothing for no results", () => {
    expect(draw([])).toBe("");
  });

  it("draws each result with its mapped error, and a name as an isolated text only", () => {
    const html = draw([
      { id: "1", source: "/d/<b>{{count}}</b>.pdf", success: true, error: null },
      { id: "2", source: "/d/b.txt", success: false, error: "" },
      { id: "3", source: "/d/c.txt", success: false, error: "history.conflict" },
      { id: "4", source: "/d/invoice\u202Egnp.exe", success: false, error: "Cannot move /d/invoice\u202Egnp.exe" },
    ]);
    expect(html).toContain('role="status"');
    expect(html).toContain("<strong>Completed</strong>: <bdi>/d/&lt;b&gt;{{count}}&lt;/b&gt;.pdf</bdi>");
    expect(html).toContain("<strong>Failed</strong>: <bdi>/d/b.txt</bdi></li>");
    expect(html).toContain("<bdi>/d/invoice⟨U+202E⟩gnp.exe</bdi>");
    expect(html).toContain("<bdi>Cannot move /d/invoice⟨U+202E⟩gnp.exe</bdi>");
    expect(html).toContain("A file already exists at the original path. Nothing was overwritten.");
  });
});
