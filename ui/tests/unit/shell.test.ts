import { describe, expect, it } from "vitest";
import { listen } from "../../src/shell";
import { fakeNative, settle } from "./fake-native";

describe("listen", () => {
  it("announces the subscription to the native side and ends it there", async () => {
    const native = fakeNative({ "plugin:event|listen": () => 41 });
    const seen: unknown[] = [];
    const unsubscribe = await listen("file-organized", (event) => seen.push(event.payload));
    window.__tarnuEvent?.("file-organized", { file_name: "a.pdf" });
    unsubscribe();
    await settle();
    window.__tarnuEvent?.("file-organized", { file_name: "b.pdf" });
    expect(seen).toEqual([{ file_name: "a.pdf" }]);
    expect(native.calls).toEqual([
      { cmd: "plugin:event|listen", args: { event: "file-organized" } },
      { cmd: "plugin:event|unlisten", args: { event: "file-organized", eventId: 41 } },
    ]);
  });

  it("rejects with the native refusal and keeps no handler behind", async () => {
    fakeNative({
      "plugin:event|listen": () => {
        throw "Command plugin:event|listen not allowed by ACL";
      },
    });
    const seen: unknown[] = [];
    await expect(listen("open-review", () => seen.push(1))).rejects.toBe(
      "Command plugin:event|listen not allowed by ACL",
    );
    window.__tarnuEvent?.("open-review", null);
    expect(seen).toEqual([]);
  });
});
