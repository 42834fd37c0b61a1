// Fixed facts of the help pages.
import type { Platform } from "./platform";

// The tab a per-platform page starts on: the platform the UI runs on.
export const helpPlatformTab = (p: Platform): "macos" | "windows" | "linux" => p;

// The MCP tools in the server's registration order.
export const MCP_TOOLS = [
  "get_version", "get_proxy_status", "toggle_recording", "clear_captures",
  "list_captures", "get_capture_detail",
  "create_mock_rule", "create_map_remote_rule", "create_map_local_rule", "create_rewrite_rule", "create_breakpoint_rule",
  "create_blacklist_rule", "delete_rule", "list_rules",
  "get_ssl_hosts", "enable_ssl_host", "disable_ssl_host",
  "get_cert_status", "install_certificate", "uninstall_certificate",
  "export_as_curl", "generate_request_code",
  "toggle_no_caching", "create_dns_spoofing_rule", "get_terminal_proxy_command",
  "open_screen", "run_guided_setup",
  "search_docs", "answer_setup_question", "list_workflows",
] as const;

export type McpClient = "claude" | "cursor" | "vscode";

export function mcpSnippet(client: McpClient, command = "vantrel"): string {
  const server = { vantrel: { command, args: ["mcp"], transport: "stdio" } };
  const doc = client === "vscode" ? { mcp: { servers: server } } : { mcpServers: server };
  return JSON.stringify(doc, null, 2);
}

// The last word of the user agent ("Safari/537.36"), or "WebView" without one.
export function runtimeOf(userAgent: string): string {
  const words = userAgent.trim().split(" ").filter(Boolean);
  return words.length ? words[words.length - 1] : "WebView";
}

export interface Shortcut {
  group: "general" | "navigation" | "request";
  keys: string[];
  action: string;
}

export const SHORTCUTS: Shortcut[] = [
  { group: "general", keys: ["⌘", "R"], action: "record" },
  { group: "general", keys: ["⌘", "K"], action: "clear" },
  { group: "general", keys: ["⌘", ","], action: "settings" },
  { group: "general", keys: ["⌘", "?"], action: "help" },
  { group: "general", keys: ["⌘", "D"], action: "theme" },
  { group: "navigation", keys: ["⌘", "F"], action: "search" },
  { group: "navigation", keys: ["↓", "/", "↑"], action: "nextPrev" },
  { group: "navigation", keys: ["→", "/", "←"], action: "expandCollapse" },
  { group: "request", keys: ["⌘", "⏎"], action: "repeat" },
  { group: "request", keys: ["⌘", "C"], action: "copyUrl" },
  { group: "request", keys: ["⌘", "⇧", "C"], action: "copyCurl" },
  { group: "request", keys: ["⌘", "E"], action: "compose" },
  { group: "request", keys: ["⌘", "B"], action: "breakpoint" },
];
