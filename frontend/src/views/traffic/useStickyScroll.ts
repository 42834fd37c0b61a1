import { useLayoutEffect, useRef, type RefObject } from "react";
import type { Virtualizer } from "@tanstack/react-virtual";

// At the end of the list new rows stay in view; elsewhere the position holds.
// Whether the view is at the end is decided from the virtualizer's own scroll
// offset and size, only when the offset moved: reading the element's sizes in
// a scroll handler would force a second layout per frame while rows stream in.
export function useStickyScroll(el: RefObject<HTMLElement | null>, count: number, v: Virtualizer<HTMLDivElement, Element>) {
  const atEnd = useRef(true);
  const seen = useRef(0);
  const offset = v.scrollOffset ?? 0;
  if (offset !== seen.current) {
    seen.current = offset;
    atEnd.current = offset + (v.scrollRect?.height ?? 0) >= v.getTotalSize() - 6;
  }
  useLayoutEffect(() => {
    const node = el.current;
    if (!node || !atEnd.current) return;
    const end = v.getTotalSize() - (v.scrollRect?.height ?? node.clientHeight);
    if (end > 0 && end !== seen.current) node.scrollTop = end;
  }, [el, count]); // eslint-disable-line react-hooks/exhaustive-deps
}
