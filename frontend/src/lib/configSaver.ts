// Saving the configuration from a settings page. PUT /config merges what it is
// sent over the live record, so a page sends only the keys it changed: a stale
// copy of the rest would undo what an MCP tool or another window changed
// meanwhile. One save is in flight per page; changes made meanwhile are merged
// (the latest value wins) and sent next. List edits are operations applied to
// the list as the server holds it just before sending. Every answer becomes
// the page's configuration.

export type Json = Record<string, unknown>;
type Path = readonly string[];

const isObject = (v: unknown): v is Json => !!v && typeof v === "object" && !Array.isArray(v);

// The object holding only `value` at `path`: patchAt(["recording", "auto_start"], true).
export function patchAt(path: Path, value: unknown): Json {
  let out: unknown = value;
  for (let i = path.length - 1; i >= 0; i--) out = { [path[i]]: out };
  return out as Json;
}

// Objects merged key by key; lists and plain values replaced whole (as the server merges).
export function mergePatch(base: unknown, patch: unknown): unknown {
  if (!isObject(patch) || !isObject(base)) return patch;
  const out: Json = { ...base };
  for (const [k, v] of Object.entries(patch)) out[k] = mergePatch(base[k], v);
  return out;
}

export function getAt(doc: unknown, path: Path): unknown {
  let v = doc;
  for (const k of path) v = isObject(v) ? v[k] : undefined;
  return v;
}

type Job =
  | { kind: "patch"; patch: Json; done: Array<(ok: boolean) => void> }
  | { kind: "list"; path: Path; op: (list: unknown[]) => unknown[]; done: Array<(ok: boolean) => void> };

export interface SaverIO {
  get: () => Promise<Json>;
  put: (patch: Json) => Promise<Json>;
}

const asList = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

export class ConfigSaver {
  private base: Json | null = null;
  private inflight: Job | null = null;
  private queue: Job[] = [];
  private listeners = new Set<() => void>();
  private cached: Json | null = null;

  constructor(private io: SaverIO, private log: (...a: unknown[]) => void = console.error) {}

  // GET /config; the answer becomes the page's configuration. Null on failure.
  async load(): Promise<Json | null> {
    try {
      this.base = await this.io.get();
      this.changed();
      return this.base;
    } catch {
      return null;
    }
  }

  loaded(): boolean {
    return this.base !== null;
  }

  // What the page shows: the server's answer with the changes on their way over it.
  view(): Json | null {
    if (this.cached) return this.cached;
    if (!this.base) return null;
    let v: Json = this.base;
    for (const j of this.inflight ? [this.inflight, ...this.queue] : this.queue) {
      v = j.kind === "patch" ? (mergePatch(v, j.patch) as Json) : (mergePatch(v, patchAt(j.path, j.op(asList(getAt(v, j.path))))) as Json);
    }
    this.cached = v;
    return v;
  }

  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  };

  // Resolves true once the change is saved, false when its save failed.
  save(patch: Json): Promise<boolean> {
    return new Promise((resolve) => {
      const last = this.queue[this.queue.length - 1];
      if (last?.kind === "patch") {
        last.patch = mergePatch(last.patch, patch) as Json;
        last.done.push(resolve);
      } else {
        this.queue.push({ kind: "patch", patch, done: [resolve] });
      }
      this.changed();
      void this.pump();
    });
  }

  editList(path: Path, op: (list: unknown[]) => unknown[]): Promise<boolean> {
    return new Promise((resolve) => {
      this.queue.push({ kind: "list", path, op, done: [resolve] });
      this.changed();
      void this.pump();
    });
  }

  private async pump() {
    if (this.inflight) return;
    const job = this.queue.shift();
    if (!job) return;
    this.inflight = job;
    let ok = true;
    try {
      let patch: Json;
      if (job.kind === "patch") {
        patch = job.patch;
      } else {
        const fresh = await this.io.get();
        patch = patchAt(job.path, job.op(asList(getAt(fresh, job.path))));
      }
      this.base = await this.io.put(patch);
    } catch (e) {
      ok = false;
      this.log("Failed to save config:", e);
    }
    this.inflight = null;
    this.changed();
    for (const d of job.done) d(ok);
    void this.pump();
  }

  private changed() {
    this.cached = null;
    for (const fn of this.listeners) fn();
  }
}
