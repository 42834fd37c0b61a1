/// <reference types="vite/client" />
interface ImportMetaEnv {
  readonly VITE_USAGE_URL?: string;
  readonly VITE_SITE_ICON_URL?: string;
  readonly VITE_API_PORT?: string;
}
