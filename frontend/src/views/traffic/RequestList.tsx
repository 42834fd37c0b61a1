import { useVirtualizer } from "@tanstack/react-virtual";
import { memo, useRef } from "react";
import type { CaptureRecord } from "../../api/types";
import { MethodBadge, StatusCode } from "../../components/Badges";
import { useT } from "../../i18n/useT";
import { formatDuration, formatSize } from "../../lib/format";
import { records, useRecordsVersion } from "../../store/records";
import { useUI } from "../../store/ui";
import { stickyStart, useStickyScroll } from "./useStickyScroll";

export const ROW_HEIGHT = 28;
export const OVERSCAN = 10;

const ListRow = memo(function ListRow({ r, top, selected, onMenu }: { r: CaptureRecord; top: number; selected: boolean; onMenu: (e: React.MouseEvent, r: CaptureRecord) => void }) {
  const path = r.path.startsWith("/") ? r.path.slice(1) : r.path;
  return (
    <div
      className={`row${selected ? " selected" : ""}`}
      style={{ transform: `translateY(${top}px)`, paddingLeft: 8 }}
      data-id={r.id}
      onClick={() => useUI.getState().set({ selectedId: r.id })}
      onContextMenu={(e) => onMenu(e, r)}
    >
      <span className="c-seq">{r.sequence || "—"}</span>
      <span className="c-method"><MethodBadge method={r.method} /></span>
      <span className="c-status"><StatusCode code={r.status_code} /></span>
      {/* Host and path shrink separately, so a narrow panel still shows the path. */}
      <span className="c-host" title={r.url}>
        <span className="hp-host">{r.host || "—"}</span>
        <span className="hp-path">/{path}</span>
      </span>
      <span className="cell-size">{formatSize(r.response_size)}</span>
      <span className="cell-time">{formatDuration(r.duration)}</span>
    </div>
  );
});

// Rows keep their elements: a row that leaves the range hands its element to
// one that enters (the key is the index modulo the most rows ever drawn, and
// elements stay in that order, which the absolute placement makes invisible).
// Scrolling or a batch at the end then changes a few texts in place instead of
// building rows and their styles anew and removing others.
function bySlot<T extends { index: number }>(items: T[], pool: { current: number }): T[] {
  pool.current = Math.max(pool.current, items.length);
  const slots: T[] = [];
  for (const it of items) slots[it.index % pool.current] = it;
  return slots.filter(Boolean);
}

export function RequestList({ onMenu }: { onMenu: (e: React.MouseEvent, r: CaptureRecord) => void }) {
  const t = useT();
  useRecordsVersion();
  const selectedId = useUI((s) => s.selectedId);
  const ref = useRef<HTMLDivElement>(null);
  const pool = useRef(0);
  const count = records.filtered.length;
  const v = useVirtualizer({ count, getScrollElement: () => ref.current, estimateSize: () => ROW_HEIGHT, overscan: OVERSCAN, ...stickyStart(count, ROW_HEIGHT) });
  useStickyScroll(ref, count, v);
  return (
    <>
      <div className="listhead">
        <span className="c-seq">{t("requestList.colIndex")}</span>
        <span className="c-method">{t("requestList.colMethod")}</span>
        <span className="c-status">{t("requestList.colStatus")}</span>
        <span className="c-host">{t("requestList.colHostPath")}</span>
        <span className="cell-size">{t("requestList.colSize")}</span>
        <span className="cell-time">{t("requestList.colTime")}</span>
      </div>
      <div className="scroller" ref={ref} data-testid="request-list">
        {count === 0 ? (
          <div className="empty">{t("requestList.empty")}</div>
        ) : (
          <div className="rows" style={{ height: v.getTotalSize() }}>
            {bySlot(v.getVirtualItems(), pool).map((it) => {
              const r = records.records[records.filtered[it.index]];
              return <ListRow key={it.index % pool.current} r={r} top={it.start} selected={r.id === selectedId} onMenu={onMenu} />;
            })}
          </div>
        )}
      </div>
    </>
  );
}
