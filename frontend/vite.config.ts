import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// Build-time options (empty by default, so nothing leaves the machine):
//   VITE_USAGE_URL      address that receives batches of usage events
//   VITE_SITE_ICON_URL  site-icon service, "{host}" and "{size}" replaced
//   VITE_WEBSITE_URL    product web site (Help > About), VITE_PRIVACY_URL privacy policy (Settings > Privacy)
//   VITE_API_PORT       API port the dev server's page talks to (default 18080)
export default defineConfig({
  plugins: [react()],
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
