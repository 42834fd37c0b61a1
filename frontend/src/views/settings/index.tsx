// Registers the settings pages and the rule dialogs with the frame.
import { settingsScreens } from "../shell/Overlays";
import { AccessControlPage, DnsPage, PrivacyPage, ProxyPage, RecordingPage } from "./ConfigPages";
import { AppearancePage, SystemProxyPage } from "./OtherPages";
import "./RuleDialogs";
import { RulesPage } from "./RulesPage";
import { SslPage } from "./SslPage";

Object.assign(settingsScreens, {
  proxy: () => <ProxyPage />,
  ssl: () => <SslPage />,
  "system-proxy": () => <SystemProxyPage />,
  recording: () => <RecordingPage />,
  rules: () => <RulesPage />,
  appearance: () => <AppearancePage />,
  privacy: () => <PrivacyPage />,
  "access-control": () => <AccessControlPage />,
  "dns-spoofing": () => <DnsPage />,
});
