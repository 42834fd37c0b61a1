"""The certificate endpoints of the built binary with real clients: downloads
for desktops and phones, openssl on the DER, the LAN rule, install and
uninstall into the instance's own trust root (real update-ca-certificates and
certutil), curl trusting only that bundle through the intercepting proxy, and
the cert.status events."""

import hashlib
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import unittest

import harness
from harness import Hello, Upstream
from test_api_events import WSClient

# urllib sends a body as a form unless told otherwise, and the API refuses
# form posts (a foreign page could send one).
JSON_TYPE = {"Content-Type": "application/json"}

IPHONE = ("Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 "
          "(KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1")
IPAD = "Mozilla/5.0 (iPad; CPU OS 16_6 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148"
ANDROID = "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/120.0 Mobile"
DESKTOP = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36"


def lan_address():
    """This machine's address on its default route, or None."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.connect(("10.254.254.254", 1))
            ip = s.getsockname()[0]
    except OSError:
        return None
    return None if ip.startswith("127.") else ip


def der_fingerprint(der):
    return hashlib.sha256(der).hexdigest().upper()


class TLSUpstream:
    """An HTTPS origin on 127.0.0.1 with a certificate for localhost, made by
    openssl; the proxy trusts it through SSL_CERT_FILE."""

    def __init__(self, test):
        self.dir = tempfile.mkdtemp(prefix="vantrel-tls-")
        self.cert = os.path.join(self.dir, "origin.pem")
        key = os.path.join(self.dir, "origin-key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", self.cert,
                        "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost"],
                       check=True, capture_output=True)
        self.server = Upstream(("127.0.0.1", 0), Hello)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, key)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        test.addCleanup(self.server.server_close)
        test.addCleanup(self.server.shutdown)
        self.url = "https://localhost:%d/hello" % self.server.server_address[1]


class CertEndpointsTest(harness.VantrelTestCase):
    def test_download_forms_and_the_lan_rule(self):
        v = self.start_vantrel()
        status, body = harness.http_json("GET", v.api_url + "/api/v1/cert/status")
        self.assertEqual(status, 200)
        self.assertEqual(body["subject"], "Vantrel CA")
        self.assertFalse(body["trusted"])
        with open(os.path.join(v.data_dir, "ca.pem"), "rb") as f:
            pem = f.read()

        cases = [  # path, query, user agent, DER?
            ("ca.cer", "", DESKTOP, False),
            ("ca.pem", "", DESKTOP, False),
            ("ca.cer", "", IPHONE, True),
            ("ca.pem", "", IPAD, True),
            ("ca.pem", "", IPAD.upper(), True),
            ("ca.pem", "", IPAD.lower(), True),
            ("ca.cer", "", ANDROID, True),
            ("ca.cer", "?format=DER", "", False),
            ("ca.pem", "?format=der", "", True),
            ("ca.cer", "?format=", IPHONE, True),
            ("ca.cer", "?format=", "", False),
        ]
        for path, query, ua, der in cases:
            with self.subTest(path=path, query=query, ua=ua):
                headers = {"User-Agent": ua} if ua else {"User-Agent": ""}
                status, hdrs, data = harness.http_request(
                    "GET", v.api_url + "/api/v1/cert/" + path + query, headers=headers)
                self.assertEqual(status, 200)
                if der:
                    self.assertEqual(hdrs["Content-Type"], "application/x-x509-ca-cert")
                    self.assertEqual(hdrs["Content-Disposition"], "inline; filename=vantrel-ca.cer")
                    self.assertEqual(der_fingerprint(data), body["fingerprint"])
                    out = subprocess.run(["openssl", "x509", "-inform", "der", "-noout",
                                          "-fingerprint", "-sha256"], input=data,
                                         capture_output=True)
                    self.assertEqual(out.returncode, 0, out.stderr)
                    got = out.stdout.decode().split("=", 1)[1].strip().replace(":", "")
                    self.assertEqual(got, body["fingerprint"])
                else:
                    self.assertEqual(hdrs["Content-Type"], "application/x-pem-file")
                    self.assertEqual(hdrs["Content-Disposition"],
                                     "attachment; filename=vantrel-ca.pem")
                    self.assertEqual(data, pem)

        ip = lan_address()
        if ip is None:
            self.skipTest("no address besides loopback")
        base = "http://%s:%d/api/v1" % (ip, v.api_port)
        for path in ("/cert/ca.pem", "/cert/ca.cer"):
            status, _, data = harness.http_request("GET", base + path,
                                                   headers={"User-Agent": IPHONE})
            self.assertEqual((status, der_fingerprint(data)), (200, body["fingerprint"]), path)
        for method, path in (("GET", "/cert/status"), ("POST", "/cert/install"),
                             ("POST", "/cert/reset"), ("POST", "/cert/export")):
            status, _, _ = harness.http_request(method, base + path, body=b"")
            self.assertEqual(status, 403, path)

    def test_install_uninstall_reset_with_curl_and_events(self):
        origin = TLSUpstream(self)
        v = self.start_vantrel(
            config={"recording": {"auto_start": True},
                    "ssl": {"enabled": True, "include_hosts": ["localhost"]}},
            env={"SSL_CERT_FILE": origin.cert})
        bundle = os.path.join(v.trust_root, "etc/ssl/certs/ca-certificates.crt")
        ws = WSClient(v.api_port)
        self.addCleanup(ws.close)
        self.assertEqual(ws.status, 101)

        def curl():
            return subprocess.run(
                ["curl", "-sS", "--cacert", bundle, "-x", v.proxy_url, origin.url],
                capture_output=True, text=True, timeout=60)

        def post(path):
            code, _, raw = harness.http_request("POST", v.api_url + "/api/v1/cert/" + path,
                                                body=b"", headers=JSON_TYPE, timeout=120)
            return code, json.loads(raw)

        def cert_event():
            # Captures of the curl runs come in between.
            while True:
                event = json.loads(ws.read_text())
                if event["type"] != "request.new":
                    return event

        def status():
            return harness.http_json("GET", v.api_url + "/api/v1/cert/status")[1]

        out = curl()
        self.assertNotEqual(out.returncode, 0, "verified before install: " + out.stdout)

        self.assertEqual(post("install"), (200, {"ok": True, "trusted": True}))
        self.assertEqual(cert_event(),
                         {"type": "cert.status", "data": {"subject": "Vantrel CA", "trusted": True}})
        self.assertTrue(status()["trusted"])
        with open(os.path.join(v.data_dir, "ca.pem")) as f, open(bundle) as b:
            self.assertIn(f.read(), b.read())
        nssdb = os.path.join(v.home, ".pki/nssdb")
        listing = subprocess.run(["certutil", "-L", "-d", "sql:" + nssdb],
                                 capture_output=True, text=True).stdout
        self.assertRegex(listing, r"Vantrel CA\s+C,,")
        out = curl()
        self.assertEqual((out.returncode, out.stdout), (0, "hello from upstream"), out.stderr)

        self.assertEqual(post("uninstall"), (200, {"ok": True, "trusted": False}))
        self.assertEqual(cert_event()["data"]["trusted"], False)
        out = curl()
        self.assertNotEqual(out.returncode, 0, "verified after uninstall")

        # Nothing installed: a failure, and no event for it (the next event
        # is the install's).
        code, body = post("uninstall")
        self.assertEqual(code, 500)
        self.assertTrue(body["error"].startswith("uninstall failed: "), body)
        self.assertEqual(post("install")[0], 200)
        self.assertTrue(cert_event()["data"]["trusted"])

        before = status()
        self.assertEqual(post("reset"), (200, {"ok": True}))
        self.assertEqual(cert_event(), {"type": "cert.status",
                                        "data": {"subject": "Vantrel CA", "trusted": False}})
        after = status()
        self.assertNotEqual(after["fingerprint"], before["fingerprint"])
        self.assertEqual(after["subject"], "Vantrel CA")
        self.assertFalse(after["trusted"])
        self.assertEqual(os.stat(os.path.join(v.data_dir, "ca-key.pem")).st_mode & 0o777, 0o600)
        out = curl()  # the old root is still in the bundle, but the leaf is the new root's
        self.assertNotEqual(out.returncode, 0, "old leaf served after reset")

        # Trusting only the new root, the host intercepted before the reset verifies.
        self.assertEqual(post("install")[0], 200)
        self.assertTrue(cert_event()["data"]["trusted"])
        with open(bundle) as f:
            self.assertEqual(f.read().count("BEGIN CERTIFICATE"), 2)  # distribution root + ours
        out = curl()
        self.assertEqual((out.returncode, out.stdout), (0, "hello from upstream"), out.stderr)
        listing = subprocess.run(["certutil", "-L", "-d", "sql:" + nssdb],
                                 capture_output=True, text=True).stdout
        self.assertEqual(listing.count("Vantrel CA"), 1, listing)

        # A restart loads the reset's pair.
        self.stop_ok(v)
        again = self.start_vantrel(home=v.home, write_config=False,
                                   env={"SSL_CERT_FILE": origin.cert})
        status2 = harness.http_json("GET", again.api_url + "/api/v1/cert/status")[1]
        self.assertEqual(status2["fingerprint"], after["fingerprint"])
        self.assertTrue(status2["trusted"])


class ChromiumTrustTest(harness.VantrelTestCase):
    """Chromium reads the instance's ~/.pki/nssdb, not the system store: an
    intercepted page fails on the certificate before install and loads after."""

    def chromium(self, v, url):
        # Chromium sends loopback names past any proxy unless told otherwise.
        out = subprocess.run(
            [self.browser, "--headless=new", "--no-sandbox", "--disable-gpu",
             "--no-first-run", "--proxy-server=" + v.proxy_url,
             "--proxy-bypass-list=<-loopback>", "--dump-dom", url],
            env=dict(v.env(), HOME=v.home), capture_output=True, text=True, timeout=120)
        return out.stdout, out.stderr

    def test_page_fails_before_install_and_loads_after(self):
        self.browser = shutil.which("chromium") or shutil.which("chromium-browser")
        if not self.browser:
            self.skipTest("chromium is not installed")
        origin = TLSUpstream(self)
        v = self.start_vantrel(config={"ssl": {"enabled": True, "include_hosts": ["localhost"]}},
                               env={"SSL_CERT_FILE": origin.cert})
        page, log = self.chromium(v, origin.url)
        self.assertNotIn("hello from upstream", page)
        self.assertIn("ERR_CERT_AUTHORITY_INVALID", log)

        status, _, _ = harness.http_request("POST", v.api_url + "/api/v1/cert/install", body=b"",
                                            headers=JSON_TYPE, timeout=120)
        self.assertEqual(status, 200)
        page, log = self.chromium(v, origin.url)
        self.assertIn("hello from upstream", page, log[-2000:])


if __name__ == "__main__":
    unittest.main()
