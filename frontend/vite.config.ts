import fs from "node:fs";
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { FIRST_PAGE_PATH } from "./src/api/firstPage.ts";

// The style sheet goes into the page itself: the frame in index.html is then
// painted as soon as the page has arrived, without waiting for a second file.
function inlineStyles(): Plugin {
  return {
    name: "vantrel-inline-styles",
    apply: "build",
    enforce: "post",
    generateBundle(_options, bundle) {
      const page = bundle["index.html"];
      if (!page || page.type !== "asset") return;
      let html = String(page.source);
      for (const [name, file] of Object.entries(bundle)) {
        if (file.type !== "asset" || !name.endsWith(".css")) continue;
        const link = new RegExp(`<link rel="stylesheet"[^>]*href="/${name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}"[^>]*>`);
        if (!link.test(html)) continue;
        html = html.replace(link, () => `<style>${String(file.source).replace(/<\/style/gi, "<\\/style")}</style>`);
        delete bundle[name];
      }
      page.source = html;
    },
  };
}

// The first page's address, asked for by the page's head (api/firstPage.ts).
function firstPageURL(): Plugin {
  return {
    name: "vantrel-first-page",
    transformIndexHtml: (html) => html.replace("%VANTREL_FIRST_PAGE%", FIRST_PAGE_PATH),
  };
}

// The icons' symbols go into the page itself: a <use> of an outside file costs a
// request and a separate SVG document per symbol before the icon shows.
function inlineIcons(): Plugin {
  const file = new URL("./src/components/icons.svg", import.meta.url);
  return {
    name: "vantrel-inline-icons",
    transformIndexHtml: (html) => {
      const sprite = fs
        .readFileSync(file, "utf8")
        .replace(/<svg /, '<svg aria-hidden="true" ')
        .replace(/ id="/g, ' id="i-')
        .replace(/>\s+</g, "><")
        .trim();
      return html.replace("<!--VANTREL_ICONS-->", () => sprite);
    },
  };
}

// Build-time options (empty by default, so nothing leaves the machine):
//   VITE_USAGE_URL      address that receives batches of usage events
//   VITE_SITE_ICON_URL  site-icon service, "{host}" and "{size}" replaced
//   VITE_WEBSITE_URL    product web site (Help > About), VITE_PRIVACY_URL privacy policy (Settings > Privacy)
//   VITE_API_PORT       API port the dev server's page talks to (default 18080)
export default defineConfig({
  plugins: [react(), firstPageURL(), inlineIcons(), inlineStyles()],
  base: "/",
  build: {
    outDir: "dist",
    assetsDir: "assets",
    sourcemap: false,
    chunkSizeWarningLimit: 2000,
  },
  worker: { format: "es" },
  server: { port: 5173, strictPort: false },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
} as any);
