// A stand-in for the native side behind the page's message handler, recording every command.
import type { CommandArgs } from "../../src/shell";

export type Answer = (args: CommandArgs) => unknown;

export interface Call {
  cmd: string;
  args: CommandArgs;
}

/**
 * Answers each command from `answers` (event subscriptions are answered unless the test says
 * otherwise); a thrown value becomes the command's error.
 */
export function fakeNative(answers: Record<string, Answer>) {
  const calls: Call[] = [];
  let nextListener = 0;
  answers = {
    "plugin:event|listen": () => ++nextListener,
    "plugin:event|unlisten": () => null,
    ...answers,
  };
  window.webkit = {
    messageHandlers: {
      tarnu: {
        async postMessage({ cmd, args }) {
          calls.push({ cmd, args: structuredClone(args) });
          const answer = answers[cmd];
          if (!answer) return { ok: false, error: `no answer for ${cmd}` };
          try {
            return { ok: true, value: await answer(args) };
          } catch (error) {
            return { ok: false, error };
          }
        },
      },
    },
  };
  return { calls, commands: () => calls.map((call) => call.cmd) };
}

/** A reply that the test releases by hand, to hold a command in flight. */
export function heldReply<T = null>() {
  let release!: (value: T) => void;
  const reply = new Promise<T>((resolve) => (release = resolve));
  return { reply, release };
}

/** Lets every pending reply and the steps after it run. */
export async function settle() {
  await new Promise((resolve) => setTimeout(resolve, 0));
}
