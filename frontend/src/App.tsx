import { useEffect, useState } from "react";
import { firstPageIn } from "./store/app";
import { useUI } from "./store/ui";
import { DetailPane, loadDetail } from "./views/detail/DetailPane";
import { DevPanel } from "./views/shell/DevPanel";
import { DialogHost } from "./views/shell/DialogHost";
import { HelpOverlay, SettingsOverlay } from "./views/shell/Overlays";
import { loadScreens } from "./views/shell/screens";
import { StatusBar } from "./views/shell/StatusBar";
import { Toolbar } from "./views/shell/Toolbar";
import { TrafficPanel } from "./views/traffic/TrafficPanel";

export const clampLeftWidth = (w: number, windowWidth: number) => Math.max(200, Math.min(w, Math.min(600, windowWidth / 2)));

function Divider() {
  const set = useUI((s) => s.set);
  const [dragging, setDragging] = useState(false);
  return (
    <div
      className={`divider${dragging ? " dragging" : ""}`}
      data-testid="divider"
      onMouseDown={(e) => {
        e.preventDefault();
        setDragging(true);
        const move = (ev: MouseEvent) => set({ leftWidth: clampLeftWidth(ev.clientX, window.innerWidth) });
        const up = () => {
          setDragging(false);
          window.removeEventListener("mousemove", move);
          window.removeEventListener("mouseup", up);
        };
        window.addEventListener("mousemove", move);
        window.addEventListener("mouseup", up);
      }}
    />
  );
}

export function App() {
  const leftWidth = useUI((s) => s.leftWidth);
  // The detail panel and the screens the first one does not need: read when the
  // page is next idle after the first page of records is drawn, so that neither
  // their fetch nor their evaluation lands in the first second. Selecting a
  // record or opening a screen reads them at once.
  useEffect(() => {
    let cancel: (() => void) | null = null;
    const readLater = () => void loadDetail().then(() => loadScreens());
    const later = () => {
      if (cancel) return;
      if (typeof requestIdleCallback !== "undefined") {
        const id = requestIdleCallback(readLater, { timeout: 3000 });
        cancel = () => cancelIdleCallback(id);
      } else {
        const id = window.setTimeout(readLater, 1000);
        cancel = () => clearTimeout(id);
      }
    };
    // An API that never answers must not keep them away.
    const fallback = window.setTimeout(later, 5000);
    let live = true;
    void firstPageIn.then(() => live && later());
    return () => {
      live = false;
      clearTimeout(fallback);
      cancel?.();
      cancel = () => {};
    };
  }, []);
  return (
    <div className="app">
      <Toolbar />
      <div className="main">
        <aside className="left" style={{ width: leftWidth }}>
          <TrafficPanel />
        </aside>
        <Divider />
        <section className="right">
          <DetailPane />
        </section>
      </div>
      <StatusBar />
      <SettingsOverlay />
      <HelpOverlay />
      <DialogHost />
      <DevPanel />
    </div>
  );
}
