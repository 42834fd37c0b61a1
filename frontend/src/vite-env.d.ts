/// <reference types="vite/client" />
interface ImportMetaEnv {
  readonly VITE_USAGE_URL?: string;
  readonly VITE_SITE_ICON_URL?: string;
  readonly VITE_API_PORT?: string;
  readonly VITE_PRIVACY_URL?: string;
  readonly VITE_WEBSITE_URL?: string;
}
