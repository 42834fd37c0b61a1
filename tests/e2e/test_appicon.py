"""The icon endpoint of the built binary, asked with curl: a running program
found through its desktop entry in the instance's own XDG tree and converted
by the real thumbnailer, the generated square for an unknown name (kept in
memory only), and the answers to bad input."""

import os
import shutil
import struct
import subprocess
import time
import unittest
import zlib

import harness


def solid_png(size, rgb):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    raw = b"".join(b"\0" + bytes(rgb) * size for _ in range(size))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def png_size(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", data[16:24])


def curl(url):
    """(status, headers as a lower-case dict, body) of a GET with curl."""
    out = subprocess.run(["curl", "-s", "-D", "-", "--max-time", "30", url],
                         capture_output=True, check=True).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return int(lines[0].split()[1]), headers, body


@unittest.skipUnless(shutil.which("gdk-pixbuf-thumbnailer") and shutil.which("curl"),
                     "needs gdk-pixbuf-thumbnailer and curl")
class AppIconTest(harness.VantrelTestCase):
    def setUp(self):
        self.v = harness.Vantrel(config={"recording": {"auto_start": False}})
        self.addCleanup(self._finish, self.v)
        home = self.v.home
        share = os.path.join(home, ".local", "share")
        os.makedirs(os.path.join(home, "bin"))
        self.foo = os.path.join(home, "bin", "foo")
        shutil.copy("/bin/sleep", self.foo)
        apps = os.path.join(share, "applications")
        os.makedirs(apps)
        with open(os.path.join(apps, "org.example.FooApp.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Foo\nExec=%s %%U\nIcon=foo\n" % self.foo)
        icons = os.path.join(share, "icons", "hicolor", "128x128", "apps")
        os.makedirs(icons)
        with open(os.path.join(icons, "foo.png"), "wb") as f:
            f.write(solid_png(128, (200, 0, 0)))
        self.v.start()
        self.url = self.v.api_url + "/api/v1/app-icon"
        self.cache = os.path.join(self.v.data_dir, "cache", "icons")

    def test_running_program_gets_its_icon(self):
        child = subprocess.Popen([self.foo, "60"])
        self.addCleanup(child.wait)
        self.addCleanup(child.kill)
        # Until exec has finished setting up the new image.
        proc = "/proc/%d/" % child.pid
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with open(proc + "comm") as c, open(proc + "cmdline", "rb") as a:
                if c.read() == "foo\n" and a.read():
                    break
            time.sleep(0.01)
        status, headers, body = curl(self.url + "?name=foo&pid=%d" % child.pid)
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "image/png")
        self.assertEqual(headers["cache-control"], "public, max-age=86400")
        self.assertEqual(png_size(body), (64, 64))
        with open(os.path.join(self.cache, "foo.png"), "rb") as f:
            self.assertEqual(f.read(), body)

    def test_unknown_name_gets_a_square_kept_in_memory(self):
        status, headers, body = curl(self.url + "?name=Unknown&pid=abc")
        self.assertEqual(status, 200)
        self.assertEqual(png_size(body), (64, 64))
        self.assertEqual(curl(self.url + "?name=unknown")[2], body)
        self.assertEqual(os.listdir(self.cache), [])

    def test_bad_input(self):
        for query, want in (("", 400), ("?name=", 400), ("?pid=5", 400),
                            ("?name=a%2Fb&pid=-5", 200), ("?name=a%00b&pid=99999999999", 200)):
            with self.subTest(query=query):
                status, _, body = curl(self.url + query)
                self.assertEqual(status, want)
                if want == 400:
                    self.assertEqual(body, b"")
        self.assertEqual(os.listdir(self.cache), [])


if __name__ == "__main__":
    unittest.main()
