import { useLayoutEffect, useRef, type RefObject } from "react";
import type { Virtualizer } from "@tanstack/react-virtual";

// Height of the last list viewport measured: a list mounted later (the tree
// and list take turns in one panel) guesses its first range from it.
let lastViewport = 0;

// Where a list with `count` rows starts: at its end, with the rows of the end
// in the first render. Starting at the top and scrolling down in a layout
// effect drew the first rows, then the last: two renders and two layouts.
export function stickyStart(count: number, rowHeight: number) {
  const height = lastViewport || (typeof window === "undefined" ? 0 : window.innerHeight);
  return { initialRect: { width: 0, height }, initialOffset: Math.max(0, count * rowHeight - height) };
}

// At the end of the list new rows stay in view; elsewhere the position holds.
// Whether the view is at the end is decided from the virtualizer's own scroll
// offset and size, only when the offset moved: reading the element's sizes in
// a scroll handler would force a second layout per frame while rows stream in.
// At the end, the render that adds rows already places the range at the new
// end; the effect then moves the element there before it is painted, so the
// scroll event that follows finds the range where it is.
export function useStickyScroll(el: RefObject<HTMLElement | null>, count: number, v: Virtualizer<HTMLDivElement, Element>) {
  const atEnd = useRef(true);
  const seen = useRef<number | null>(null);
  const offset = v.scrollOffset ?? v.options.initialOffset;
  const size = v.scrollRect?.height ?? v.options.initialRect?.height ?? 0;
  if (offset !== seen.current) {
    seen.current = typeof offset === "number" ? offset : 0;
    atEnd.current = seen.current + size >= v.getTotalSize() - 6;
  }
  if (atEnd.current) {
    const end = Math.max(0, v.getTotalSize() - size);
    if (end !== seen.current) v.scrollOffset = seen.current = end;
  }
  useLayoutEffect(() => {
    const node = el.current;
    if (v.scrollRect?.height) lastViewport = v.scrollRect.height;
    if (!node || !atEnd.current) return;
    const end = v.getTotalSize() - (v.scrollRect?.height ?? node.clientHeight);
    if (end > 0) node.scrollTop = end;
  }, [el, count]); // eslint-disable-line react-hooks/exhaustive-deps
}
