// Loading records at start and after a reconnect, merged by id.
import type { CaptureRecord } from "../api/types";

export const PAGE = 1000;
export const RESYNC_LIMIT = 20000;

export interface Page {
  data: CaptureRecord[];
  total: number;
}
export type FetchPage = (limit: number, offset: number) => Promise<Page>;

// The newest PAGE records: the store lists oldest first, so a one-record call
// learns the total and the second fetches the last page (never a page of the
// oldest records only to throw it away).
export async function loadNewest(fetchPage: FetchPage): Promise<Page> {
  const head = await fetchPage(1, 0);
  if (head.total <= 1) return head;
  const last = await fetchPage(PAGE, Math.max(0, head.total - PAGE));
  return { data: last.data, total: Math.max(head.total, last.total) };
}

export interface FirstPage extends Page {
  offset: number | null; // where the page starts in the store's order
}

// The start: the newest records without their bodies, in one read, when the
// server lists from the end (bodiesAt: where to read their bodies); a server
// that does not know that form answered its oldest page, so the newest is
// read the long way, bodies and all.
export async function loadStart(first: () => Promise<FirstPage>, fetchPage: FetchPage): Promise<{ page: Page; bodiesAt: number | null }> {
  const p = await first();
  if (p.offset !== null && (p.offset > 0 || p.total <= p.data.length)) return { page: p, bodiesAt: p.offset };
  return { page: await loadNewest(fetchPage), bodiesAt: null };
}

// The list as loaded, then the records pushed meanwhile that it lacks; a
// pushed record is whole, so it stands in for the list's copy without bodies.
export function mergeById(list: CaptureRecord[], held: CaptureRecord[]): CaptureRecord[] {
  const seen = new Set<string>();
  const out: CaptureRecord[] = [];
  const heldById = new Map(held.map((r) => [r.id, r]));
  for (const r of list) if (!seen.has(r.id)) (seen.add(r.id), out.push(r.partial ? (heldById.get(r.id) ?? r) : r));
  for (const r of held) if (!seen.has(r.id)) (seen.add(r.id), out.push(r));
  return out;
}

// After a reconnect: pages from the newest back until one holds a record we
// know (or RESYNC_LIMIT records were read); returns the unknown ones, oldest first.
export async function missedRecords(fetchPage: FetchPage, known: (id: string) => boolean): Promise<CaptureRecord[]> {
  const head = await fetchPage(1, 0);
  let end = head.total;
  const chunks: CaptureRecord[][] = [];
  let read = 0;
  while (end > 0 && read < RESYNC_LIMIT) {
    const offset = Math.max(0, end - PAGE);
    const page = await fetchPage(end - offset, offset);
    read += page.data.length;
    const unknown = page.data.filter((r) => !known(r.id));
    chunks.unshift(unknown);
    if (unknown.length < page.data.length || page.data.length === 0) break;
    end = offset;
  }
  return chunks.flat();
}
