// The detail panel is a chunk of its own: nothing in it shows before a record
// is selected, and its code (tabs, body viewer, highlighting, compose) was a
// sixth of what the page parsed before the first list. It is read once the
// first page of records is in and the page is idle, or at once on a selection;
// until it is in, the panel says "Loading...".
import { useEffect, useSyncExternalStore, type ComponentType } from "react";
import { useT } from "../../i18n/useT";
import { useUI } from "../../store/ui";

let Panel: ComponentType | null = null;
let loading: Promise<void> | null = null;
const listeners = new Set<() => void>();

export function loadDetail(): Promise<void> {
  loading ??= import("./DetailPanel").then(
    (m) => {
      Panel = m.DetailPanel;
      for (const fn of listeners) fn();
    },
    () => {
      loading = null; // asked again at the next selection
    },
  );
  return loading;
}

const subscribe = (fn: () => void) => {
  listeners.add(fn);
  return () => void listeners.delete(fn);
};

export function DetailPane() {
  const t = useT();
  const selectedId = useUI((s) => s.selectedId);
  const selected = selectedId !== null;
  const Loaded = useSyncExternalStore(subscribe, () => Panel);
  // Each new selection asks again while the chunk is not in (a failed read is retried).
  useEffect(() => {
    if (selectedId !== null && !Loaded) void loadDetail();
  }, [selectedId, Loaded]);
  // Once in, the panel stays mounted as before (its split survives a deselection).
  if (Loaded) return <Loaded />;
  return <div className="detail-empty">{t(selected ? "detail.loading" : "detail.selectRequest")}</div>;
}
