import { methodBadge, statusClass, statusText } from "../lib/format";
import { avatarColor, KNOWN_CLIENT_ICONS, type ClientInfo } from "../lib/client";
import { Icon } from "./Icon";
import type { IconName } from "./iconNames";

export function MethodBadge({ method }: { method: string }) {
  const m = methodBadge(method);
  return <span className={`method m-${m}`}>{m}</span>;
}

export function StatusCode({ code }: { code: number }) {
  return <span className={`status s-${statusClass(code)}`}>{statusText(code)}</span>;
}

export function ClientIcon({ info }: { info: ClientInfo }) {
  const known = KNOWN_CLIENT_ICONS[info.name];
  if (known) return <Icon name={known as IconName} />;
  if (info.kind === "unknown") return <Icon name="unknown" />;
  return (
    <span className="avatar" style={{ background: avatarColor(info.name) }}>
      {(info.name[0] ?? "?").toUpperCase()}
    </span>
  );
}

const siteIconURL: string = import.meta.env.VITE_SITE_ICON_URL ?? "";

// The globe, unless a site-icon service was configured at build time (off by
// default: no captured host name leaves the machine).
export function SiteIcon({ host, lockOnly }: { host: string; lockOnly: boolean }) {
  if (lockOnly) return <Icon name="lock" />;
  if (!siteIconURL) return <Icon name="globe" />;
  const src = siteIconURL.replace("{host}", encodeURIComponent(host.split(":")[0])).replace("{size}", "32");
  return <SiteImage src={src} />;
}

function SiteImage({ src }: { src: string }) {
  return (
    <img
      className="icon"
      src={src}
      alt=""
      referrerPolicy="no-referrer"
      onError={(e) => {
        (e.currentTarget as HTMLImageElement).style.display = "none";
      }}
    />
  );
}
