// The bodies of the records the first page listed without them. Only the
// search needs them (a selected record reads its own), and reading them is not
// cheap: for 1,000 records ~5 MB crosses the network, is decoded and parsed in
// the live worker and copied to the page, and the server walks its whole store
// per slice: in one burst it takes the cores the page's frames need while
// records pour in. So it is spread out: a slice at a time in the page's idle
// time, with a pause before each while the page is busy (records arriving,
// the user scrolling), and the rest at once when a search wants them.
import type { RecordBodies } from "../api/liveProtocol";

export interface BackfillDeps {
  read: (limit: number, offset: number) => Promise<RecordBodies>;
  fill: (b: RecordBodies) => void;
  busy: () => boolean; // records pouring in, or the user scrolling
  idle: (run: () => void) => void; // the next idle moment of the page
  sleep: (ms: number) => Promise<void>;
  now: () => number;
}

export interface BackfillOptions {
  slice: number; // records per read
  urgentSlice: number; // per read when a search waits: fewer walks of the server's store
  busyPauseMs: number; // the pause before each slice while the page is busy
}

export const BACKFILL_DEFAULTS: BackfillOptions = { slice: 100, urgentSlice: 250, busyPauseMs: 700 };

export class BodyBackfill {
  private due: { limit: number; offset: number } | null = null;
  private read = 0; // records of `due` whose bodies are in
  private running = false;
  private urgent = false;
  private notBefore = 0;
  private wake: (() => void) | null = null;
  private readonly o: BackfillOptions;

  constructor(
    private deps: BackfillDeps,
    options: Partial<BackfillOptions> = {},
  ) {
    this.o = { ...BACKFILL_DEFAULTS, ...options };
  }

  // The records [offset, offset + limit) of the server's order came without
  // bodies; none is read for afterMs unless a search needs them.
  start(limit: number, offset: number, afterMs = 0) {
    this.due = { limit, offset };
    this.read = 0;
    this.urgent = false;
    this.notBefore = this.deps.now() + afterMs;
    void this.pump();
  }

  get pending(): boolean {
    return this.due !== null;
  }

  // A search looks through bodies: the rest are read now, one slice after another.
  need() {
    if (!this.due) return;
    this.urgent = true;
    this.wake?.();
    void this.pump();
  }

  // After a failed read (the API away): again from where it stopped.
  resume() {
    void this.pump();
  }

  private async pump() {
    if (this.running || !this.due) return;
    this.running = true;
    const due = this.due;
    try {
      while (this.due === due && this.read < due.limit) {
        await this.turn();
        if (this.due !== due) return;
        const n = Math.min(this.urgent ? this.o.urgentSlice : this.o.slice, due.limit - this.read);
        this.deps.fill(await this.deps.read(n, due.offset + this.read));
        this.read += n;
      }
      if (this.due === due) this.due = null;
    } catch {
      /* the next resume() goes on from the slice that failed */
    } finally {
      this.running = false;
    }
  }

  // Waits until this slice may be read.
  private async turn() {
    const wait = this.notBefore - this.deps.now();
    if (!this.urgent && wait > 0) await this.nap(wait);
    if (!this.urgent && this.deps.busy()) await this.nap(this.o.busyPauseMs);
    if (!this.urgent) await new Promise<void>((r) => this.deps.idle(r));
  }

  // A sleep that need() cuts short.
  private async nap(ms: number) {
    await Promise.race([this.deps.sleep(ms), new Promise<void>((r) => (this.wake = r))]);
    this.wake = null;
  }
}

// How busy the page is, from what the backfill should not compete with: records
// arriving (counted over the last one to two seconds) and scrolling.
export class Activity {
  private count = 0;
  private prev = 0;
  private windowStart = 0;
  private lastScroll = -Infinity;

  constructor(
    private now: () => number,
    private maxPerSecond = 20,
    private scrollQuietMs = 1000,
  ) {}

  arrived(n: number) {
    this.roll();
    this.count += n;
  }

  scrolled() {
    this.lastScroll = this.now();
  }

  busy(): boolean {
    this.roll();
    return this.prev + this.count > this.maxPerSecond || this.now() - this.lastScroll < this.scrollQuietMs;
  }

  private roll() {
    const t = this.now();
    const age = t - this.windowStart;
    if (age < 1000) return;
    this.prev = age < 2000 ? this.count : 0;
    this.count = 0;
    this.windowStart = t;
  }
}
