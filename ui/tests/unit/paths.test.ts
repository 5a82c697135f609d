import { describe, expect, it } from "vitest";
import { joinPendingPath, parentFolder } from "../../src/paths";

describe("joinPendingPath", () => {
  it.each([
    ["C:\\Users\\me\\Downloads\\", "a.txt", "C:\\Users\\me\\Downloads\\a.txt"],
    ["/home/me/Downloads/", "a.txt", "/home/me/Downloads/a.txt"],
    ["/home/me", "a.txt", "/home/me/a.txt"],
    ["/mnt/share\\odd", "a.txt", "/mnt/share\\odd\\a.txt"],
    ["/", "a.txt", "/a.txt"],
  ])("%s + %s gives %s", (folder, name, path) => {
    expect(joinPendingPath(folder, name)).toBe(path);
  });
});

describe("parentFolder", () => {
  it.each([
    ["/home/me/Images/a.png", "/home/me/Images"],
    ["C:\\Users\\me\\b.txt", "C:\\Users\\me"],
    ["a.txt", "a.txt"],
    ["/a.txt", "/a.txt"],
    ["", null],
    [null, null],
  ])("%s gives %s", (path, folder) => {
    expect(parentFolder(path)).toBe(folder);
  });
});
