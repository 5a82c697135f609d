import { beforeAll, describe, expect, it } from "vitest";
import { mapCommandError } from "../../src/errors";
import { i18n, LANGUAGES, resources, startTranslations } from "../../src/i18n";
import { en } from "../../src/i18n/tables/en";
import { pl } from "../../src/i18n/tables/pl";

type Tree = { [key: string]: string | Tree };

function leaves(tree: Tree, prefix = ""): [string, string][] {
  return Object.entries(tree).flatMap(([key, value]) =>
    typeof value === "string" ? [[`${prefix}${key}`, value] as [string, string]] : leaves(value, `${prefix}${key}.`),
  );
}

const placeholders = (text: string) => [...text.matchAll(/\{\{[^}]*\}\}/g)].map((match) => match[0]).sort();

const HOSTILE_NAME = 'a");alert(1);//<img src=x onerror=alert(2)>{{count}}$t(app.name).pdf';

beforeAll(() => startTranslations("en"));

describe("the eleven tables", () => {
  const english = new Map(leaves(en));

  it("are all listed, in the picker's order", () => {
    expect(Object.keys(resources)).toEqual(LANGUAGES.map((language) => language.code));
    expect(english.size).toBe(229);
  });

  it.each(Object.entries(resources).filter(([code]) => code !== "en"))(
    "%s has the English keys with the same placeholders",
    (code, { translation }) => {
      const { __translator_info__: credit, ...table } = translation as Tree;
      expect(credit === undefined).toBe(code !== "vi");
      const texts = new Map(leaves(table as Tree));
      expect([...texts.keys()]).toEqual([...english.keys()]);
      for (const [key, text] of texts) {
        expect(text.trim(), key).not.toBe("");
        expect(placeholders(text), key).toEqual(placeholders(english.get(key)!));
        for (const kept of ["Tarnu", ".tarnuignore", "{file}", "{stem}", "{extension}", "*.tmp"]) {
          if (english.get(key)!.includes(kept)) expect(text, key).toContain(kept);
        }
      }
      expect(texts.get("beta.explorer")).toContain("Add to Tarnu");
    },
  );
});

describe("language choice", () => {
  it.each([
    ["de-AT", "Diese Woche"],
    ["zh-cn", "本周"],
    ["zh", "This Week"],
    ["pt", "This Week"],
    ["pl", "Ten tydzień"],
  ])("%s shows %s", async (code, text) => {
    await startTranslations(code);
    expect(i18n.t("popup.weeklyStats")).toBe(text);
    await startTranslations("en");
  });
});

describe("placeholders", () => {
  it("insert values as they are, never reading them as keys or placeholders", () => {
    expect(i18n.t("popup.organized", { file: HOSTILE_NAME })).toBe(`Organized: ${HOSTILE_NAME}`);
    expect(i18n.t("popup.openFolder", { folder: "/home/{{folder}}/$t(popup.undo)" })).toBe(
      "Click to open → /home/{{folder}}/$t(popup.undo)",
    );
  });

  it("keep the wording for a count of one", () => {
    expect(i18n.t("popup.pendingFiles", { count: 1 })).toBe("1 files waiting");
  });
});

describe("mapCommandError", () => {
  it.each([
    ["Invalid parameter name: validation.pattern", en.beta.validation.pattern],
    ["validation.destination", en.beta.validation.destination],
    ["preview.expired", en.beta.errors["preview.expired"]],
    ["history.unverified", en.beta.errors["history.unverified"]],
    ["Path is empty", "Path is empty"],
    ["Failed to open archive /home/me/validation.zip: No such file", "Failed to open archive /home/me/validation.zip: No such file"],
    ["validation.unknown", "validation.unknown"],
    ["Invalid parameter name: validation.pattern (extra)", "Invalid parameter name: validation.pattern (extra)"],
    ["preview.expired.", "preview.expired."],
    [`Cannot read ${HOSTILE_NAME}`, `Cannot read ${HOSTILE_NAME}`],
    ["beta.results", "beta.results"],
    ["Too many open previews. Close an older preview.", "Too many open previews. Close an older preview."],
    ["a: b. c", "a: b. c"],
  ])("%s gives %s", (error, text) => {
    expect(mapCommandError(error)).toBe(text);
  });

  it("follows the current language, also for codes holding a dot", async () => {
    await startTranslations("pl");
    expect(mapCommandError("preview.locked")).toBe(pl.beta.errors["preview.locked"]);
    expect(mapCommandError("Invalid parameter name: validation.name")).toBe(pl.beta.validation.name);
    await startTranslations("en");
  });

  it("never shows an Error's prefix", () => {
    expect(mapCommandError(new Error("boom"))).toBe("boom");
  });
});
