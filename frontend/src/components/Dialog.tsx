// The frame of every dialog: backdrop, Escape and a close button (left on macOS).
import { useEffect, type ReactNode } from "react";
import { platformOf } from "../lib/platform";
import { Icon } from "./Icon";

const isMac = typeof navigator !== "undefined" && platformOf(navigator.userAgent) === "macos";

export function Dialog({
  title,
  onClose,
  children,
  wide,
  closable = true,
  testId,
}: {
  title: ReactNode;
  onClose: () => void;
  children: ReactNode;
  wide?: boolean;
  closable?: boolean;
  testId?: string;
}) {
  useEffect(() => {
    if (!closable) return;
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    document.addEventListener("keydown", key);
    return () => document.removeEventListener("keydown", key);
  }, [onClose, closable]);
  return (
    <div className="backdrop" onMouseDown={(e) => closable && e.target === e.currentTarget && onClose()}>
      <div className={`dialog${wide ? " wide" : ""}${isMac ? " mac" : ""}`} role="dialog" aria-modal="true" data-testid={testId}>
        {closable && (
          <button className="xbtn" aria-label="close" onClick={onClose}>
            <Icon name="close" />
          </button>
        )}
        <h2>{title}</h2>
        {children}
      </div>
    </div>
  );
}
