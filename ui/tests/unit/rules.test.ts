import { describe, expect, it } from "vitest";
import {
  destinationFolder,
  isByteCount,
  leadingInteger,
  normalizeExtensionList,
  relativeToWatchedFolder,
} from "../../src/views/settings/rules";

describe("normalizeExtensionList", () => {
  it.each([
    [[".JPG", "jpeg", "", " png", "jpg"], ["jpg", "jpeg", "png"]],
    [["..tar.GZ, .Zip,zip"], ["tar.gz", "zip"]],
    [[". jpg"], [" jpg"]],
    [[" , ", "..."], []],
  ])("%j gives %j", (entries, extensions) => {
    expect(normalizeExtensionList(entries)).toEqual(extensions);
  });
});

describe("leadingInteger", () => {
  it.each([
    ["", 0],
    ["12.7", 12],
    ["-3", -3],
    ["+4x", 4],
    ["x4", 0],
  ])("%j gives %i", (text, number) => {
    expect(leadingInteger(text)).toBe(number);
  });
});

describe("isByteCount", () => {
  it.each([
    [null, true],
    [0, true],
    [2 ** 53 - 1, true],
    [2 ** 53, false],
    [1.5, false],
    [-1, false],
    [Number.NaN, false],
  ])("%s: %s", (size, accepted) => {
    expect(isByteCount(size)).toBe(accepted);
  });
});

describe("destinationFolder", () => {
  it.each([
    ["/srv/Sorted/{year}", ["/home/u/Downloads", "/home/u"], "/srv/Sorted/{year}"],
    [" Images/2024 ", ["/home/u/Downloads"], "/home/u/Downloads/Images/2024"],
    [".", ["/home/u/Downloads/"], "/home/u/Downloads/."],
    // Relative to one of several folders, or to none: no folder to start in.
    ["Images", ["/home/u/Downloads", "/home/u"], undefined],
    ["Images", [], undefined],
    ["  ", ["/home/u/Downloads"], undefined],
  ])("%j under %j starts in %j", (destination, folders, start) => {
    expect(destinationFolder(destination, folders)).toBe(start);
  });
});

describe("relativeToWatchedFolder", () => {
  const home = ["/home/u/Downloads", "/home/u"];
  it.each([
    ["/home/u/Downloads/Images/2024", home, "Images/2024"],
    ["/home/u/Downloads", home, "."],
    ["/home/u/Downloads//Images/", home, "Images"],
    ["/home/u/Music", home, "Music"],
    ["/home/user", home, "/home/user"],
    ["/srv/x", home, "/srv/x"],
    ["/home/u/Downloads/Images", ["/home/u"], "Downloads/Images"],
    ["/home/U/Downloads", ["/home/u"], "/home/U/Downloads"],
    ["c:\\users\\a\\Pictures", ["C:\\Users\\A"], "Pictures"],
    ["/picked", [], "/picked"],
    ["", home, ""],
    ["relative/dir", ["relative"], "dir"],
  ])("%s within %j gives %s", (picked, folders, destination) => {
    expect(relativeToWatchedFolder(picked, folders)).toBe(destination);
  });
});
