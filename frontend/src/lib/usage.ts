// Usage events: queued, sent in batches of up to 20 or after 5 seconds, only
// while the usage setting is on. Where they go is a build-time setting; with
// none (the default) nothing leaves the machine.

export interface UsageEvent {
  service: string;
  env: string;
  version: string;
  platform: string;
  device_id: string;
  event: string;
  time: string;
  properties: string;
}

export type UsageCategory = "ui" | "api" | "system";
export type UsageAction = "click" | "custom" | "error";

export interface UsageContext {
  env: string;
  version: string;
  platform: string;
  deviceId: () => string;
  now: () => number;
}

export const BATCH_SIZE = 20;
export const BATCH_DELAY_MS = 5000;
const TEXT_LIMIT = 2000;

// Error texts lose their URLs (they may name captured hosts) and their length.
export function scrubText(s: string): string {
  return s.replace(/\b[a-z][a-z0-9+.-]*:\/\/[^\s"'<>)]*/gi, "<url>").slice(0, TEXT_LIMIT);
}

export class UsageCollector {
  private queue: UsageEvent[] = [];
  private held: UsageEvent[] = [];
  private timer: ReturnType<typeof setTimeout> | null = null;
  // null until the configuration read has ended: events wait for it.
  private enabled: boolean | null = null;

  constructor(
    private ctx: UsageContext,
    private send: ((batch: UsageEvent[]) => Promise<unknown>) | null,
  ) {}

  // The setting as the UI follows it now (on until the configuration says otherwise).
  get on(): boolean {
    return this.enabled !== false;
  }

  setEnabled(on: boolean): void {
    const first = this.enabled === null;
    this.enabled = on;
    if (!on) {
      this.held = [];
      this.queue = [];
      if (this.timer) clearTimeout(this.timer);
      this.timer = null;
      return;
    }
    if (first) {
      const held = this.held;
      this.held = [];
      for (const e of held) this.enqueue(e);
    }
  }

  track(name: string, category: UsageCategory, action: UsageAction, fields: Record<string, unknown> = {}): void {
    if (this.enabled === false || !this.send) return;
    const e: UsageEvent = {
      service: "vantrel",
      env: this.ctx.env,
      version: this.ctx.version,
      platform: this.ctx.platform,
      device_id: this.ctx.deviceId(),
      event: name,
      time: String(Math.floor(this.ctx.now() / 1000)),
      properties: JSON.stringify({ category, action, ...fields }),
    };
    if (this.enabled === null) this.held.push(e);
    else this.enqueue(e);
  }

  private enqueue(e: UsageEvent): void {
    this.queue.push(e);
    if (this.queue.length >= BATCH_SIZE) this.flush();
    else if (!this.timer) this.timer = setTimeout(() => this.flush(), BATCH_DELAY_MS);
  }

  flush(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    if (!this.queue.length || !this.send) return;
    const batch = this.queue.splice(0, BATCH_SIZE);
    this.send(batch).catch(() => {});
    if (this.queue.length) this.timer = setTimeout(() => this.flush(), BATCH_DELAY_MS);
  }
}
