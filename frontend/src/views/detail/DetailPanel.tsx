import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import type { CaptureRecord } from "../../api/types";
import { useT } from "../../i18n/useT";
import { api } from "../../store/app";
import { records } from "../../store/records";
import { ui, useUI, type DetailTab } from "../../store/ui";
import { ComposeTab } from "./ComposeTab";
import { prefetchBodies } from "./useFormatted";
import { CookiesTab, HeadersTab, RequestTab, ResponseTab, TimingTab } from "./tabs";

const TABS: Array<[DetailTab, string]> = [
  ["request", "detail.tabRequest"],
  ["response", "detail.tabResponse"],
  ["headers", "detail.tabHeaders"],
  ["cookies", "detail.tabCookies"],
  ["timing", "detail.tabTiming"],
  ["compose", "detail.tabCompose"],
];

function TabBody({ tab, r }: { tab: DetailTab; r: CaptureRecord }) {
  switch (tab) {
    case "request":
      return <RequestTab r={r} />;
    case "response":
      return <ResponseTab r={r} />;
    case "headers":
      return <HeadersTab r={r} />;
    case "cookies":
      return <CookiesTab r={r} />;
    case "timing":
      return <TimingTab r={r} />;
    case "compose":
      return <ComposeTab r={r} />;
  }
}

function TabBar({ value, onChange, testId, extra }: { value: DetailTab; onChange: (t: DetailTab) => void; testId: string; extra?: React.ReactNode }) {
  const t = useT();
  return (
    <div className="tabs" role="tablist" data-testid={testId}>
      {TABS.map(([k, label]) => (
        <button
          key={k}
          role="tab"
          aria-selected={value === k}
          className={value === k ? "on" : ""}
          draggable
          onDragStart={(e) => {
            e.dataTransfer.setData("application/x-vantrel-tab", k);
            e.dataTransfer.setData("text/plain", k);
            e.dataTransfer.effectAllowed = "copy";
          }}
          onClick={() => onChange(k)}
        >
          {t(label)}
        </button>
      ))}
      {extra}
    </div>
  );
}

// The selected record: the list's copy at once, the full record when it comes.
// A copy that came whole through the socket is the record the API would send
// (the same encoding, and changes arrive as updates): it is not read again,
// which for a body of megabytes saves the server, the worker and this page
// the work while the body is being formatted.
function useSelectedRecord(): { record: CaptureRecord | null; loading: boolean } {
  const id = useUI((s) => s.selectedId);
  // Only a change of this record re-renders the panel, not every live batch.
  const listCopy = useSyncExternalStore(records.subscribe, () => records.get(id) ?? null);
  const [full, setFull] = useState<{ id: string; r: CaptureRecord | null } | null>(null);
  const whole = !!listCopy && !listCopy.partial;
  useEffect(() => {
    if (!id) return;
    let live = true;
    setFull(null);
    // The request tab leads to the request body; any other to the response's.
    const side = ui().detailTab === "request" ? "request" : "response";
    const held = records.get(id);
    if (held && !held.partial) {
      prefetchBodies(held, side);
      return;
    }
    // Its bodies follow through the socket: this runs again once they are in.
    if (held && records.bodiesComing.has(id)) return;
    api
      .capture(id)
      .then((r) => {
        if (!live) return;
        setFull({ id, r });
        if (r) prefetchBodies(r, side);
      })
      .catch(() => live && setFull({ id, r: null }));
    return () => {
      live = false;
    };
  }, [id, whole]);
  const fetched = full && full.id === id ? full : null;
  const record = fetched?.r ?? listCopy;
  return { record, loading: !record && !fetched };
}

export function DetailPanel() {
  const t = useT();
  const selectedId = useUI((s) => s.selectedId);
  const tab = useUI((s) => s.detailTab);
  const set = useUI((s) => s.set);
  const { record, loading } = useSelectedRecord();
  const [split, setSplit] = useState<DetailTab | null>(null);
  const [splitHeight, setSplitHeight] = useState(200);
  const [over, setOver] = useState(false);
  const panel = useRef<HTMLDivElement>(null);

  if (!selectedId) return <div className="detail-empty">{t("detail.selectRequest")}</div>;
  if (!record) return <div className="detail-empty">{loading ? t("detail.loading") : t("detail.noData")}</div>;

  const startResize = (e: React.MouseEvent) => {
    e.preventDefault();
    const startY = e.clientY;
    const startH = splitHeight;
    const max = (panel.current?.clientHeight ?? 600) - 100;
    const move = (ev: MouseEvent) => setSplitHeight(Math.max(80, Math.min(max, startH - (ev.clientY - startY))));
    const up = () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
  };

  return (
    <div className="detail" ref={panel} data-testid="detail">
      <TabBar value={tab} onChange={(k) => set({ detailTab: k })} testId="detail-tabs" />
      <div className="pane">
        <TabBody tab={tab} r={record} />
      </div>
      {split ? (
        <>
          <div className="split-handle" onMouseDown={startResize} data-testid="split-handle" />
          <div className="split" style={{ height: splitHeight }} data-testid="split-pane">
            <TabBar
              value={split}
              onChange={setSplit}
              testId="split-tabs"
              extra={
                <>
                  <span className="spacer" />
                  <button onClick={() => setSplit(null)} data-testid="close-split">{t("detail.closeSplit")}</button>
                </>
              }
            />
            <div className="pane">
              <TabBody tab={split} r={record} />
            </div>
          </div>
        </>
      ) : (
        <div
          className={`dropzone${over ? " over" : ""}`}
          data-testid="split-dropzone"
          onDragOver={(e) => {
            e.preventDefault();
            setOver(true);
          }}
          onDragLeave={() => setOver(false)}
          onDrop={(e) => {
            e.preventDefault();
            setOver(false);
            const k = (e.dataTransfer.getData("application/x-vantrel-tab") || e.dataTransfer.getData("text/plain")) as DetailTab;
            setSplit(TABS.some(([x]) => x === k) ? k : "response");
          }}
        >
          {t("detail.dropSplit")}
        </div>
      )}
    </div>
  );
}
