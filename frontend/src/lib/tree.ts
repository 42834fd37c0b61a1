// The grouped tree of the traffic view: sections, clients, hosts, paths.
//
// TreeModel takes records one at a time (a live batch adds only its new
// records); flattenTree turns the model into rows for the virtualised view in
// time proportional to the number of groups, not of records: the request rows
// of a path group are read from its index list when drawn.
import type { CaptureRecord, SavedRequest } from "../api/types";
import { clientOf, type ClientInfo } from "./client";

class PathMap {
  readonly paths = new Map<string, number[]>();
  readonly order: string[] = [];
  count = 0;
  add(path: string, index: number) {
    const p = path || "/";
    let list = this.paths.get(p);
    if (!list) {
      list = [];
      this.paths.set(p, list);
      this.order.push(p);
    }
    list.push(index);
    this.count++;
  }
}

export class HostNode {
  readonly normal = new PathMap();
  readonly tunnels = new PathMap();
  constructor(readonly host: string) {}
  // A host with any decrypted or plain request shows only those; a host
  // reached only through tunnels shows its tunnels.
  get shown(): PathMap {
    return this.normal.count > 0 ? this.normal : this.tunnels;
  }
  get allTunnels(): boolean {
    return this.normal.count === 0;
  }
}

export class HostIndex {
  readonly map = new Map<string, HostNode>();
  readonly order: HostNode[] = [];
  add(r: CaptureRecord, index: number) {
    let h = this.map.get(r.host);
    if (!h) {
      h = new HostNode(r.host);
      this.map.set(r.host, h);
      this.order.push(h);
    }
    (r.is_tunnel ? h.tunnels : h.normal).add(r.path, index);
  }
  get count(): number {
    let n = 0;
    for (const h of this.order) n += h.shown.count;
    return n;
  }
  get empty(): boolean {
    return this.order.length === 0;
  }
}

export class ClientNode {
  readonly hosts = new HostIndex();
  constructor(readonly info: ClientInfo) {}
}

export class TreeModel {
  readonly clients = new Map<string, ClientNode>();
  readonly websites: ClientNode[] = [];
  readonly apps: ClientNode[] = [];
  readonly domains = new HostIndex();
  readonly pinned = new HostIndex();

  constructor(readonly pins: ReadonlySet<string>) {}

  add(r: CaptureRecord, index: number) {
    if (this.pins.has(r.host)) this.pinned.add(r, index);
    const info = clientOf(r);
    if (info.kind === "unknown") {
      this.domains.add(r, index);
      return;
    }
    let c = this.clients.get(info.name);
    if (!c) {
      c = new ClientNode(info);
      this.clients.set(info.name, c);
      (info.kind === "browser" ? this.websites : this.apps).push(c);
    }
    c.hosts.add(r, index);
  }
}

export type RowKind = "section" | "sub" | "client" | "host" | "path" | "request" | "saved";

export interface TreeRow {
  kind: RowKind;
  key: string;
  depth: number;
  label: string;
  count?: number;
  expanded?: boolean;
  index?: number; // request rows: the record's index in the store
  client?: ClientNode;
  hostNode?: HostNode;
  saved?: SavedRequest;
}

export interface FlatTree {
  length: number;
  row(i: number): TreeRow;
}

interface Segment {
  len: number;
  at(i: number): TreeRow;
}

export const SECTION_KEYS = {
  favorites: "sec:favorites",
  pinned: "sub:pinned",
  saved: "sub:saved",
  websites: "sec:websites",
  apps: "sec:apps",
  domains: "sec:domains",
} as const;

class RowSink {
  readonly segments: Segment[] = [];
  readonly starts: number[] = [];
  length = 0;
  private pending: TreeRow[] = [];

  push(r: TreeRow) {
    this.pending.push(r);
  }
  pushRange(len: number, at: (i: number) => TreeRow) {
    this.flushStatic();
    this.addSegment({ len, at });
  }
  private flushStatic() {
    if (!this.pending.length) return;
    const rows = this.pending;
    this.pending = [];
    this.addSegment({ len: rows.length, at: (i) => rows[i] });
  }
  private addSegment(s: Segment) {
    if (!s.len) return;
    this.starts.push(this.length);
    this.segments.push(s);
    this.length += s.len;
  }
  finish(): FlatTree {
    this.flushStatic();
    const { segments, starts, length } = this;
    return {
      length,
      row(i: number) {
        let lo = 0;
        let hi = starts.length - 1;
        while (lo < hi) {
          const mid = (lo + hi + 1) >> 1;
          if (starts[mid] <= i) lo = mid;
          else hi = mid - 1;
        }
        return segments[lo].at(i - starts[lo]);
      },
    };
  }
}

function emitHosts(out: RowSink, hosts: HostIndex, prefix: string, depth: number, collapsed: ReadonlySet<string>) {
  for (const h of hosts.order) {
    const hostKey = `${prefix}|h:${h.host}`;
    const pm = h.shown;
    const open = !collapsed.has(hostKey);
    out.push({ kind: "host", key: hostKey, depth, label: h.host, count: pm.count, expanded: open, hostNode: h });
    if (!open) continue;
    for (const path of pm.order) {
      const list = pm.paths.get(path)!;
      if (list.length === 1) {
        out.push({ kind: "request", key: `${hostKey}|r:${list[0]}`, depth: depth + 1, label: path, index: list[0] });
        continue;
      }
      const pathKey = `${hostKey}|p:${path}`;
      const pOpen = !collapsed.has(pathKey);
      out.push({ kind: "path", key: pathKey, depth: depth + 1, label: path, count: list.length, expanded: pOpen });
      if (!pOpen) continue;
      const len = list.length;
      out.pushRange(len, (i) => ({
        kind: "request",
        key: `${pathKey}|r:${list[i]}`,
        depth: depth + 2,
        label: path,
        index: list[i],
      }));
    }
  }
}

function emitClients(out: RowSink, clients: ClientNode[], collapsed: ReadonlySet<string>) {
  for (const c of clients) {
    const key = `c:${c.info.name}`;
    const open = !collapsed.has(key);
    out.push({ kind: "client", key, depth: 1, label: c.info.name, count: c.hosts.count, expanded: open, client: c });
    if (open) emitHosts(out, c.hosts, key, 2, collapsed);
  }
}

export function flattenTree(model: TreeModel, saved: SavedRequest[], collapsed: ReadonlySet<string>): FlatTree {
  const out = new RowSink();
  const K = SECTION_KEYS;
  if (model.pins.size > 0 || saved.length > 0) {
    const pinnedCount = model.pinned.count;
    const open = !collapsed.has(K.favorites);
    out.push({ kind: "section", key: K.favorites, depth: 0, label: "favorites", count: pinnedCount + saved.length, expanded: open });
    if (open) {
      if (!model.pinned.empty) {
        const pOpen = !collapsed.has(K.pinned);
        out.push({ kind: "sub", key: K.pinned, depth: 1, label: "pinned", count: pinnedCount, expanded: pOpen });
        if (pOpen) emitHosts(out, model.pinned, "pin", 2, collapsed);
      }
      if (saved.length) {
        const sOpen = !collapsed.has(K.saved);
        out.push({ kind: "sub", key: K.saved, depth: 1, label: "saved", count: saved.length, expanded: sOpen });
        if (sOpen)
          for (const s of saved) out.push({ kind: "saved", key: `saved:${s.id}`, depth: 2, label: s.name, saved: s });
      }
    }
  }
  const sections: Array<[string, string, ClientNode[] | null]> = [
    [K.websites, "websites", model.websites],
    [K.apps, "apps", model.apps],
    [K.domains, "domains", null],
  ];
  for (const [key, label, clients] of sections) {
    const count = clients ? clients.reduce((a, c) => a + c.hosts.count, 0) : model.domains.count;
    if (!count) continue;
    const open = !collapsed.has(key);
    out.push({ kind: "section", key, depth: 0, label, count, expanded: open });
    if (!open) continue;
    if (clients) emitClients(out, clients, collapsed);
    else emitHosts(out, model.domains, "dom", 1, collapsed);
  }
  return out.finish();
}

// Every group key of the model (Collapse All), sections excepted.
export function groupKeys(model: TreeModel): string[] {
  const keys: string[] = [];
  const hosts = (idx: HostIndex, prefix: string) => {
    for (const h of idx.order) {
      const hostKey = `${prefix}|h:${h.host}`;
      keys.push(hostKey);
      for (const [path, list] of h.shown.paths) if (list.length > 1) keys.push(`${hostKey}|p:${path}`);
    }
  };
  for (const c of [...model.websites, ...model.apps]) {
    keys.push(`c:${c.info.name}`);
    hosts(c.hosts, `c:${c.info.name}`);
  }
  hosts(model.domains, "dom");
  hosts(model.pinned, "pin");
  return keys;
}

// Records below a client or host node, in the order they are shown.
export function recordsBelow(node: { client?: ClientNode; hostNode?: HostNode }): number[] {
  const out: number[] = [];
  const fromHost = (h: HostNode) => {
    for (const p of h.normal.order) out.push(...h.normal.paths.get(p)!);
    for (const p of h.tunnels.order) out.push(...h.tunnels.paths.get(p)!);
  };
  if (node.hostNode) fromHost(node.hostNode);
  else if (node.client) for (const h of node.client.hosts.order) fromHost(h);
  return out;
}
