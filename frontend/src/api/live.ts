// The page's side of the live worker (workers/live.worker.ts): the event
// socket and the large GETs of the API run there. Where workers are missing
// the socket runs on the page, as before.
import { LiveSocket, type WSMessage } from "./socket";

export type LiveCommand =
  | { type: "connect"; url: string }
  | { type: "close" }
  | { type: "frame"; text: string }
  | { type: "get"; id: number; url: string; what: "captures" | "capture" };

export interface FetchAnswer {
  id: number;
  status: number;
  statusText: string;
  isJSON: boolean;
  body: unknown; // normalised when the answer is a success
  error?: string; // the request itself failed
}

export type LiveEvent =
  | { type: "events"; events: WSMessage[] }
  | { type: "state"; connected: boolean }
  | { type: "reopened" }
  | { type: "answer"; answer: FetchAnswer };

export interface LiveHandlers {
  onMessages: (batch: WSMessage[]) => void;
  onReconnect: () => void;
  onState: (connected: boolean) => void;
}

export class LiveChannel {
  private worker: Worker | null = null;
  private socket: LiveSocket | null = null;
  private nextId = 1;
  private waiting = new Map<number, (a: FetchAnswer) => void>();

  constructor(
    private url: string,
    h: LiveHandlers,
  ) {
    try {
      this.worker = new Worker(new URL("../workers/live.worker.ts", import.meta.url), { type: "module" });
    } catch {
      this.worker = null;
    }
    if (!this.worker) {
      this.socket = new LiveSocket(url, (m) => h.onMessages([m]), h.onReconnect, h.onState);
      return;
    }
    this.worker.onmessage = (e: MessageEvent<LiveEvent>) => {
      const ev = e.data;
      if (ev.type === "events") h.onMessages(ev.events);
      else if (ev.type === "state") h.onState(ev.connected);
      else if (ev.type === "reopened") h.onReconnect();
      else if (ev.type === "answer") {
        this.waiting.get(ev.answer.id)?.(ev.answer);
        this.waiting.delete(ev.answer.id);
      }
    };
  }

  get offThread(): boolean {
    return this.worker !== null;
  }

  connect() {
    if (this.worker) this.worker.postMessage({ type: "connect", url: this.url } satisfies LiveCommand);
    else this.socket?.connect();
  }

  close() {
    if (this.worker) this.worker.postMessage({ type: "close" } satisfies LiveCommand);
    else this.socket?.close();
  }

  // GET url in the worker: the answer is read, parsed and normalised there.
  get(url: string, what: "captures" | "capture"): Promise<FetchAnswer> {
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.waiting.set(id, resolve);
      this.worker!.postMessage({ type: "get", id, url, what } satisfies LiveCommand);
    });
  }
}
