// The event socket and the large reads of the API, off the page's thread: a
// text frame of several megabytes is decoded and parsed here, records are
// normalised here, and the page gets one message per burst of events instead
// of one task per frame.
import { LiveSocket, parseMessage, type WSMessage } from "../api/socket";
import { normalizeRecord } from "../api/types";
import { readAnswer, type LiveCommand, type LiveEvent } from "../api/liveProtocol";

const post = (e: LiveEvent) => (self as unknown as Worker).postMessage(e);

let queued: WSMessage[] = [];
let timer: ReturnType<typeof setTimeout> | null = null;
// Bursts are handed over together; the page applies them once per frame anyway.
const FLUSH_MS = 8;

function receive(m: WSMessage) {
  if (m.type === "request.new" || m.type === "request.update") {
    const r = normalizeRecord(m.data);
    if (!r) return;
    m = { type: m.type, data: r, ready: true };
  }
  queued.push(m);
  timer ??= setTimeout(() => {
    timer = null;
    const events = queued;
    queued = [];
    post({ type: "events", events });
  }, FLUSH_MS);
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
      void readAnswer(c.id, c.url, c.what).then((answer) => post({ type: "answer", answer }));
      break;
  }
};
