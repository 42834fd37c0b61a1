import { describe, expect, it } from "vitest";
import { normalizeRecord } from "../api/types";
import { rec, ua } from "../test/fixtures";
import { bodyKindCases } from "./body.cases";
import { requestBodyKind, responseBodyKind, prettyJSON, unwrapJSONP } from "./body";
import { avatarColor, avatarHue, clientFromUserAgent, clientOf } from "./client";
import { requestCookies, responseCookies } from "./cookies";
import { curlCommand, shellQuote } from "./curl";
import { compileFilter, DEFAULT_FILTER } from "./filter";
import { formatDetailDuration, formatDetailSize, formatDuration, formatPhase, formatSize, methodBadge, statusClass } from "./format";
import { apiOrigin, readPageGlobal } from "./global";
import { platformOf } from "./platform";
import { asPalette, asTheme, resolveTheme } from "./prefs";
import { bareHost, isSSLIntercepted } from "./sslHost";
import { timingBars } from "./timing";
import { execFileSync } from "node:child_process";

describe("client attribution", () => {
  it.each([
    ["Mozilla/5.0 (Macintosh) AppleWebKit/537.36 Chrome/120.0 Safari/537.36 Edg/120.0", "Microsoft Edge", "browser"],
    ["Mozilla/5.0 Chrome/120.0 Safari/537.36 OPR/106.0", "Opera", "browser"],
    ["Mozilla/5.0 (X11; Linux) AppleWebKit/537.36 (KHTML) Chrome/120.0.0 Safari/537.36", "Google Chrome", "browser"],
    ["Mozilla/5.0 (X11; rv:121.0) Gecko/20100101 Firefox/121.0", "Firefox", "browser"],
    ["Mozilla/5.0 (Macintosh) AppleWebKit/605 Version/17.1 Safari/605.1.15", "Safari", "browser"],
    ["Safari/605.1.15 Chrome/120", "Unknown", "unknown"], // order matters: Chrome must come before Safari
    ["curl/8.5.0", "curl", "app"],
    ["Wget/1.21", "Wget", "app"],
    ["python-requests/2.31", "Python Requests", "app"],
    ["python-httpx/0.27", "Python HTTPX", "app"],
    ["axios/1.6.0", "Axios", "app"],
    ["node-fetch/1.0", "Node Fetch", "app"],
    ["okhttp/4.12.0", "OkHttp", "app"],
    ["Go-http-client/1.1", "Go HTTP", "app"],
    ["Java/17.0.2", "Java HTTP", "app"],
    ["PostmanRuntime/7.36.0", "Postman", "app"],
    ["Insomnia/2023.5", "Insomnia", "app"],
    ["HTTPie/3.2.2", "HTTPie", "app"],
    ["Weather/3.1 CFNetwork/1490 Darwin/23.2.0", "Weather", "app"],
    ["CFNetwork/1490 Darwin/23.2.0", "macOS App", "app"],
    ["CFNetwork/1490.0.4 CFNetwork/1 Darwin/23", "macOS App", "app"],
    ["My_App-2/1 CFNetwork/1 Darwin/23", "My_App-2", "app"],
    ["1App/1 CFNetwork/1", "Unknown", "unknown"],
    ["", "Unknown", "unknown"],
    ["something else", "Unknown", "unknown"],
  ])("%s -> %s", (agent, name, kind) => {
    expect(clientFromUserAgent(agent)).toEqual({ name, kind });
  });

  it("prefers the process name, then either spelling of User-Agent", () => {
    expect(clientOf(rec({ process_name: "Google Chrome Helper", ...ua("curl/8") }))).toEqual({ name: "Google Chrome Helper", kind: "browser" });
    expect(clientOf(rec({ process_name: "Postman" }))).toEqual({ name: "Postman", kind: "app" });
    expect(clientOf(rec({ request_headers: { "user-agent": ["PostmanRuntime/7"] } }))).toEqual({ name: "Postman", kind: "app" });
    expect(clientOf(rec())).toEqual({ name: "Unknown", kind: "unknown" });
  });

  it("hashes names to avatar colours like the 32-bit string hash", () => {
    // h = code + h*31 with wrap-around, absolute value mod 360
    expect(avatarHue("")).toBe(0);
    expect(avatarHue("A")).toBe(65);
    expect(avatarHue("curl")).toBe(3065388 % 360);
    // overflows 32 bits: Java's "polygenelubricants".hashCode() is Integer.MIN_VALUE
    expect(avatarHue("polygenelubricants")).toBe(Math.abs(-2147483648) % 360);
    expect(avatarColor("中文")).toBe(`hsl(${Math.abs(0x4e2d * 31 + 0x6587) % 360}, 55%, 45%)`);
  });
});

describe("formats", () => {
  it.each([
    [0, "—"], [1, "1B"], [1023, "1023B"], [1024, "1.0KB"], [1536, "1.5KB"], [1048575, "1024.0KB"], [1048576, "1.0MB"], [5 * 1048576 + 1, "5.0MB"],
  ])("size %d -> %s", (n, want) => expect(formatSize(n)).toBe(want));

  it.each([[0, "—"], [0.4, "0ms"], [12.6, "13ms"], [999, "999ms"], [1000, "1.0s"], [15360, "15.4s"]])(
    "duration %d -> %s",
    (n, want) => expect(formatDuration(n)).toBe(want),
  );

  it("maps status codes, methods and the detail panel's forms", () => {
    expect([0, 101, 200, 299, 304, 400, 499, 500, 503].map(statusClass)).toEqual(
      ["muted", "muted", "ok", "ok", "muted", "warning", "warning", "error", "error"],
    );
    expect(["delete", "get", "PATCH", ""].map(methodBadge)).toEqual(["DEL", "GET", "PATCH", "—"]);
    expect([999, 1000, 1234].map(formatDetailDuration)).toEqual(["999ms", "1.00s", "1.23s"]);
    expect(formatDetailSize(1023, 200)).toBe("1023 B");
    expect(formatDetailSize(1536, 204)).toBe("1.5 KB");
    expect(formatDetailSize(3 * 1048576 + 52429, 299)).toBe("3.05 MB");
    expect(formatDetailSize(1536, 404)).toBe("—");
    expect([0, 0.4, 1, 2.5].map(formatPhase)).toEqual(["—", "<1ms", "1ms", "3ms"]);
  });
});

describe("filter", () => {
  const rows = [
    rec({ method: "GET", status_code: 200, host: "api.example", path: "/users" }),
    rec({ method: "DELETE", status_code: 204, host: "api.example", path: "/users/1" }),
    rec({ method: "post", status_code: 404, host: "cdn.example", path: "/x", request_body: "q=Token" }),
    rec({ method: "PUT", status_code: 302, host: "other", path: "/" }),
    rec({ method: "GET", status_code: 503, host: "b", path: "/", response_body: '{"access_TOKEN":"z"}' }),
    rec({ method: "GET", status_code: 0, host: "c", path: "/(a+b)" }),
  ];
  const ids = (f: Partial<typeof DEFAULT_FILTER>) => {
    const test = compileFilter({ ...DEFAULT_FILTER, ...f });
    return rows.map((r, i) => (test(r) ? i : -1)).filter((i) => i >= 0);
  };
  it.each([
    [{}, [0, 1, 2, 3, 4, 5]],
    [{ method: "DEL" }, [1]],
    [{ method: "POST" }, [2]],
    [{ status: "2xx" }, [0, 1]],
    [{ status: "4xx" }, [2]],
    [{ status: "5xx" }, [4]],
    [{ search: "token" }, [2, 4]],
    [{ search: "USERS" }, [0, 1]],
    [{ search: "(a+" }, [5]],
    [{ search: "token", status: "5xx" }, [4]],
    [{ method: "GET", search: "nothing" }, []],
  ] as const)("%j", (f, want) => expect(ids(f as never)).toEqual(want));
});

describe("SSL host test", () => {
  it.each([
    ["api.example.com", true, ["*.example.com"], [], true],
    ["example.com", true, ["*.example.com"], [], false],
    ["a.b.example.com", true, ["*.example.com"], [], false], // "*" never spans a dot here
    ["API.Example.com", true, ["*.EXAMPLE.com"], [], true],
    ["x.y", true, ["*"], [], true],
    ["x.y", false, ["*"], [], false],
    ["api.example.com", true, ["*"], ["*.example.com"], false],
    ["shop.example.com", true, ["shop.example.com"], [], true],
    ["ashop.example.com", true, ["shop.example.com"], [], false],
    ["a.example.com", true, ["a.*.com"], [], true],
    ["a..com", true, ["a.*.com"], [], false],
    ["api.example.com", true, [], [], false],
  ])("%s enabled=%s in %j out %j -> %s", (host, enabled, inc, exc, want) => {
    expect(isSSLIntercepted(host, enabled, inc, exc)).toBe(want);
  });
  it("strips ports only", () => {
    expect(["a.example:8443", "a.example", "[::1]:80", "a:b"].map(bareHost)).toEqual(["a.example", "a.example", "[::1]", "a:b"]);
  });
});

describe("cURL text", () => {
  it("quotes every word so that captured text stays data in a shell", () => {
    const hostile = rec({
      method: "POST",
      url: "http://x/'; touch /tmp/pwned; echo '",
      request_headers: { "X-A": ["it's"], Accept: ["*/*", "text/html"] },
      request_body: `{"a":"'$(id)'"}`,
    });
    const cmd = curlCommand(hostile);
    expect(cmd).toBe(
      [
        "curl -X POST 'http://x/'\\''; touch /tmp/pwned; echo '\\'''",
        "  -H 'X-A: it'\\''s'",
        "  -H 'Accept: */*'",
        "  -H 'Accept: text/html'",
        `  -d '{"a":"'\\''$(id)'\\''"}'`,
      ].join(" \\\n"),
    );
    // A real shell reads back exactly the captured texts.
    const argv = execFileSync("sh", ["-c", `set -- ${cmd.replace(/^curl /, "").replace(/ \\\n/g, " ")}; for a; do printf '%s\\0' "$a"; done`]).toString().split("\0");
    expect(argv.slice(0, -1)).toEqual([
      "-X", "POST", "http://x/'; touch /tmp/pwned; echo '", "-H", "X-A: it's", "-H", "Accept: */*", "-H", "Accept: text/html", "-d", `{"a":"'$(id)'"}`,
    ]);
    expect(shellQuote("")).toBe("''");
  });
  it("leaves out -d without a body", () => {
    expect(curlCommand(rec({ url: "http://a/" , request_headers: {} }))).toBe("curl -X GET 'http://a/'");
  });
});

describe("cookies", () => {
  it("splits request cookies from every Cookie value", () => {
    const h = { Cookie: ["a=1; b=x=y", "flag; c="], cookie: ["d=4"] };
    expect(requestCookies(h)).toEqual([
      { name: "a", value: "1" }, { name: "b", value: "x=y" }, { name: "flag", value: "" }, { name: "c", value: "" }, { name: "d", value: "4" },
    ]);
  });
  it("reads Set-Cookie attributes case-insensitively", () => {
    const got = responseCookies({
      "Set-Cookie": ["sid=abc; Path=/; Domain=.ex.com; HttpOnly; Secure", "t=1; Max-Age=60", "u=2; max-age=5; expires=Wed, 21 Oct 2026 07:28:00 GMT"],
      "set-cookie": ["plain"],
    });
    expect(got).toEqual([
      { name: "sid", value: "abc", domain: ".ex.com", path: "/", expires: "", httpOnly: true, secure: true },
      { name: "t", value: "1", domain: "", path: "", expires: "max-age=60", httpOnly: false, secure: false },
      { name: "u", value: "2", domain: "", path: "", expires: "Wed, 21 Oct 2026 07:28:00 GMT", httpOnly: false, secure: false },
      { name: "plain", value: "", domain: "", path: "", expires: "", httpOnly: false, secure: false },
    ]);
  });
});

describe("body kinds and JSONP", () => {
  it.each(bodyKindCases)("response %s -> %s", (ct, kind) => expect(responseBodyKind(ct)).toBe(kind));
  it.each([
    ["application/json", "json"], ["application/soap+xml", "xml"], ["text/html", "html"], ["text/javascript", "javascript"], ["text/plain", "text"], ["", "text"],
  ])("request %s -> %s", (ct, kind) => expect(requestBodyKind(ct)).toBe(kind));
  it.each([
    ['cb({"a":1});', '{"a":1}'],
    ['  jQuery123_4.x ( [1,2] )  ', " [1,2] "],
    ['{"a":1}', '{"a":1}'],
    ['cb({"a":1}) trailing', 'cb({"a":1}) trailing'],
    ["1cb(2)", "1cb(2)"],
  ])("unwraps %s", (text, want) => expect(unwrapJSONP(text)).toBe(want));
  it("pretty-prints only JSON that parses", () => {
    expect(prettyJSON('{"a":[1,{"b":null}]}')).toBe('{\n  "a": [\n    1,\n    {\n      "b": null\n    }\n  ]\n}');
    expect(prettyJSON("{nope")).toBeNull();
  });
});

describe("record headers", () => {
  it("keeps a well-formed table as sent and repairs any other", () => {
    const good = { Accept: ["*/*", "text/html"], "X-Empty": [] };
    expect(normalizeRecord({ id: "x", request_headers: good })!.request_headers).toBe(good);
    const cases: Array<[unknown, Record<string, string[]>]> = [
      [{ A: "one", B: ["x", 2, null, "y"], C: 3, D: null }, { A: ["one"], B: ["x", "y"] }],
      [["A", "b"], {}],
      ["Accept: */*", {}],
      [null, {}],
    ];
    for (const [raw, want] of cases) expect(normalizeRecord({ id: "x", response_headers: raw })!.response_headers).toEqual(want);
  });
});

describe("timing scale", () => {
  const t = (p: Partial<Record<string, number>>) => normalizeRecord({ id: "x", timing: p })!.timing;
  it("uses the phase sum when the duration is 0 and never divides by zero", () => {
    const a = timingBars(0, t({ dns_lookup: 0.4, tcp_connect: 3, waiting_ttfb: 6.6 }));
    expect(a.total).toBe(10);
    expect(a.bars.map((b) => [b.key, +b.startPct.toFixed(1), +b.widthPct.toFixed(1)])).toEqual([
      ["dns_lookup", 0, 4], ["tcp_connect", 4, 30], ["tls_handshake", 34, 0], ["request_sent", 34, 0], ["waiting_ttfb", 34, 66], ["content_download", 100, 0],
    ]);
    expect(timingBars(0, t({})).bars.every((b) => b.widthPct === 0 && b.startPct === 0)).toBe(true);
  });
  it("scales to the larger of duration and sum, with a minimum visible width", () => {
    const a = timingBars(1000, t({ dns_lookup: 1, waiting_ttfb: 500 }));
    expect(a.total).toBe(1000);
    expect(a.bars[0].widthPct).toBe(0.5);
    expect(a.bars[4].widthPct).toBe(50);
    const b = timingBars(100, t({ waiting_ttfb: 400 }));
    expect(b.total).toBe(100);
    expect(b.bars[4].widthPct).toBe(100);
  });
});

describe("platform, page global, preferences", () => {
  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", "macos"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "windows"],
    ["Mozilla/5.0 (X11; Linux x86_64)", "linux"],
    ["something WIN32", "windows"],
    ["Mozilla/5.0 (X11; CrOS x86_64) Darwin-ish", "linux"],
  ])("%s -> %s", (uaText, want) => expect(platformOf(uaText)).toBe(want));

  it("reads the page global with defaults for missing or bad keys", () => {
    expect(readPageGlobal(undefined)).toEqual({ apiPort: 18080, isDebug: false, currentEnv: "production", version: "dev" });
    expect(readPageGlobal({ apiPort: 18085, isDebug: true, currentEnv: "testing", version: "1.2" })).toEqual({
      apiPort: 18085, isDebug: true, currentEnv: "testing", version: "1.2",
    });
    expect(readPageGlobal({ apiPort: "1", isDebug: "true", currentEnv: "staging", version: 3 })).toEqual({
      apiPort: 18080, isDebug: false, currentEnv: "production", version: "dev",
    });
  });

  it("calls the page's own origin only when the program served it", () => {
    expect(apiOrigin({ protocol: "http:", host: "127.0.0.1:18085", port: "18085" }, 18085)).toBe("http://127.0.0.1:18085");
    expect(apiOrigin({ protocol: "http:", host: "localhost:5173", port: "5173" }, 18085)).toBe("http://localhost:18085");
    expect(apiOrigin({ protocol: "file:", host: "", port: "" }, 18080)).toBe("http://localhost:18080");
  });

  it("reads stored values that are not allowed as the defaults", () => {
    expect([asTheme("dark"), asTheme("system"), asTheme("blue"), asTheme(null)]).toEqual(["dark", "system", "light", "light"]);
    expect([asPalette("zhuyun"), asPalette("foo"), asPalette(null)]).toEqual(["zhuyun", "shuimo", "shuimo"]);
    expect([resolveTheme("system", true), resolveTheme("system", false), resolveTheme("light", true)]).toEqual(["dark", "light", "light"]);
  });
});
