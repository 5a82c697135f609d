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

  it("draws each result with its mapped error, and a name as text only", () => {
    const html = draw([
      { id: "1", source: "/d/<b>{{count}}</b>.pdf", success: true, error: null },
      { id: "2", source: "/d/b.txt", success: false, error: "" },
      { id: "3", source: "/d/c.txt", success: false, error: "history.conflict" },
    ]);
    expect(html).toContain('role="status"');
    expect(html).toContain("<strong>Completed</strong>: /d/&lt;b&gt;{{count}}&lt;/b&gt;.pdf");
    expect(html).toContain("<strong>Failed</strong>: /d/b.txt</li>");
    expect(html).toContain("A file already exists at the original path. Nothing was overwritten.");
  });
});
