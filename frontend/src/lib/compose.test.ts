import { describe, expect, it } from "vitest";
import { base64UTF8, composeRequest, headerRowsOf } from "./compose";

describe("composer", () => {
  it("encodes Basic credentials as UTF-8 before base64", () => {
    expect(base64UTF8("user:pass")).toBe("dXNlcjpwYXNz");
    expect(base64UTF8("josé:密码")).toBe(Buffer.from("josé:密码", "utf8").toString("base64"));
  });

  it.each([
    ["GET", { kind: "bearer", token: "t0k" }, [["A", "1"], ["Authorization", "Bearer t0k"]], undefined],
    ["HEAD", { kind: "none" }, [["A", "1"]], undefined],
    ["POST", { kind: "basic", user: "ü", password: "" }, [["A", "1"], ["Authorization", "Basic " + Buffer.from("ü:").toString("base64")]], "{}"],
    ["PUT", { kind: "bearer", token: "" }, [["A", "1"]], "{}"],
  ] as const)("%s with %j", (method, auth, headers, body) => {
    const rows = [
      { on: true, name: " A ", value: "1" },
      { on: false, name: "B", value: "2" },
      { on: true, name: "  ", value: "no name" },
    ];
    expect(composeRequest(method, rows, auth as never, "{}")).toEqual({ headers, body });
  });

  it("starts from the first eight headers, or one empty row", () => {
    const h = Object.fromEntries(Array.from({ length: 10 }, (_, i) => [`H${i}`, ["a", "b"]]));
    const rows = headerRowsOf(h);
    expect(rows.length).toBe(8);
    expect(rows[0]).toEqual({ on: true, name: "H0", value: "a, b" });
    expect(headerRowsOf(undefined)).toEqual([{ on: true, name: "", value: "" }]);
  });
});
