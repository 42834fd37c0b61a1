// The settings and help screens and the rule dialogs are a chunk of their own:
// the first screen needs none of them. It is read once the list is up, or at
// once when one of them is asked for; until it is in, they show "Loading...".
import { useEffect, useSyncExternalStore } from "react";

let loaded = false;
let loading: Promise<void> | null = null;
const listeners = new Set<() => void>();

export function loadScreens(): Promise<void> {
  loading ??= Promise.all([import("../settings"), import("../help")]).then(
    () => {
      loaded = true;
      for (const fn of listeners) fn();
    },
    () => {
      loading = null; // asked again next time
    },
  );
  return loading;
}

const subscribe = (fn: () => void) => {
  listeners.add(fn);
  return () => void listeners.delete(fn);
};

// Whether the screens are in; asks for them while `wanted`.
export function useScreens(wanted: boolean): boolean {
  const ready = useSyncExternalStore(subscribe, () => loaded);
  useEffect(() => {
    if (wanted && !ready) void loadScreens();
  }, [wanted, ready]);
  return ready;
}
