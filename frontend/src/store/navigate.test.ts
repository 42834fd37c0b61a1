import { describe, expect, it } from "vitest";
import { applyMessages } from "./app";
import { ui } from "./ui";

const nav = (screen: unknown) => applyMessages([{ type: "navigate", data: { screen } }]);

describe("navigate events", () => {
  it("open the screen named, close the overlays on traffic, ignore anything else", () => {
    nav("breakpoints");
    expect(ui().settings).toEqual({ open: true, page: "breakpoints" });
    nav("help");
    expect(ui().help).toEqual({ open: true, page: "getting-started" });
    expect(ui().settings.open).toBe(false);
    nav("settings");
    expect(ui().settings).toEqual({ open: true, page: "proxy" });
    expect(ui().help.open).toBe(false);
    for (const junk of ["nope", "Settings", 42, null]) nav(junk);
    applyMessages([{ type: "navigate", data: "ssl" }]);
    expect(ui().settings).toEqual({ open: true, page: "proxy" });
    nav("traffic");
    expect(ui().settings.open || ui().help.open).toBe(false);
  });
});
