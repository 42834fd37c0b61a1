// The page's side of the live worker (workers/live.worker.ts): the event
// socket and the large GETs of the API run there. Where workers are missing
// the socket runs on the page, as before.
import {
  answerFromWire, BODIES_EVENT, fromWire, readAnswer,
  type FetchAnswer, type GetKind, type LiveCommand, type LiveEvent, type RecordBodies, type WireRecord,
} from "./liveProtocol";
import { LiveSocket, type WSMessage } from "./socket";

export interface LiveHandlers {
  onMessages: (batch: WSMessage[]) => void;
  onReconnect: () => void;
  onState: (connected: boolean) => void;
}

export class LiveChannel {
  private worker: Worker | null = null;
  private socket: LiveSocket | null = null;
  private connected = false;
  private nextId = 1;
  // Bodies of a large record, arriving in pieces after the record.
  private pieces = new Map<string, { request: string[]; response: string[] }>();
  private waiting = new Map<number, { url: string; what: GetKind; done: (a: FetchAnswer) => void }>();

  constructor(
    private url: string,
    h: LiveHandlers,
  ) {
    try {
      this.worker = new Worker(new URL("../workers/live.worker.ts", import.meta.url), { type: "module" });
    } catch {
      this.worker = null;
    }
    const onPage = () => new LiveSocket(url, (m) => h.onMessages([m]), h.onReconnect, h.onState);
    if (!this.worker) {
      this.socket = onPage();
      return;
    }
    // A worker that cannot start (its script refused or missing): the page does its work.
    this.worker.onerror = () => {
      this.worker?.terminate();
      this.worker = null;
      this.socket = onPage();
      if (this.connected) this.socket.connect();
      // reads still waiting are made again here
      for (const [id, { url, what, done }] of this.waiting) void readAnswer(id, url, what).then(done);
      this.waiting.clear();
    };
    this.worker.onmessage = (e: MessageEvent<LiveEvent>) => {
      const ev = e.data;
      if (ev.type === "events") {
        for (const m of ev.events) if (m.ready && m.data) fromWire(m.data as WireRecord);
        h.onMessages(ev.events);
      }
      else if (ev.type === "state") h.onState(ev.connected);
      else if (ev.type === "reopened") h.onReconnect();
      else if (ev.type === "piece") {
        let p = this.pieces.get(ev.id);
        if (!p) this.pieces.set(ev.id, (p = { request: [], response: [] }));
        p[ev.side].push(ev.text);
      } else if (ev.type === "pieces-done") {
        const p = this.pieces.get(ev.id);
        this.pieces.delete(ev.id);
        const data: RecordBodies = { ids: [ev.id], request: [p?.request.join("") ?? ""], response: [p?.response.join("") ?? ""] };
        h.onMessages([{ type: BODIES_EVENT, data, ready: true }]);
      }
      else if (ev.type === "answer") {
        const w = this.waiting.get(ev.answer.id);
        this.waiting.delete(ev.answer.id);
        const a = ev.answer;
        if (w && a.status >= 200 && a.status < 300 && a.isJSON) a.body = answerFromWire(w.what, a.body);
        w?.done(a);
      }
    };
  }

  get offThread(): boolean {
    return this.worker !== null;
  }

  connect() {
    this.connected = true;
    if (this.worker) this.worker.postMessage({ type: "connect", url: this.url } satisfies LiveCommand);
    else this.socket?.connect();
  }

  close() {
    if (this.worker) this.worker.postMessage({ type: "close" } satisfies LiveCommand);
    else this.socket?.close();
  }

  // GET url in the worker: the answer is read, parsed and normalised there
  // (on the page once the worker is gone).
  get(url: string, what: GetKind): Promise<FetchAnswer> {
    const id = this.nextId++;
    if (!this.worker) return readAnswer(id, url, what);
    return new Promise((resolve) => {
      this.waiting.set(id, { url, what, done: resolve });
      this.worker!.postMessage({ type: "get", id, url, what } satisfies LiveCommand);
    });
  }
}
