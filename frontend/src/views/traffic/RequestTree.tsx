import { useVirtualizer } from "@tanstack/react-virtual";
import { useMemo, useRef } from "react";
import type { CaptureRecord } from "../../api/types";
import { ClientIcon, MethodBadge, SiteIcon, StatusCode } from "../../components/Badges";
import { Icon } from "../../components/Icon";
import { useT } from "../../i18n/useT";
import { formatDuration, formatSize } from "../../lib/format";
import { flattenTree, type TreeRow } from "../../lib/tree";
import { toggleGroup } from "../../store/app";
import { records, useRecordsVersion } from "../../store/records";
import { useUI } from "../../store/ui";
import { OVERSCAN, ROW_HEIGHT } from "./RequestList";
import { stickyStart, useStickyScroll } from "./useStickyScroll";

const SECTION_TEXT: Record<string, string> = {
  favorites: "requestTree.favorites",
  pinned: "requestTree.pinned",
  saved: "requestTree.saved",
  websites: "requestTree.websites",
  apps: "requestTree.apps",
  domains: "requestTree.domains",
};

export function RequestTree({
  onMenu,
  onGroupMenu,
}: {
  onMenu: (e: React.MouseEvent, r: CaptureRecord) => void;
  onGroupMenu: (e: React.MouseEvent, row: TreeRow) => void;
}) {
  const t = useT();
  const version = useRecordsVersion();
  const collapsed = useUI((s) => s.collapsed);
  const saved = useUI((s) => s.saved);
  const selectedId = useUI((s) => s.selectedId);
  const flat = useMemo(() => flattenTree(records.tree, saved, collapsed), [version, saved, collapsed]); // eslint-disable-line react-hooks/exhaustive-deps
  const ref = useRef<HTMLDivElement>(null);
  const v = useVirtualizer({ count: flat.length, getScrollElement: () => ref.current, estimateSize: () => ROW_HEIGHT, overscan: OVERSCAN, ...stickyStart(flat.length, ROW_HEIGHT) });
  useStickyScroll(ref, flat.length, v);
  return (
    <div className="scroller" ref={ref} data-testid="request-tree" role="tree">
      {flat.length === 0 ? (
        <div className="empty">{t("requestList.empty")}</div>
      ) : (
        <div className="rows" style={{ height: v.getTotalSize() }}>
          {v.getVirtualItems().map((it) => {
            const row = flat.row(it.index);
            return (
              <TreeRowView
                key={row.key}
                row={row}
                top={it.start}
                selectedId={selectedId}
                label={row.kind === "section" || row.kind === "sub" ? t(SECTION_TEXT[row.label]) : row.label}
                onMenu={onMenu}
                onGroupMenu={onGroupMenu}
              />
            );
          })}
        </div>
      )}
    </div>
  );
}

function TreeRowView({
  row,
  top,
  selectedId,
  label,
  onMenu,
  onGroupMenu,
}: {
  row: TreeRow;
  top: number;
  selectedId: string | null;
  label: string;
  onMenu: (e: React.MouseEvent, r: CaptureRecord) => void;
  onGroupMenu: (e: React.MouseEvent, row: TreeRow) => void;
}) {
  const style = { transform: `translateY(${top}px)`, paddingLeft: 6 + row.depth * 14 };
  if (row.kind === "request" || row.kind === "saved") {
    const r = row.kind === "saved" ? row.saved!.record : records.records[row.index!];
    const id = row.kind === "saved" ? row.saved!.capture_id : r?.id;
    const tunnel = r?.is_tunnel || r?.method === "CONNECT";
    return (
      <div
        className={`row${id && id === selectedId ? " selected" : ""}`}
        style={style}
        role="treeitem"
        data-kind={row.kind}
        data-id={id}
        onClick={() => id && useUI.getState().set({ selectedId: id })}
        onContextMenu={(e) => {
          if (!r) return;
          useUI.getState().set({ selectedId: r.id });
          onMenu(e, r);
        }}
      >
        <span className="twisty" />
        {row.kind === "saved" && <Icon name="bookmark" />}
        <span className="label">{label || "/"}</span>
        {tunnel ? (
          <>
            <Icon name="lock" className="icon lock" />
            <span className="method m-CONNECT">CONNECT</span>
          </>
        ) : (
          <MethodBadge method={r?.method ?? ""} />
        )}
        <StatusCode code={r?.status_code ?? 0} />
        <span className="cell-size">{formatSize(r?.response_size ?? 0)}</span>
        <span className="cell-time">{formatDuration(r?.duration ?? 0)}</span>
      </div>
    );
  }
  const icon =
    row.kind === "client" ? (
      <ClientIcon info={row.client!.info} />
    ) : row.kind === "host" ? (
      <SiteIcon host={row.label} lockOnly={row.hostNode!.allTunnels} />
    ) : row.kind === "path" ? (
      <Icon name="list" />
    ) : row.kind === "sub" ? (
      <Icon name={row.label === "pinned" ? "pin" : "bookmark"} />
    ) : null;
  return (
    <div
      className={`row ${row.kind}`}
      style={style}
      role="treeitem"
      aria-expanded={row.expanded}
      data-kind={row.kind}
      data-key={row.key}
      onClick={() => toggleGroup(row.key)}
      onContextMenu={(e) => {
        if (row.kind === "client" || row.kind === "host") onGroupMenu(e, row);
        else e.preventDefault();
      }}
    >
      <Icon name={row.expanded ? "chevron-down" : "chevron-right"} className="twisty" />
      {icon}
      <span className="label">{label}</span>
      <span className="badge-count">{row.count}</span>
    </div>
  );
}
