import { useLayoutEffect, useRef, type RefObject } from "react";

// At the end of the list new rows stay in view; elsewhere the position holds.
export function useStickyScroll(el: RefObject<HTMLElement | null>, count: number) {
  const atEnd = useRef(true);
  useLayoutEffect(() => {
    const node = el.current;
    if (!node) return;
    const onScroll = () => {
      atEnd.current = node.scrollTop + node.clientHeight >= node.scrollHeight - 6;
    };
    node.addEventListener("scroll", onScroll, { passive: true });
    return () => node.removeEventListener("scroll", onScroll);
  }, [el]);
  useLayoutEffect(() => {
    const node = el.current;
    if (node && atEnd.current && node.scrollHeight > node.clientHeight) node.scrollTop = node.scrollHeight;
  }, [el, count]);
}
