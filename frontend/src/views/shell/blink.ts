import { useEffect, useSyncExternalStore, type RefObject } from "react";

// The record dot blinks by a timer that sets an attribute, not by a CSS
// animation: WebKitGTK without compositing runs a display-rate timer in the UI
// and web processes for as long as any CSS animation runs, even one that
// changes twice in three seconds. A timer wakes only for the two changes.
export const BLINK_LIT_MS = 2000;
export const BLINK_DIM_MS = 1000;

const REDUCED = "(prefers-reduced-motion: reduce)";

function subscribeReduced(changed: () => void) {
  const q = window.matchMedia(REDUCED);
  q.addEventListener("change", changed);
  return () => q.removeEventListener("change", changed);
}

export function useReducedMotion(): boolean {
  return useSyncExternalStore(subscribeReduced, () => window.matchMedia(REDUCED).matches, () => false);
}

// While on, the element gets "data-dim" for BLINK_DIM_MS after every BLINK_LIT_MS.
export function useBlink(ref: RefObject<HTMLElement | null>, on: boolean) {
  useEffect(() => {
    const el = ref.current;
    if (!on || !el) return;
    let timer: ReturnType<typeof setTimeout>;
    const lit = () => {
      el.removeAttribute("data-dim");
      timer = setTimeout(dim, BLINK_LIT_MS);
    };
    const dim = () => {
      el.setAttribute("data-dim", "");
      timer = setTimeout(lit, BLINK_DIM_MS);
    };
    timer = setTimeout(dim, BLINK_LIT_MS);
    return () => {
      clearTimeout(timer);
      el.removeAttribute("data-dim");
    };
  }, [ref, on]);
}
