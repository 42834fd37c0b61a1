// The request and group menus of the traffic view.
import type { MenuItem } from "../../components/ContextMenu";
import type { CaptureRecord } from "../../api/types";
import type { T } from "../../i18n/useT";
import { curlCommand } from "../../lib/curl";
import { bareHost, isSSLIntercepted } from "../../lib/sslHost";
import { recordsBelow, type TreeRow } from "../../lib/tree";
import {
  clearCaptures, collapseAll, copyText, expandAll, hideRecords, isPinned, openDialog, replay, saveRequest,
  saveResponse, setFilter, setSSL, togglePin, withBodies,
} from "../../store/app";
import { records } from "../../store/records";
import { ui } from "../../store/ui";

function sslFor(host: string): boolean {
  const s = ui().status;
  return isSSLIntercepted(bareHost(host), s.sslEnabled, s.includeHosts, s.excludeHosts);
}

export function requestMenu(r: CaptureRecord, t: T): MenuItem[] {
  const items: MenuItem[] = [
    { label: t("contextMenu.copyUrl"), shortcut: "⌘C", run: () => void copyText(r.url) },
    { label: t("contextMenu.copyCurl"), shortcut: "⌘⇧C", run: () => void withBodies(r).then((w) => copyText(curlCommand(w))) },
    {
      label: t("contextMenu.copyResponseBody"),
      disabled: !r.partial && !r.response_body,
      run: () => void withBodies(r).then((w) => copyText(w.response_body)),
    },
    "separator",
    { label: t("contextMenu.repeat"), shortcut: "⌘R", run: () => void replay(r.id) },
    { label: t("contextMenu.repeatAdvanced"), run: () => openDialog({ kind: "repeat-advanced", url: r.url, method: r.method, recordId: r.id }) },
    { label: t("contextMenu.compose"), run: () => ui().set({ selectedId: r.id, detailTab: "compose" }) },
    "separator",
    { label: t("contextMenu.addBreakpoint"), run: () => openDialog({ kind: "breakpoint", url: r.url }) },
    { label: t("contextMenu.mapRemote"), run: () => openDialog({ kind: "map-remote", url: r.url }) },
    { label: t("contextMenu.mapLocal"), run: () => openDialog({ kind: "map-local", url: r.url }) },
    { label: t("contextMenu.rewrite"), run: () => openDialog({ kind: "rewrite", url: r.url }) },
    "separator",
  ];
  const host = bareHost(r.host);
  if (r.tls || r.method.toUpperCase() === "CONNECT") {
    const on = sslFor(r.host);
    items.push({ label: t(on ? "contextMenu.disableSsl" : "contextMenu.enableSsl"), run: () => void setSSL(host, !on) });
  }
  items.push(
    { label: t(isPinned(r.host) ? "contextMenu.unpinDomain" : "contextMenu.pinDomain"), run: () => void togglePin(r.host) },
    { label: t("contextMenu.saveRequest"), run: () => void saveRequest(r.id) },
    { label: t("contextMenu.focusHost"), run: () => setFilter({ search: r.host }) },
    "separator",
    { label: t("contextMenu.expandAll"), run: expandAll },
    { label: t("contextMenu.collapseAll"), run: collapseAll },
    "separator",
    { label: t("contextMenu.export"), run: () => openDialog({ kind: "export", recordId: r.id }) },
    { label: t("contextMenu.saveResponse"), disabled: !r.partial && !r.response_body, run: () => void saveResponse(r) },
    "separator",
    { label: t("contextMenu.clear"), shortcut: "⌘K", danger: true, run: () => void clearCaptures() },
  );
  return items;
}

export function groupMenu(row: TreeRow, t: T): MenuItem[] {
  const below = recordsBelow(row);
  const hosts = [...new Set(below.map((i) => records.records[i].host))];
  if (row.kind === "client") {
    const items: MenuItem[] = [
      { label: t("contextMenu.clearAppRequests"), run: () => hideRecords(below) },
      {
        label: t("contextMenu.enableSslAll"),
        run: () => void (async () => {
          for (const h of new Set(hosts.map(bareHost))) await setSSL(h, true);
        })(),
      },
    ];
    if (hosts.length === 1)
      items.push({ label: t(isPinned(hosts[0]) ? "contextMenu.unpinDomain" : "contextMenu.pinDomain"), run: () => void togglePin(hosts[0]) });
    return items;
  }
  const host = row.hostNode!.host;
  const on = sslFor(host);
  return [
    { label: t("contextMenu.copyDomain"), run: () => void copyText(host) },
    { label: t("contextMenu.clearDomainRequests"), run: () => hideRecords(below) },
    { label: t(on ? "contextMenu.disableSsl" : "contextMenu.enableSsl"), run: () => void setSSL(bareHost(host), !on) },
    { label: t(isPinned(host) ? "contextMenu.unpinDomain" : "contextMenu.pinDomain"), run: () => void togglePin(host) },
    { label: t("contextMenu.addRuleForDomain"), run: () => openDialog({ kind: "rewrite", url: `https://${bareHost(host)}/*` }) },
  ];
}
