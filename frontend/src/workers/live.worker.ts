// The event socket and the large reads of the API, off the page's thread: a
// text frame of several megabytes is decoded and parsed here, records are
// normalised here, and the page gets one message per burst of events instead
// of one task per frame.
import { LiveSocket, parseMessage, type WSMessage } from "../api/socket";
import { normalizeRecord } from "../api/types";
import { LARGE_BODIES, PIECE, readAnswer, toWire, type LiveCommand, type LiveEvent } from "../api/liveProtocol";

const post = (e: LiveEvent) => (self as unknown as Worker).postMessage(e);

let queued: WSMessage[] = [];
let timer: ReturnType<typeof setTimeout> | null = null;
// Bursts are handed over together; the page applies them once per frame anyway.
const FLUSH_MS = 8;

function flush() {
  if (timer) clearTimeout(timer);
  timer = null;
  const events = queued;
  queued = [];
  if (events.length) post({ type: "events", events });
}

function receive(m: WSMessage) {
  if (m.type === "request.new" || m.type === "request.update") {
    const r = normalizeRecord(m.data);
    if (!r) return;
    if (r.request_body.length + r.response_body.length > LARGE_BODIES) {
      // The record first (the list shows it at once), then its bodies in pieces.
      queued.push({ type: m.type, data: toWire({ ...r, request_body: "", response_body: "", partial: true }), ready: true, bodiesFollow: true });
      flush();
      for (const side of ["request", "response"] as const) {
        const text = side === "request" ? r.request_body : r.response_body;
        for (let at = 0; at < text.length; at += PIECE) post({ type: "piece", id: r.id, side, text: text.slice(at, at + PIECE) });
      }
      post({ type: "pieces-done", id: r.id });
      return;
    }
    m = { type: m.type, data: toWire(r), ready: true };
  }
  queued.push(m);
  timer ??= setTimeout(flush, FLUSH_MS);
}

let socket: LiveSocket | null = null;

self.onmessage = (e: MessageEvent<LiveCommand>) => {
  const c = e.data;
  switch (c.type) {
    case "connect":
      socket ??= new LiveSocket(
        c.url,
        receive,
        () => post({ type: "reopened" }),
        (connected) => post({ type: "state", connected }),
      );
      socket.connect();
      break;
    case "close":
      socket?.close();
      break;
    case "frame": {
      // A frame handed in from outside, handled as if the socket had received
      // it: browser tests push events of their own this way.
      const m = parseMessage(c.text);
      if (m) receive(m);
      break;
    }
    case "get":
      void readAnswer(c.id, c.url, c.what, true).then((answer) => post({ type: "answer", answer }));
      break;
  }
};
