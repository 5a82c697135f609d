// Uses of the wire that must not compile. The page's build runs tsc over this file, and tsc fails
// on every @ts-expect-error below that finds no error on its line. Nothing here runs.
import { invoke, listen } from "../../src/shell";

export function wrongUsesOfTheWire() {
  // @ts-expect-error: a command name that the native side does not know
  invoke("get_rule_cmd");
  // @ts-expect-error: a command called without its arguments
  invoke("get_logs_cmd");
  // @ts-expect-error: an argument of the wrong type
  invoke("get_logs_cmd", { limit: "50" });
  // @ts-expect-error: an argument key in the wrong case
  invoke("load_tarnuignore_cmd", { folder_path: "/d" });
  // @ts-expect-error: an argument for a command that takes none
  invoke("get_rules_cmd", { limit: 5 });
  // @ts-expect-error: a folder mode that does not exist
  invoke("add_folder_cmd", { path: "/d", mode: "auto" });
  // @ts-expect-error: an answer used as what it is not
  invoke("get_rules_cmd").then((rules) => rules.toFixed());
  // @ts-expect-error: an answer that may be null, used without a check
  invoke("take_add_folder_request_cmd").then((path) => path.length);
  // @ts-expect-error: an event name that the native side does not send
  listen("file-organised", () => {});
  // @ts-expect-error: a payload read for a key it does not have
  listen("file-detected", (event) => event.payload.path);
}
