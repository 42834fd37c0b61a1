import { useCallback, useEffect, useRef, useState } from "react";
import type { CaptureRecord } from "../../api/types";
import { ContextMenu, type MenuItem } from "../../components/ContextMenu";
import { Icon } from "../../components/Icon";
import { useT } from "../../i18n/useT";
import { METHOD_CHIPS, STATUS_CHIPS } from "../../lib/filter";
import type { TreeRow } from "../../lib/tree";
import { setFilter } from "../../store/app";
import { useUI } from "../../store/ui";
import { groupMenu, requestMenu } from "./menus";
import { RequestList } from "./RequestList";
import { RequestTree } from "./RequestTree";

export function TrafficPanel() {
  const t = useT();
  const mode = useUI((s) => s.listMode);
  const [menu, setMenu] = useState<{ x: number; y: number; items: MenuItem[] } | null>(null);
  const closeMenu = useCallback(() => setMenu(null), []);
  const panel = useRef<HTMLDivElement>(null);

  const onMenu = useCallback(
    (e: React.MouseEvent, r: CaptureRecord) => {
      e.preventDefault();
      useUI.getState().set({ selectedId: r.id });
      setMenu({ x: e.clientX, y: e.clientY, items: requestMenu(r, t) });
    },
    [t],
  );
  const onGroupMenu = useCallback(
    (e: React.MouseEvent, row: TreeRow) => {
      e.preventDefault();
      setMenu({ x: e.clientX, y: e.clientY, items: groupMenu(row, t) });
    },
    [t],
  );

  return (
    <div
      className="left-inner"
      ref={panel}
      tabIndex={-1}
      style={{ display: "flex", flexDirection: "column", height: "100%", outline: "none" }}
      onKeyDown={(e) => {
        if ((e.metaKey || e.ctrlKey) && e.key.toLowerCase() === "f") {
          e.preventDefault();
          useUI.getState().set({ searchFocus: useUI.getState().searchFocus + 1 });
        }
      }}
    >
      <FilterBar />
      {mode === "tree" ? <RequestTree onMenu={onMenu} onGroupMenu={onGroupMenu} /> : <RequestList onMenu={onMenu} />}
      {menu && <ContextMenu x={menu.x} y={menu.y} items={menu.items} onClose={closeMenu} />}
    </div>
  );
}

function FilterBar() {
  const t = useT();
  const filter = useUI((s) => s.filter);
  const mode = useUI((s) => s.listMode);
  const focus = useUI((s) => s.searchFocus);
  const set = useUI((s) => s.set);
  const input = useRef<HTMLInputElement>(null);
  const [text, setText] = useState(filter.search);
  useEffect(() => setText(filter.search), [filter.search]);
  useEffect(() => {
    if (focus) input.current?.focus();
  }, [focus]);
  // Typing applies after a short pause so a search through bodies runs once per word, not per key.
  useEffect(() => {
    if (text === filter.search) return;
    const id = setTimeout(() => setFilter({ search: text }), 120);
    return () => clearTimeout(id);
  }, [text]); // eslint-disable-line react-hooks/exhaustive-deps
  return (
    <div className="filterbar">
      <div className="searchrow">
        <input
          ref={input}
          type="search"
          data-testid="search"
          placeholder={t("filter.search")}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && setFilter({ search: text })}
        />
        <div className="seg">
          <button className={mode === "tree" ? "on" : ""} onClick={() => set({ listMode: "tree" })} data-testid="mode-tree">
            <Icon name="tree" />
            {t("filter.tree")}
          </button>
          <button className={mode === "list" ? "on" : ""} onClick={() => set({ listMode: "list" })} data-testid="mode-list">
            <Icon name="list" />
            {t("filter.list")}
          </button>
        </div>
      </div>
      <div className="chips">
        {METHOD_CHIPS.map((m) => (
          <button key={m} className={`chip${filter.method === m ? " on" : ""}`} data-testid={`chip-${m}`} onClick={() => setFilter({ method: m })}>
            {m}
          </button>
        ))}
        <span className="chip-gap" />
        {STATUS_CHIPS.map((s) => (
          <button key={s} className={`chip${filter.status === s ? " on" : ""}`} data-testid={`chip-${s}`} onClick={() => setFilter({ status: s })}>
            {s}
          </button>
        ))}
      </div>
    </div>
  );
}
