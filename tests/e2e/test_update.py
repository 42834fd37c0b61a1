"""The update check end to end: the built binary asks a local TLS fake of the
update service (VANTREL_SERVICE_URL), curl asks the binary's API."""

import http.server
import json
import os
import shutil
import ssl
import subprocess
import tempfile
import threading
import unittest

import harness


def make_tls_files(directory):
    """A CA and a leaf for 127.0.0.1 signed by it, as PEM files."""
    def run(*args):
        subprocess.run(["openssl"] + list(args), cwd=directory, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=update test CA")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(directory, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "leaf.pem", "-days", "2", "-extfile", "ext.cnf")
    return os.path.join(directory, "ca.pem"), os.path.join(directory, "leaf.pem"), \
        os.path.join(directory, "leaf.key")


class FakeService:
    """Answers every GET with the scripted (status, content type, body) and
    keeps each request's path and headers."""

    def __init__(self, cert, key):
        self.requests = []
        self.answer = (200, "application/json", b"{}")
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                outer.requests.append((self.path, dict(self.headers)))
                status, ctype, body = outer.answer
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.url = "https://127.0.0.1:%d/" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def curl_json(url):
    p = subprocess.run(["curl", "-sS", "--noproxy", "*", "--max-time", "40", "-w", "\n%{http_code}",
                        url], capture_output=True, timeout=60)
    body, _, code = p.stdout.rpartition(b"\n")
    return int(code), json.loads(body)


class UpdateCheck(harness.VantrelTestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vantrel-update-")
        cls.ca, cert, key = make_tls_files(cls.dir)
        cls.fake = FakeService(cert, key)

    @classmethod
    def tearDownClass(cls):
        cls.fake.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.fake.requests.clear()

    def start(self, service_url, trusted=True):
        env = {"VANTREL_SERVICE_URL": service_url}
        if trusted:
            env["SSL_CERT_FILE"] = self.ca
        return self.start_vantrel(env=env, config={"recording": {"auto_start": False}})

    def check(self, v, query="?platform=linux&version=1.0.1"):
        return curl_json(v.api_url + "/api/v1/account/update/check" + query)

    def test_answers_of_the_service(self):
        full = {"has_update": True, "version": "1.2.0", "download_url": "https://example.test/d",
                "changelog": "fixes", "force_update": False}
        html = b"<html>bad gateway</html>"
        big = b'{"code":0,"data":{"changelog":"' + b"x" * (2 * 1024 * 1024) + b'"}}'
        cases = [
            ("five keys", (200, json.dumps({"code": 0, "msg": "", "data": full}).encode()),
             200, full),
            ("some keys, the rest zero", (200, b'{"code":0,"data":{"version":"2.0"}}'), 200,
             {"has_update": False, "version": "2.0", "download_url": "", "changelog": "",
              "force_update": False}),
            ("service error code", (200, b'{"code":7,"msg":"nope","data":null}'), 500,
             {"error": "ovauth: api error code=7 msg=nope"}),
            ("503 with an envelope", (503, b'{"code":0,"msg":"down"}'), 500,
             {"error": 'ovauth: api http 503: {"code":0,"msg":"down"}'}),
            ("502 with HTML", (502, html), 500,
             {"error": "ovauth: envelope decode: invalid character '<' in JSON document "
                       "(body: <html>bad gateway</html>)"}),
            ("has_update as a string", (200, b'{"code":0,"data":{"has_update":"yes"}}'), 500,
             {"error": "ovauth: data decode: json: cannot unmarshal string into Go struct field "
                       "UpdateResult.has_update of type bool"}),
            ("data absent", (200, b'{"code":0}'), 500,
             {"error": "ovauth: data decode: unexpected end of JSON input"}),
            ("invalid UTF-8", (200, b'{"code":0,"data":{"changelog":"caf\xe9!"}}'), 200,
             {"has_update": False, "version": "", "download_url": "", "changelog": "caf\ufffd!",
              "force_update": False}),
        ]
        v = self.start(self.fake.url)
        for name, (status, body), want_status, want in cases:
            with self.subTest(name):
                self.fake.answer = (status, "application/json", body)
                code, got = self.check(v)
                self.assertEqual((code, got), (want_status, want))
        # 2 MiB: read to 1 MiB, which is no longer a whole document.
        self.fake.answer = (200, "application/json", big)
        code, got = self.check(v)
        self.assertEqual(code, 500)
        self.assertTrue(got["error"].startswith("ovauth: envelope decode: unexpected EOF (body: "),
                        got["error"][:120])
        self.assertEqual(len(got["error"]), len("ovauth: envelope decode: unexpected EOF (body: )")
                         + 1024 * 1024)

        # Every call was one request, exactly this one (the base URL's "/" is not doubled).
        self.assertEqual(len(self.fake.requests), len(cases) + 1)
        path, headers = self.fake.requests[0]
        self.assertEqual(path, "/v1/update/check?platform=linux&product=vantrel&version=1.0.1")
        self.assertEqual(headers.get("Accept"), "application/json")

        # Without query parameters the request still goes out, with empty values.
        self.fake.answer = (200, "application/json", b'{"code":0,"data":null}')
        code, _ = self.check(v, query="")
        self.assertEqual(code, 200)
        self.assertEqual(self.fake.requests[-1][0],
                         "/v1/update/check?platform=&product=vantrel&version=")
        # Values are escaped as query components.
        self.check(v, query="?platform=a%20b%26c&version=1%2B2")
        self.assertEqual(self.fake.requests[-1][0],
                         "/v1/update/check?platform=a+b%26c&product=vantrel&version=1%2B2")

    def test_an_untrusted_certificate_fails(self):
        v = self.start(self.fake.url, trusted=False)
        code, got = self.check(v)
        self.assertEqual(code, 500)
        self.assertIn("certificate", got["error"])
        self.assertEqual(self.fake.requests, [])

    def test_unconfigured_sends_nothing(self):
        v = self.start("")
        code, got = self.check(v)
        self.assertEqual((code, got), (500, {"error": "ovauth: update service not configured"}))
        self.assertEqual(self.fake.requests, [])


if __name__ == "__main__":
    unittest.main()
