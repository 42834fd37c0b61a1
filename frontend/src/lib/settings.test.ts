import { describe, expect, it, vi } from "vitest";
import { ConfigSaver, mergePatch, patchAt, type Json } from "./configSaver";
import {
  breakpointBody, breakpointStart, delayText, identity, mapLocalBody, mapLocalInvalid, mapLocalStart, mapRemoteBody, mapRemoteInvalid,
  mapRemoteStart, pauseOnKey, rewriteBody, rewriteStart, toggleMethod,
} from "./rules";
import {
  addEntry, bytesToMB, checkConcurrent, checkMB, checkOptionalIP, checkOptionalPort, checkProxyPort, checkRate, isIP, MB, navigateAction, settingsRoute,
} from "./settings";
import { mcpSnippet, runtimeOf } from "./help";

describe("settings routing", () => {
  it.each([
    ["proxy", { nav: "proxy", advanced: false }],
    ["breakpoints", { nav: "rules", tab: "breakpoint", advanced: false }],
    ["map-remote", { nav: "rules", tab: "map-remote", advanced: false }],
    ["throttle", { nav: "rules", tab: "throttle", advanced: false }],
    ["rules", { nav: "rules", advanced: false }],
    ["dns-spoofing", { nav: "dns-spoofing", advanced: true }],
    ["access-control", { nav: "access-control", advanced: true }],
    ["breakpoint", { nav: "breakpoint", advanced: false }], // the kind, not a page name: unknown
    ["constructor", { nav: "constructor", advanced: false }],
  ])("%s", (page, want) => expect(settingsRoute(page)).toEqual(want));

  it.each([
    [{ screen: "traffic" }, { kind: "traffic" }],
    [{ screen: "settings" }, { kind: "settings", page: "proxy" }],
    [{ screen: "help" }, { kind: "help", page: "getting-started" }],
    [{ screen: "ssl" }, { kind: "settings", page: "ssl" }],
    [{ screen: "dns-spoofing" }, { kind: "settings", page: "dns-spoofing" }],
    [{ screen: "breakpoints" }, { kind: "settings", page: "breakpoints" }],
    [{ screen: "throttle" }, { kind: "settings", page: "throttle" }],
    [{ screen: "about" }, null],
    [{ screen: "Settings" }, null],
    [{ screen: "toString" }, null],
    [{ screen: 7 }, null],
    ["settings", null],
    [null, null],
  ])("navigate %j", (data, want) => expect(navigateAction(data)).toEqual(want));
});

describe("field checks", () => {
  it.each([
    [checkProxyPort, ["1024", "65535", " 8080 "], ["1023", "65536", "8.", "80a", "", "-1", "8080.0"]],
    [checkMB, ["1", "500", "20"], ["0", "501", "1.5", "", "ten"]],
    [checkRate, ["1", "100000"], ["0", "100001"]],
    [checkConcurrent, ["1", "10000"], ["10001", "0"]],
    [checkOptionalPort, ["", " ", "1", "65535"], ["0", "65536", "x"]],
    [checkOptionalIP, ["", "8.8.8.8", "::1", "2001:db8::8", "::ffff:10.0.0.1", "fe80:0:0:0:0:0:0:1"], ["8.", "8.8.8", "256.1.1.1", "01.2.3.4", "1::2::3", "1:2:3:4:5:6:7:8:9", "dns.google", "gggg::1"]],
  ])("%#", (check, good, bad) => {
    for (const g of good) expect(check(g), g).toBeNull();
    for (const b of bad) expect(check(b), b).not.toBeNull();
  });

  it("converts megabytes both ways", () => {
    expect(bytesToMB(10485760)).toBe("10");
    expect(bytesToMB(52428800)).toBe("50");
    expect(20 * MB).toBe(20971520);
    expect(bytesToMB(1500000)).toBe("1.43");
    expect(bytesToMB(undefined)).toBe("");
  });

  it("adds trimmed, non-empty, new entries only", () => {
    expect(addEntry(["a"], "  *.example.com ")).toEqual(["a", "*.example.com"]);
    expect(addEntry(["*.example.com"], "*.example.com")).toBeNull();
    expect(addEntry([], "   ")).toBeNull();
    expect(addEntry(["A"], "a")).toEqual(["A", "a"]); // exact comparison
    expect(isIP(" 10.0.0.1 ")).toBe(true);
  });
});

describe("changed keys", () => {
  it("builds and merges patches as the server merges", () => {
    expect(patchAt(["recording", "auto_start"], true)).toEqual({ recording: { auto_start: true } });
    const base = { dns: { primary: "1.1.1.1", overrides: [{ hostname: "a", ip: "1.2.3.4" }] }, proxy_port: 8888 };
    expect(mergePatch(base, { dns: { overrides: [] } })).toEqual({ dns: { primary: "1.1.1.1", overrides: [] }, proxy_port: 8888 });
    expect(mergePatch(base, { dns: { secondary: "8.8.4.4" } })).toEqual({ dns: { primary: "1.1.1.1", secondary: "8.8.4.4", overrides: [{ hostname: "a", ip: "1.2.3.4" }] }, proxy_port: 8888 });
  });
});

// A server that merges what it is sent and answers when told to.
function fakeServer(initial: Json) {
  let doc = initial;
  const puts: Json[] = [];
  const pending: Array<() => void> = [];
  let failNext = false;
  const io = {
    get: async () => structuredClone(doc),
    put: (patch: Json) =>
      new Promise<Json>((resolve, reject) => {
        puts.push(patch);
        pending.push(() => {
          if (failNext) {
            failNext = false;
            return reject(new Error("save failed"));
          }
          doc = mergePatch(doc, patch) as Json;
          resolve(structuredClone(doc));
        });
      }),
  };
  return {
    io, puts,
    set: (d: Json) => (doc = d),
    get doc() { return doc; },
    failNext: () => (failNext = true),
    async answer() {
      await new Promise((r) => setTimeout(r, 0));
      pending.shift()?.();
      await new Promise((r) => setTimeout(r, 0));
    },
  };
}

describe("config saver", () => {
  it("sends one save at a time, merges what waits, and the answer becomes the page's", async () => {
    const srv = fakeServer({ proxy_port: 8888, dns: { primary: "", secondary: "" }, recording: { auto_start: true } });
    const s = new ConfigSaver(srv.io, () => {});
    await s.load();
    const first = s.save(patchAt(["dns", "primary"], "8.8.8.8"));
    void s.save(patchAt(["dns", "secondary"], "1.1.1.1"));
    const third = s.save(patchAt(["dns", "secondary"], "8.8.4.4"));
    expect(srv.puts).toEqual([{ dns: { primary: "8.8.8.8" } }]);
    expect(s.view()).toMatchObject({ dns: { primary: "8.8.8.8", secondary: "8.8.4.4" } });
    // Meanwhile an MCP tool changes what this page does not show.
    srv.set({ ...srv.doc, recording: { auto_start: false } });
    await srv.answer();
    expect(await first).toBe(true);
    expect(srv.puts[1]).toEqual({ dns: { secondary: "8.8.4.4" } });
    await srv.answer();
    expect(await third).toBe(true);
    expect(s.view()).toEqual({ proxy_port: 8888, dns: { primary: "8.8.8.8", secondary: "8.8.4.4" }, recording: { auto_start: false } });
  });

  it("keeps the previous values when a save fails, and says so on the console", async () => {
    const srv = fakeServer({ recording: { auto_start: true } });
    const log = vi.fn();
    const s = new ConfigSaver(srv.io, log);
    await s.load();
    srv.failNext();
    const done = s.save(patchAt(["recording", "auto_start"], false));
    expect(s.view()).toEqual({ recording: { auto_start: false } });
    await srv.answer();
    expect(await done).toBe(false);
    expect(s.view()).toEqual({ recording: { auto_start: true } });
    expect(log).toHaveBeenCalledWith("Failed to save config:", expect.any(Error));
  });

  it("applies a list edit to the list as the server holds it then", async () => {
    const srv = fakeServer({ dns: { overrides: [{ hostname: "a", ip: "1.1.1.1" }] } });
    const s = new ConfigSaver(srv.io, () => {});
    await s.load();
    // An override added elsewhere after the page loaded is kept.
    srv.set({ dns: { overrides: [{ hostname: "a", ip: "1.1.1.1" }, { hostname: "mcp", ip: "2.2.2.2" }] } });
    const done = s.editList(["dns", "overrides"], (l) => [...l, { hostname: "b", ip: "3.3.3.3" }]);
    await srv.answer();
    expect(await done).toBe(true);
    expect(srv.puts).toEqual([{ dns: { overrides: [{ hostname: "a", ip: "1.1.1.1" }, { hostname: "mcp", ip: "2.2.2.2" }, { hostname: "b", ip: "3.3.3.3" }] } }]);
  });

  it("shows nothing until loaded and reports a failed load", async () => {
    const s = new ConfigSaver({ get: () => Promise.reject(new Error("404")), put: async () => ({}) }, () => {});
    expect(s.view()).toBeNull();
    expect(await s.load()).toBeNull();
    expect(s.loaded()).toBe(false);
  });
});

describe("rule dialogs", () => {
  const url = "https://api.example.com:8443/v1/users?id=1";
  it.each([
    ["new", {}, { fromScheme: "https", fromHost: "", fromPort: "", fromPath: "/*", toScheme: "http", toHost: "localhost", toPort: "3000", toPath: "/*", preserveHost: false }],
    ["url", { url }, { fromScheme: "https", fromHost: "api.example.com", fromPort: "8443", fromPath: "/v1/users*", toScheme: "http", toHost: "localhost", toPort: "3000", toPath: "/*", preserveHost: false }],
    ["url without port", { url: "http://a.test/x" }, { fromScheme: "http", fromHost: "a.test", fromPort: "", fromPath: "/x*" }],
    ["edit", { rule: { id: "mr-1", from_scheme: "http", from_host: "a", from_port: 0, from_path: "/p", to_scheme: "https", to_host: "b", to_port: 9000, to_path: "/q", preserve_host: true, enabled: false } },
      { fromScheme: "http", fromHost: "a", fromPort: "", fromPath: "/p", toScheme: "https", toHost: "b", toPort: "9000", toPath: "/q", preserveHost: true }],
  ])("map remote starts: %s", (_, ctx, want) => expect(mapRemoteStart(ctx)).toMatchObject(want));

  it("map remote body: ports as numbers or absent, in the record's key order", () => {
    const f = { ...mapRemoteStart({ url }), toPort: "" };
    const body = mapRemoteBody(f, "mr-5", true);
    expect(body).toEqual({ id: "mr-5", from_scheme: "https", from_host: "api.example.com", from_port: 8443, from_path: "/v1/users*", to_scheme: "http", to_host: "localhost", to_path: "/*", preserve_host: false, enabled: true });
    expect(Object.keys(body)).toEqual(["id", "from_scheme", "from_host", "from_port", "from_path", "to_scheme", "to_host", "to_path", "preserve_host", "enabled"]);
    expect("to_port" in body).toBe(false);
    expect(mapRemoteInvalid({ ...f, fromHost: "  " })).toBe(true);
    expect(mapRemoteInvalid({ ...f, toPort: "70000" })).toBe(true);
    expect(mapRemoteInvalid(f)).toBe(false);
  });

  it("editing keeps the id and enabled; a new rule is enabled with a new id", () => {
    expect(identity({ rule: { id: "mr-1", enabled: false } }, () => "x")).toEqual({ id: "mr-1", enabled: false, editing: true });
    expect(identity({ url }, () => "mr-99")).toEqual({ id: "mr-99", enabled: true, editing: false });
  });

  it.each([
    ["no method chosen stores all five", [], ["GET", "POST", "PUT", "DELETE", "PATCH"]],
    ["chosen ones in pill order", ["PATCH", "GET"], ["GET", "PATCH"]],
  ])("breakpoint: %s", (_, methods, want) => {
    const body = breakpointBody({ ...breakpointStart({}), methods }, "bp-1", true);
    expect(body.methods).toEqual(want);
  });

  it("breakpoint: starts, Any both ways, condition left out when empty", () => {
    expect(breakpointStart({})).toEqual({ pattern: "*", methods: [], pauseRequest: true, pauseResponse: false, condition: "" });
    expect(breakpointStart({ url }).pattern).toBe("*/v1/users*");
    const stored = breakpointBody(breakpointStart({ url }), "bp-1", true);
    expect(stored).toEqual({ id: "bp-1", url_pattern: "*/v1/users*", methods: ["GET", "POST", "PUT", "DELETE", "PATCH"], pause_on_request: true, pause_on_response: false, enabled: true });
    expect(breakpointStart({ rule: stored }).methods).toEqual([]); // reopens with Any
    expect(breakpointStart({ rule: { ...stored, methods: ["POST"] } }).methods).toEqual(["POST"]);
    expect(breakpointBody({ ...breakpointStart({}), condition: " status >= 400 " }, "bp", true).condition).toBe("status >= 400");
    expect(toggleMethod(["GET", "POST"], "GET")).toEqual(["POST"]);
    expect(toggleMethod(["GET"], null)).toEqual([]);
  });

  it("rewrite: rows without a header name are dropped; remove carries no value", () => {
    const f = rewriteStart({ url });
    expect(f).toEqual({ pattern: "*/v1/users*", method: "", actions: [{ type: "modify_header", where: "request", header: "", value: "" }] });
    f.actions = [
      { type: "add_header", where: "response", header: " X-Debug ", value: "1" },
      { type: "modify_header", where: "request", header: "  ", value: "ignored" },
      { type: "remove_header", where: "request", header: "Cookie", value: "left over" },
    ];
    expect(rewriteBody({ ...f, method: "POST" }, "rw-1", false)).toEqual({
      id: "rw-1", url_pattern: "*/v1/users*", method: "POST", enabled: false,
      actions: [{ type: "add_header", where: "response", header: "X-Debug", value: "1" }, { type: "remove_header", where: "request", header: "Cookie", value: "" }],
    });
    expect(rewriteStart({ rule: { id: "rw", url_pattern: "*", method: "GET", actions: null } }).actions).toHaveLength(1);
  });

  it("map local: both fields, the URL as pattern", () => {
    expect(mapLocalStart({ url })).toEqual({ pattern: url, localPath: "" });
    expect(mapLocalInvalid(mapLocalStart({ url }))).toBe(true);
    expect(mapLocalBody({ pattern: url, localPath: " /tmp/a.json " }, "u-1", true)).toEqual({ id: "u-1", url_pattern: url, local_path: "/tmp/a.json", enabled: true });
  });

  it("rules table texts", () => {
    expect(delayText({ delay: 2_000_000_000 })).toBe("2000 ms");
    expect(delayText({ delay: 500 })).toBe("0.001 ms");
    expect(pauseOnKey({ pause_on_request: true, pause_on_response: true })).toBe("settings.pauseBoth");
    expect(pauseOnKey({})).toBe("settings.pauseNone");
  });
});

describe("help facts", () => {
  it("MCP snippets register the stdio server", () => {
    expect(JSON.parse(mcpSnippet("claude"))).toEqual({ mcpServers: { vantrel: { command: "vantrel", args: ["mcp"], transport: "stdio" } } });
    expect(JSON.parse(mcpSnippet("vscode"))).toEqual({ mcp: { servers: { vantrel: { command: "vantrel", args: ["mcp"], transport: "stdio" } } } });
  });
  it("runtime is the user agent's last word", () => {
    expect(runtimeOf("Mozilla/5.0 (X11) Chrome/120.0 Safari/537.36")).toBe("Safari/537.36");
    expect(runtimeOf("")).toBe("WebView");
  });
});
