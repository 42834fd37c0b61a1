// The live event socket: parsed on arrival, reconnected 3 s after every close.

export interface WSMessage {
  type: string;
  data: unknown;
  ready?: boolean; // data is already a normalised record (the live worker did it)
  bodiesFollow?: boolean; // the record came without its bodies, which follow as a record.bodies event
}

export function parseMessage(text: unknown): WSMessage | null {
  if (typeof text !== "string") return null;
  try {
    const m = JSON.parse(text);
    if (m && typeof m === "object" && typeof m.type === "string") return { type: m.type, data: m.data ?? null };
  } catch {
    /* not JSON: ignored */
  }
  return null;
}

export const RECONNECT_MS = 3000;

export class LiveSocket {
  private ws: WebSocket | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private closed = false;
  private opened = 0;

  constructor(
    private url: string,
    private onMessage: (m: WSMessage) => void,
    // Called on every open after the first (the records pushed meanwhile were missed).
    private onReconnect: () => void,
    private onState: (connected: boolean) => void = () => {},
  ) {}

  connect() {
    if (this.closed || this.ws) return;
    let ws: WebSocket;
    try {
      ws = new WebSocket(this.url);
    } catch {
      this.schedule();
      return;
    }
    this.ws = ws;
    ws.onopen = () => {
      this.onState(true);
      if (this.opened++ > 0) this.onReconnect();
    };
    ws.onmessage = (ev) => {
      const m = parseMessage(ev.data);
      if (m) this.onMessage(m);
    };
    ws.onerror = () => ws.close();
    ws.onclose = () => {
      if (this.ws === ws) this.ws = null;
      this.onState(false);
      this.schedule();
    };
  }

  private schedule() {
    if (this.closed || this.timer) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.connect();
    }, RECONNECT_MS);
  }

  close() {
    this.closed = true;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.ws?.close();
    this.ws = null;
  }
}
