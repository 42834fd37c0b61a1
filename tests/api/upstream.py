"""A loopback upstream for replay tests. Prints its port, then serves until killed.

/echo       200, the request headers it received as X-Got-<Name> headers, body "abc"
/redirect/N 302 to /redirect/N-1, and /redirect/0 answers like /echo
/loop       302 to itself
/hang       never answers
/to?<url>   307 to <url> (method and body kept)
"""
import http.server
import socketserver
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        if self.path.startswith("/redirect/"):
            n = int(self.path.rsplit("/", 1)[1])
            if n > 0:
                return self.redirect(f"/redirect/{n - 1}")
        if self.path.startswith("/to?"):
            return self.redirect(self.path[4:], 307)
        if self.path == "/loop":
            return self.redirect("/loop")
        if self.path == "/hang":
            time.sleep(30)
            return
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.send_response(200)
        for name, value in self.headers.items():
            self.send_header("X-Got-" + name, value)
        self.send_header("X-Got-Body", body.decode("latin-1"))
        self.send_header("X-Multi", "one")
        self.send_header("X-Multi", "two")
        self.send_header("Content-Length", "3")
        self.end_headers()
        self.wfile.write(b"abc")

    def redirect(self, to, code=302):
        self.send_response(code)
        self.send_header("Location", to)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = answer
    do_POST = answer
    do_PUT = answer


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


srv = Server(("127.0.0.1", 0), Handler)
print(srv.server_address[1], flush=True)
srv.serve_forever()
