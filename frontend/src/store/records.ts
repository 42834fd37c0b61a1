// Capture records outside React: an array that only grows, an id index, and
// the filtered list and tree derived from it. A live batch places only its new
// records; a filter or pin change recomputes everything. Components read it
// through useRecords (useSyncExternalStore on the version number).
import { useSyncExternalStore } from "react";
import type { RecordBodies } from "../api/liveProtocol";
import type { CaptureRecord } from "../api/types";
import { compileFilter, DEFAULT_FILTER, type FilterState } from "../lib/filter";
import { TreeModel } from "../lib/tree";

export class RecordStore {
  records: CaptureRecord[] = [];
  filtered: number[] = [];
  tree = new TreeModel(new Set());
  version = 0;
  // Records that came without their bodies, which are on their way (the live channel).
  readonly bodiesComing = new Set<string>();
  private byId = new Map<string, number>();
  private hidden = new Set<number>();
  private filter: FilterState = DEFAULT_FILTER;
  private test = compileFilter(DEFAULT_FILTER);
  private pins: ReadonlySet<string> = new Set();
  private listeners = new Set<() => void>();

  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };
  getVersion = () => this.version;

  private changed() {
    this.version++;
    for (const fn of this.listeners) fn();
  }

  has(id: string): boolean {
    return this.byId.has(id);
  }
  get(id: string | null): CaptureRecord | undefined {
    if (!id) return undefined;
    const i = this.byId.get(id);
    return i === undefined ? undefined : this.records[i];
  }
  isHidden(id: string): boolean {
    const i = this.byId.get(id);
    return i !== undefined && this.hidden.has(i);
  }
  get size(): number {
    return this.records.length;
  }
  get filterState(): FilterState {
    return this.filter;
  }

  private place(i: number) {
    const r = this.records[i];
    if (this.hidden.has(i) || !this.test(r)) return;
    this.filtered.push(i);
    this.tree.add(r, i);
  }

  private recompute() {
    this.filtered = [];
    this.tree = new TreeModel(this.pins);
    for (let i = 0; i < this.records.length; i++) this.place(i);
  }

  // New records at the end; ids already held are skipped. Returns how many were added.
  append(batch: CaptureRecord[]): number {
    let added = 0;
    for (const r of batch) {
      if (this.byId.has(r.id)) continue;
      const i = this.records.length;
      this.records.push(r);
      this.byId.set(r.id, i);
      this.place(i);
      added++;
    }
    if (added) this.changed();
    return added;
  }

  // A newer copy of a held record (the end of a tunnel, a failed CONNECT).
  update(r: CaptureRecord): boolean {
    const i = this.byId.get(r.id);
    if (i === undefined) return false;
    const old = this.records[i];
    this.records[i] = r;
    const sameGroup =
      old.host === r.host && old.path === r.path && old.is_tunnel === r.is_tunnel &&
      old.process_name === r.process_name && this.test(old) === this.test(r);
    if (!sameGroup) this.recompute();
    this.changed();
    return true;
  }

  // Replaces everything (start-up merge).
  reset(records: CaptureRecord[]) {
    this.records = [];
    this.byId.clear();
    this.hidden.clear();
    for (const r of records) {
      if (this.byId.has(r.id)) continue;
      this.byId.set(r.id, this.records.length);
      this.records.push(r);
    }
    this.recompute();
    this.changed();
  }

  clear() {
    this.reset([]);
  }

  // The bodies of records loaded without them (ids not held, or held whole, are
  // skipped). Nothing on screen shows them but a search's results, so a quiet
  // fill (the first page's, read in the background) wakes the views only when
  // a search is on; the panel of a selected record reads that record itself.
  fillBodies(b: RecordBodies, quiet = false): number {
    let n = 0;
    for (let k = 0; k < b.ids.length; k++) {
      const i = this.byId.get(b.ids[k]);
      if (i === undefined || !this.records[i].partial) continue;
      const whole: CaptureRecord = { ...this.records[i], request_body: b.request[k], response_body: b.response[k] };
      delete whole.partial;
      this.records[i] = whole;
      n++;
    }
    if (!n) return 0;
    // A search that looked at host and path alone now sees the bodies too.
    if (this.filter.search) this.recompute();
    if (quiet && !this.filter.search) this.version++;
    else this.changed();
    return n;
  }

  get partialCount(): number {
    let n = 0;
    for (const r of this.records) if (r.partial) n++;
    return n;
  }

  // Removed from the view only: the records stay known (a re-sync never brings them back).
  hide(indices: number[]) {
    for (const i of indices) this.hidden.add(i);
    this.recompute();
    this.changed();
  }

  setFilter(f: FilterState) {
    this.filter = f;
    this.test = compileFilter(f);
    this.recompute();
    this.changed();
  }

  setPins(pins: ReadonlySet<string>) {
    this.pins = pins;
    this.recompute();
    this.changed();
  }

  ids(): string[] {
    return this.records.map((r) => r.id);
  }
}

export const records = new RecordStore();

export function useRecordsVersion(store: RecordStore = records): number {
  return useSyncExternalStore(store.subscribe, store.getVersion);
}
