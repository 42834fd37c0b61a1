// The help pages: getting started, shortcuts, proxy set-up, certificates, MCP
// and About. Ports and addresses come from the running program.
import { useEffect, useState, type ReactNode } from "react";
import { Icon } from "../../components/Icon";
import { useT } from "../../i18n/useT";
import { helpPlatformTab, mcpSnippet, MCP_TOOLS, runtimeOf, SHORTCUTS, type McpClient } from "../../lib/help";
import { pageGlobal } from "../../lib/global";
import { openExternal, platformOf } from "../../lib/platform";
import { api, copyText, openSettings } from "../../store/app";
import { useUI } from "../../store/ui";
import { TrustButton } from "../settings/common";
import { helpScreens } from "../shell/Overlays";

const websiteURL: string = import.meta.env.VITE_WEBSITE_URL ?? "";
const uiPlatform = () => platformOf(typeof navigator !== "undefined" ? navigator.userAgent : "");

function DownloadCA({ label = "help.downloadCA" }: { label?: string }) {
  const t = useT();
  return (
    <a className="btn" href={api.url("/cert/ca.pem")} download="vantrel-ca.pem" data-testid="download-ca">
      <Icon name="download" /> {t(label)}
    </a>
  );
}

interface Step {
  key: string; // help.<key>Title, help.<key>Text
  detail?: string;
}

function Steps({ steps, params }: { steps: Step[]; params: Record<string, string | number> }) {
  const t = useT();
  return (
    <ol className="steps">
      {steps.map((s, i) => (
        <li key={s.key}>
          <span className="num">{i + 1}</span>
          <div>
            <strong>{t(`help.${s.key}Title`, params)}</strong>
            <p>{t(`help.${s.key}Text`, params)}</p>
            {s.detail && <pre className="cmd" data-testid="step-detail">{s.detail}</pre>}
          </div>
        </li>
      ))}
    </ol>
  );
}

function Tabs<K extends string>({ tabs, value, onChange, testId }: { tabs: Array<[K, string]>; value: K; onChange: (k: K) => void; testId: string }) {
  return (
    <div className="tabs ruletabs" role="tablist" data-testid={testId}>
      {tabs.map(([k, label]) => (
        <button key={k} role="tab" aria-selected={value === k} className={value === k ? "on" : ""} onClick={() => onChange(k)}>
          {label}
        </button>
      ))}
    </div>
  );
}

function Head({ title, intro }: { title: string; intro?: string }) {
  return (
    <div className="page-head">
      <div>
        <h1>{title}</h1>
        {intro && <p className="muted">{intro}</p>}
      </div>
    </div>
  );
}

function GettingStarted() {
  const t = useT();
  const port = useUI((s) => s.status.port);
  const steps = ["gsProxy", "gsCert", "gsRecord", "gsInspect"];
  return (
    <div data-testid="help-getting-started">
      <Head title={t("help.navGettingStarted")} intro={t("help.gsIntro")} />
      <ol className="steps">
        {steps.map((k, i) => (
          <li key={k}>
            <span className="num">{i + 1}</span>
            <div>
              <strong>{t(`help.${k}Title`)}</strong>
              <p>{t(`help.${k}Text`, { address: `127.0.0.1:${port}` })}</p>
              {k === "gsProxy" && (
                <button className="btn link" onClick={() => openSettings("system-proxy")}>{t("settings.navSystemProxy")} →</button>
              )}
            </div>
          </li>
        ))}
      </ol>
      <DownloadCA label="help.downloadCert" />
    </div>
  );
}

function Shortcuts() {
  const t = useT();
  const groups = [...new Set(SHORTCUTS.map((s) => s.group))];
  return (
    <div data-testid="help-keyboard-shortcuts">
      <Head title={t("help.navShortcuts")} intro={t("help.shortcutsIntro")} />
      <p className="note">{t("help.shortcutsNote")}</p>
      {groups.map((g) => (
        <section key={g} className="card">
          <h3>{t(`help.group_${g}`)}</h3>
          <table className="stable keys">
            <tbody>
              {SHORTCUTS.filter((s) => s.group === g).map((s) => (
                <tr key={s.action}>
                  <td className="keycol">{s.keys.map((k, i) => (k === "/" ? <span key={i} className="muted"> / </span> : <kbd key={i}>{k}</kbd>))}</td>
                  <td>{t(`help.key_${s.action}`)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </section>
      ))}
    </div>
  );
}

type SetupTab = "macos" | "windows" | "linux" | "browser";

function ProxySetup() {
  const t = useT();
  const port = useUI((s) => s.status.port);
  const [tab, setTab] = useState<SetupTab>(() => helpPlatformTab(uiPlatform()));
  const manual = `127.0.0.1 : ${port}`;
  const pac = `http://127.0.0.1:${port}/proxy.pac`;
  const steps: Record<SetupTab, Step[]> = {
    macos: [{ key: "macSettings" }, { key: "macHttp", detail: manual }, { key: "macHttps", detail: manual }, { key: "macPac", detail: pac }, { key: "macApply" }],
    windows: [{ key: "winSettings" }, { key: "winManual", detail: manual }, { key: "winPac", detail: pac }, { key: "winVerify" }],
    linux: [
      { key: "linuxEnv", detail: `export http_proxy=http://127.0.0.1:${port} https_proxy=http://127.0.0.1:${port}` },
      { key: "linuxGnome", detail: manual },
      { key: "linuxPac", detail: pac },
      { key: "linuxVerify", detail: `curl -x http://127.0.0.1:${port} http://example.com/` },
    ],
    browser: [{ key: "brChrome" }, { key: "brFirefox" }, { key: "brManual", detail: manual }, { key: "brPac", detail: pac }],
  };
  return (
    <div data-testid="help-proxy-setup">
      <Head title={t("help.navProxySetup")} intro={t("help.proxySetupIntro", { port })} />
      <Tabs testId="setup-tabs" value={tab} onChange={setTab}
        tabs={[["macos", "macOS"], ["windows", "Windows"], ["linux", "Linux"], ["browser", t("help.tabBrowser")]]} />
      <Steps steps={steps[tab]} params={{ port }} />
    </div>
  );
}

type CertTab = "macos" | "windows" | "ios" | "android" | "linux" | "firefox";

function SslCertificates() {
  const t = useT();
  const port = useUI((s) => s.status.port);
  const ip = useUI((s) => s.status.localIP);
  const [tab, setTab] = useState<CertTab>(() => helpPlatformTab(uiPlatform()) as CertTab);
  const certURL = `http://${ip}:${pageGlobal.apiPort}/api/v1/cert/ca.cer`;
  const steps: Record<CertTab, Step[]> = {
    macos: [{ key: "cmac1" }, { key: "cmac2" }, { key: "cmac3" }, { key: "cmac4" },
      { key: "cmac5", detail: "sudo security add-trusted-cert -d -r trustRoot -k /Library/Keychains/System.keychain vantrel-ca.pem" }],
    windows: [{ key: "cwin1" }, { key: "cwin2" }, { key: "cwin3" }, { key: "cwin4" }, { key: "cwin5", detail: "certutil -addstore -f ROOT vantrel-ca.pem" }],
    ios: [{ key: "cios1", detail: certURL }, { key: "cios2" }, { key: "cios3" }, { key: "cios4" }, { key: "cios5" }],
    android: [{ key: "cand1", detail: certURL }, { key: "cand2" }, { key: "cand3" }, { key: "cand4" }, { key: "cand5" }],
    linux: [
      { key: "clin1" },
      { key: "clin2", detail: "sudo cp vantrel-ca.pem /usr/local/share/ca-certificates/vantrel-ca.crt && sudo update-ca-certificates" },
      { key: "clin3", detail: 'certutil -d sql:$HOME/.pki/nssdb -A -t "C,," -n "Vantrel CA" -i vantrel-ca.pem' },
      { key: "clin4", detail: `curl -x http://127.0.0.1:${port} https://example.com/` },
    ],
    firefox: [{ key: "cff1" }, { key: "cff2" }, { key: "cff3" }, { key: "cff4" }, { key: "cff5" }],
  };
  return (
    <div data-testid="help-ssl-certificates">
      <Head title={t("help.navSsl")} intro={t("help.sslIntro")} />
      <div className="btnrow">
        <DownloadCA />
        {(tab === "macos" || tab === "windows" || tab === "linux") && <TrustButton trustText="help.trustOnSystem" testId="help-trust" />}
      </div>
      <Tabs testId="cert-tabs" value={tab} onChange={setTab}
        tabs={[["macos", "macOS"], ["windows", "Windows"], ["ios", "iOS"], ["android", "Android"], ["linux", "Linux"], ["firefox", "Firefox"]]} />
      <Steps steps={steps[tab]} params={{ ip: ip, port }} />
    </div>
  );
}

function McpIntegration() {
  const t = useT();
  const [client, setClient] = useState<McpClient>("claude");
  const [copied, setCopied] = useState(false);
  const snippet = mcpSnippet(client);
  return (
    <div data-testid="help-mcp-integration">
      <Head title={t("help.navMcp")} intro={t("help.mcpIntro")} />
      <section className="card">
        <h3>{t("help.mcpEndpoint")}</h3>
        <pre className="cmd">stdio://vantrel</pre>
        <p className="muted">{t("help.mcpEndpointText")}</p>
        <p className="muted">{t("help.mcpHttp", { url: `http://127.0.0.1:${pageGlobal.apiPort}/mcp` })}</p>
      </section>
      <section className="card">
        <h3>{t("help.mcpConfig")}</h3>
        <Tabs testId="mcp-tabs" value={client} onChange={setClient} tabs={[["claude", "Claude Desktop"], ["cursor", "Cursor"], ["vscode", "VSCode"]]} />
        <div className="snippet">
          <pre className="cmd" data-testid="mcp-snippet">{snippet}</pre>
          <button className="ibtn" title={t("detail.copy")} aria-label={t("detail.copy")} onClick={async () => {
            setCopied(await copyText(snippet));
            setTimeout(() => setCopied(false), 1500);
          }}>
            <Icon name={copied ? "check" : "copy"} />
          </button>
        </div>
        <p className="note" data-testid="mcp-path-note">{t("help.mcpPathNote")}</p>
      </section>
      <section className="card">
        <h3>{t("help.mcpTools")}</h3>
        <table className="stable" data-testid="mcp-tools">
          <tbody>
            {MCP_TOOLS.map((name) => (
              <tr key={name}>
                <td className="mono">{name}</td>
                <td>{t(`help.tools.${name}`)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </section>
    </div>
  );
}

function About() {
  const t = useT();
  const [port, setPort] = useState(8888);
  useEffect(() => {
    api.proxyStatus().then((s) => typeof s?.port === "number" && setPort(s.port)).catch(() => {});
  }, []);
  const version = pageGlobal.version;
  const rows: Array<[string, ReactNode]> = [
    ["help.version", `v${version}`],
    ["help.build", version === "dev" ? "dev" : "release"],
    ["help.runtime", runtimeOf(typeof navigator !== "undefined" ? navigator.userAgent : "")],
    ["help.proxyPort", <span data-testid="about-proxy-port">{port}</span>],
    ["help.apiPort", pageGlobal.apiPort],
  ];
  return (
    <div data-testid="help-about" className="about">
      <div className="abouthead">
        <Icon name="logo" className="logo big" />
        <div>
          <h1>Vantrel</h1>
          <p className="muted">{t("help.tagline")}</p>
        </div>
      </div>
      <div className="aboutgrid">
        {rows.map(([k, v]) => (
          <div key={k} className="cell">
            <span className="muted">{t(k)}</span>
            <strong className="mono">{v}</strong>
          </div>
        ))}
      </div>
      <div className="btnrow">
        {websiteURL && (
          <a className="btn" href={websiteURL} target="_blank" rel="noopener noreferrer" onClick={(e) => { e.preventDefault(); openExternal(websiteURL); }}>
            <Icon name="external" /> {t("help.website")}
          </a>
        )}
        <DownloadCA />
      </div>
    </div>
  );
}

Object.assign(helpScreens, {
  "getting-started": () => <GettingStarted />,
  "keyboard-shortcuts": () => <Shortcuts />,
  "proxy-setup": () => <ProxySetup />,
  "ssl-certificates": () => <SslCertificates />,
  "mcp-integration": () => <McpIntegration />,
  about: () => <About />,
});
