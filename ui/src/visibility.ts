// Tells a view when its window is shown again, and whether it was ever shown. The popup window is
// hidden and shown rather than loaded afresh, so what another window changed meanwhile reaches its
// page only by loading again.
import { useEffect, useState } from "react";

/** Showing a window both makes its page visible and focuses it: one reload serves both. */
const COALESCE_MS = 1_000;

/** Calls `shown` each time the page becomes visible or its window gains the focus; returns the unsubscribe. */
export function onShown(shown: () => void): () => void {
  // The view has just loaded what it shows: the focus that comes with a new window needs no reload.
  let last = performance.now();
  // Set once the page was hidden or its window lost the focus: the next showing always
  // reloads, however soon it comes, since another window may have changed things meanwhile.
  let away = false;
  const leave = () => {
    away = true;
  };
  const handle = () => {
    if (document.visibilityState !== "visible") return leave();
    const now = performance.now();
    if (!away && now - last < COALESCE_MS) return;
    away = false;
    last = now;
    shown();
  };
  document.addEventListener("visibilitychange", handle);
  window.addEventListener("focus", handle);
  window.addEventListener("blur", leave);
  return () => {
    document.removeEventListener("visibilitychange", handle);
    window.removeEventListener("focus", handle);
    window.removeEventListener("blur", leave);
  };
}

/**
 * Whether the page has been visible at any time since it loaded. The hidden window runs the
 * popup view for the whole run without ever being shown: what it would draw there costs the
 * program memory for nothing, so a view may leave its drawing until this turns true.
 */
export function useShownOnce(): boolean {
  const [shown, setShown] = useState(() => document.visibilityState === "visible");
  useEffect(() => {
    if (shown) return;
    const handle = () => {
      if (document.visibilityState === "visible") setShown(true);
    };
    document.addEventListener("visibilitychange", handle);
    // The page may have become visible between the first drawing and this effect.
    handle();
    return () => document.removeEventListener("visibilitychange", handle);
  }, [shown]);
  return shown;
}
