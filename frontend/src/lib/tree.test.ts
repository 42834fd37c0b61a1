import { describe, expect, it } from "vitest";
import type { CaptureRecord, SavedRequest } from "../api/types";
import { rec, ua } from "../test/fixtures";
import { flattenTree, groupKeys, recordsBelow, TreeModel, type TreeRow } from "./tree";

function build(records: CaptureRecord[], pins: string[] = [], saved: SavedRequest[] = [], collapsed: string[] = []) {
  const m = new TreeModel(new Set(pins));
  records.forEach((r, i) => m.add(r, i));
  const flat = flattenTree(m, saved, new Set(collapsed));
  const rows: TreeRow[] = [];
  for (let i = 0; i < flat.length; i++) rows.push(flat.row(i));
  return { m, rows, text: rows.map((r) => `${"  ".repeat(r.depth)}${r.kind} ${r.label}${r.count !== undefined ? ` (${r.count})` : ""}${r.index !== undefined ? ` #${r.index}` : ""}`) };
}

const chrome = ua("Mozilla/5.0 AppleWebKit Chrome/120.0 Safari/537.36");
const curl = ua("curl/8.5");

describe("tree", () => {
  it("groups by section, client, host and path in order of first appearance", () => {
    const { text } = build([
      rec({ ...curl, host: "api.x", path: "/a" }),
      rec({ ...chrome, host: "web.x", path: "" }),
      rec({ ...curl, host: "api.x", path: "/b" }),
      rec({ ...curl, host: "api.x", path: "/a" }),
      rec({ host: "raw.x", path: "/z" }),
      rec({ ...curl, host: "api.x", path: "/a" }),
      rec({ process_name: "Postman", host: "api.x", path: "/a" }),
    ]);
    expect(text).toEqual([
      "section websites (1)",
      "  client Google Chrome (1)",
      "    host web.x (1)",
      "      request / #1",
      "section apps (5)",
      "  client curl (4)",
      "    host api.x (4)",
      "      path /a (3)",
      "        request /a #0",
      "        request /a #3",
      "        request /a #5",
      "      request /b #2",
      "  client Postman (1)",
      "    host api.x (1)",
      "      request /a #6",
      "section domains (1)",
      "  host raw.x (1)",
      "    request /z #4",
    ]);
  });

  it("shows tunnels until a decrypted request of the host arrives", () => {
    const tunnel = (host: string) => rec({ ...curl, method: "CONNECT", host, path: "", is_tunnel: true, tls: true });
    const before = build([tunnel("s.x"), tunnel("s.x")]);
    expect(before.text).toEqual(["section apps (2)", "  client curl (2)", "    host s.x (2)", "      path / (2)", "        request / #0", "        request / #1"]);
    expect(before.rows[2].hostNode!.allTunnels).toBe(true);
    const after = build([tunnel("s.x"), tunnel("s.x"), rec({ ...curl, host: "s.x", path: "/api", tls: true })]);
    expect(after.text).toEqual(["section apps (1)", "  client curl (1)", "    host s.x (1)", "      request /api #2"]);
    expect(after.rows[2].hostNode!.allTunnels).toBe(false);
  });

  it("puts pinned hosts and saved requests under Favorites as well as under their client", () => {
    const saved: SavedRequest[] = [{ id: "s1", name: "login", capture_id: "c", record: null, created_at: "" }];
    const { text } = build([rec({ ...curl, host: "p.x", path: "/1" }), rec({ ...curl, host: "q.x", path: "/2" })], ["p.x"], saved);
    expect(text).toEqual([
      "section favorites (2)",
      "  sub pinned (1)",
      "    host p.x (1)",
      "      request /1 #0",
      "  sub saved (1)",
      "    saved login",
      "section apps (2)",
      "  client curl (2)",
      "    host p.x (1)",
      "      request /1 #0",
      "    host q.x (1)",
      "      request /2 #1",
    ]);
    // A pin without records still shows the Favorites header.
    expect(build([], ["none.x"]).text).toEqual(["section favorites (0)"]);
    expect(build([]).text).toEqual([]);
  });

  it("keeps collapsed groups closed and counts what is below them", () => {
    const rs = [rec({ ...curl, host: "h", path: "/a" }), rec({ ...curl, host: "h", path: "/a" }), rec({ ...curl, host: "h", path: "/b" })];
    expect(build(rs, [], [], ["c:curl|h:h|p:/a"]).text).toEqual([
      "section apps (3)", "  client curl (3)", "    host h (3)", "      path /a (2)", "      request /b #2",
    ]);
    expect(build(rs, [], [], ["c:curl"]).text).toEqual(["section apps (3)", "  client curl (3)"]);
    expect(build(rs, [], [], ["sec:apps"]).text).toEqual(["section apps (3)"]);
    const { m } = build(rs);
    expect(groupKeys(m)).toEqual(["c:curl", "c:curl|h:h", "c:curl|h:h|p:/a"]);
  });

  it("reads long path groups row by row and finds records below nodes", () => {
    const rs = Array.from({ length: 5000 }, (_, i) => rec({ ...curl, host: i % 2 ? "h1" : "h2", path: "/same" }));
    const { m, rows } = build(rs);
    expect(rows.length).toBe(2 + 2 * (2 + 2500)); // section, client, then per host: host, path group, rows
    const client = rows[1];
    expect(recordsBelow(client).length).toBe(5000);
    expect(recordsBelow(rows[2]).every((i) => i % 2 === 0)).toBe(true);
    expect(m.clients.get("curl")!.hosts.count).toBe(5000);
  });
});
