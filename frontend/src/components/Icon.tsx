import type { IconName } from "./iconNames";

export function Icon({ name, className = "icon", title }: { name: IconName; className?: string; title?: string }) {
  return (
    <svg className={className} aria-hidden={title ? undefined : true} role={title ? "img" : undefined}>
      {title && <title>{title}</title>}
      <use href={`#i-${name}`} />
    </svg>
  );
}
