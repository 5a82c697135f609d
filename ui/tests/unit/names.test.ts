import { describe, expect, it } from "vitest";
import { shownName } from "../../src/names";

describe("shownName", () => {
  it.each([
    ["a.pdf", "a.pdf"],
    ["", ""],
    [null, ""],
    [undefined, ""],
    // The name that would read "invoiceexe.png".
    ["invoice\u202Egnp.exe", "invoice⟨U+202E⟩gnp.exe"],
    // Every control of the bidirectional algorithm, each as its own mark.
    [
      "\u061C\u200E\u200F\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069",
      "⟨U+061C⟩⟨U+200E⟩⟨U+200F⟩⟨U+202A⟩⟨U+202B⟩⟨U+202C⟩⟨U+202D⟩⟨U+202E⟩⟨U+2066⟩⟨U+2067⟩⟨U+2068⟩⟨U+2069⟩",
    ],
    // The characters on either side of the ranges, and right-to-left letters, stay as they are.
    ["\u061B\u200D\u2029\u202F\u2065\u206A", "\u061B\u200D\u2029\u202F\u2065\u206A"],
    ["שלום.pdf", "שלום.pdf"],
    ["/home/me/\u202Bx/y\u202C.txt", "/home/me/⟨U+202B⟩x/y⟨U+202C⟩.txt"],
    // A name that already holds a mark's text is left alone: only real controls become marks.
    ["a⟨U+202E⟩b", "a⟨U+202E⟩b"],
  ])("%j shows as %j", (name, shown) => {
    expect(shownName(name)).toBe(shown);
  });
});
