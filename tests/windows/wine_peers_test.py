#!/usr/bin/python3
"""The Windows programs under Wine against real Linux peers on loopback.

usage: wine_peers_test.py WINE_RUN BIN_DIR AREA

WINE_RUN is the build tree's wine-run.sh, BIN_DIR holds the .exe files, AREA is one of
"cli" (korvel-cli.exe dial and udp through ss-server and danted), "backend"
(korvel-backend.exe answering register, login and servers) or "serve" (korvel.exe --serve
answering the page and its operations). Every server started here is stopped by its PID.
"""

import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

WINE_RUN, BIN_DIR, AREA = sys.argv[1:4]
# A Wine program's first start in a fresh prefix takes a while.
WINE_TIMEOUT = 120


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_tcp(port, process, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"the server ended with status {process.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"nothing listens on 127.0.0.1:{port}")


class Peer:
    """A server process in its own process group, stopped by its PID."""

    def __init__(self, argv, **kwargs):
        if shutil.which(argv[0]) is None and not os.path.exists(argv[0]):
            raise RuntimeError(f"{argv[0]} is not installed")
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(argv, stdout=kwargs.pop("stdout", self.log),
                                        stderr=self.log, start_new_session=True, **kwargs)

    def output(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.log.close()


class EchoServers:
    """A TCP and a UDP echo server on loopback, in threads of this process."""

    def __init__(self):
        self.tcp = socket.socket()
        self.tcp.bind(("127.0.0.1", 0))
        self.tcp.listen()
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.tcp_port = self.tcp.getsockname()[1]
        self.udp_port = self.udp.getsockname()[1]
        threading.Thread(target=self._serve_tcp, daemon=True).start()
        threading.Thread(target=self._serve_udp, daemon=True).start()

    def _serve_tcp(self):
        while True:
            try:
                conn, _ = self.tcp.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        # Ends the stream itself after echoing END_OF_INPUT: ss-server drops a stream the
        # client half-closes, so a client dials it with --no-half-close and waits for this.
        seen = b""
        with conn:
            while data := conn.recv(65536):
                conn.sendall(data)
                seen = (seen + data)[-len(END_OF_INPUT):]
                if seen == END_OF_INPUT:
                    return

    def _serve_udp(self):
        while True:
            try:
                data, peer = self.udp.recvfrom(65536)
                self.udp.sendto(data, peer)
            except OSError:
                return

    def close(self):
        self.tcp.close()
        self.udp.close()


END_OF_INPUT = b"-- end of input --\n"


def run_exe(name, args, stdin=b"", timeout=WINE_TIMEOUT):
    return subprocess.run([WINE_RUN, os.path.join(BIN_DIR, name), *args], input=stdin,
                          capture_output=True, timeout=timeout)


def ss_key(cipher, password, port):
    user = base64.urlsafe_b64encode(f"{cipher}:{password}".encode()).decode().rstrip("=")
    return f"ss://{user}@127.0.0.1:{port}"


@unittest.skipUnless(AREA == "cli", "area cli")
class CliThroughPeers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.echo = EchoServers()
        cls.ss_port = free_port()
        cls.ss = Peer(["ss-server", "-s", "127.0.0.1", "-p", str(cls.ss_port), "-k", "wine-test",
                       "-m", "chacha20-ietf-poly1305", "-u"])
        cls.socks_port = free_port()
        cls.dir = tempfile.TemporaryDirectory()
        conf = os.path.join(cls.dir.name, "danted.conf")
        with open(conf, "w") as f:
            f.write(f"internal: 127.0.0.1 port = {cls.socks_port}\nexternal: 127.0.0.1\n"
                    "clientmethod: none\nsocksmethod: none\nuser.privileged: root\n"
                    "user.unprivileged: nobody\n"
                    "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                    "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect udpassociate }\n"
                    "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: udpreply }\n")
        cls.danted = Peer(["/usr/sbin/danted", "-f", conf, "-N", "1"])
        wait_for_tcp(cls.ss_port, cls.ss.process)
        wait_for_tcp(cls.socks_port, cls.danted.process)

    @classmethod
    def tearDownClass(cls):
        cls.ss.stop()
        cls.danted.stop()
        cls.echo.close()
        cls.dir.cleanup()

    def transports(self):
        return [
            ("ss", ss_key("chacha20-ietf-poly1305", "wine-test", self.ss_port)),
            ("socks5", f"socks5://127.0.0.1:{self.socks_port}"),
        ]

    def test_dial_echoes_through_each_transport(self):
        # Several records and segments; the echo server ends the stream after the last line.
        payload = b"through the tunnel from Windows\n" * 2000 + END_OF_INPUT
        cases = [(name, transport, flags) for name, transport in self.transports()
                 for flags in ([], ["--no-half-close"]) if not (name == "ss" and not flags)]
        for name, transport, flags in cases:
            with self.subTest(transport=name, flags=flags):
                done = run_exe("korvel-cli.exe", ["dial", *flags, "--transport", transport,
                                                  f"127.0.0.1:{self.echo.tcp_port}"], payload)
                self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
                self.assertEqual(done.stdout, payload)

    def test_udp_answers_come_back_through_each_transport(self):
        for name, transport in self.transports():
            with self.subTest(transport=name):
                done = run_exe("korvel-cli.exe", ["udp", "--transport", transport, "--wait", "3",
                                                  f"127.0.0.1:{self.echo.udp_port}"],
                               b"first\nsecond\n")
                self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
                lines = done.stdout.decode().splitlines()
                source = f"127.0.0.1:{self.echo.udp_port}"
                self.assertCountEqual(lines, [f"{source} first", f"{source} second"])

    def test_wrong_password_gets_nothing_through(self):
        # Shadowsocks gives no answer to a wrong key: ss-server drops the stream, and the
        # client can only see it end without a byte.
        transport = ss_key("chacha20-ietf-poly1305", "not-the-password", self.ss_port)
        done = run_exe("korvel-cli.exe", ["dial", "--transport", transport,
                                          f"127.0.0.1:{self.echo.tcp_port}"],
                       b"hello\n" + END_OF_INPUT)
        self.assertEqual(done.stdout, b"")

    def test_refused_target_fails_with_a_message(self):
        closed = free_port()
        socks = f"socks5://127.0.0.1:{self.socks_port}"
        done = run_exe("korvel-cli.exe", ["dial", "--transport", socks, f"127.0.0.1:{closed}"],
                       b"hello\n")
        self.assertNotEqual(done.returncode, 0)
        self.assertEqual(done.stdout, b"")
        self.assertIn(b"korvel-cli: ", done.stderr)


def http(method, url, body=None, headers=None):
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    if data is not None:
        request.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(request, timeout=30) as response:
            return response.status, response.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


@unittest.skipUnless(AREA == "backend", "area backend")
class BackendUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.port = free_port()
        cls.backend = Peer([WINE_RUN, os.path.join(BIN_DIR, "korvel-backend.exe"), "--listen",
                            f"127.0.0.1:{cls.port}", "--db",
                            os.path.join(cls.dir.name, "backend.db")], cwd=cls.dir.name)
        try:
            wait_for_tcp(cls.port, cls.backend.process, WINE_TIMEOUT)
        except RuntimeError:
            cls.backend.stop()
            raise
        cls.base = f"http://127.0.0.1:{cls.port}"

    @classmethod
    def tearDownClass(cls):
        cls.backend.stop()
        cls.dir.cleanup()

    def test_register_login_servers(self):
        credentials = {"email": "wine@example.com", "password": "correct horse"}
        status, body = http("POST", self.base + "/register", credentials)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["email"], "wine@example.com")

        status, _ = http("POST", self.base + "/register", credentials)
        self.assertEqual(status, 409)

        wrong = {**credentials, "password": "not the right one"}  # long enough to be checked
        status, _ = http("POST", self.base + "/login", wrong)
        self.assertEqual(status, 401)

        status, body = http("POST", self.base + "/login", credentials)
        self.assertEqual(status, 200, body)
        token = json.loads(body)["token"]

        status, _ = http("GET", self.base + "/servers")
        self.assertEqual(status, 401)
        status, body = http("GET", self.base + "/servers", headers={"Authorization": token})
        self.assertEqual(status, 200, body)
        self.assertIsInstance(json.loads(body), list)


@unittest.skipUnless(AREA == "serve", "area serve")
class ServeUnderWine(unittest.TestCase):
    """korvel.exe --serve: the page and the operations for a client on this machine."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        out = os.path.join(cls.dir.name, "stdout")
        cls.out = open(out, "w+b")
        # No backend answers on this port: the app starts anyway and says so on sign-in.
        cls.app = Peer([WINE_RUN, os.path.join(BIN_DIR, "korvel.exe"), "--serve", "127.0.0.1:0"],
                       stdout=cls.out, cwd=cls.dir.name)
        deadline = time.monotonic() + WINE_TIMEOUT
        cls.url = ""
        while time.monotonic() < deadline and not cls.url:
            if cls.app.process.poll() is not None:
                break
            with open(out, "rb") as f:
                first = f.readline().decode().strip()
            if first.startswith("http://") and "#token=" in first:
                cls.url = first
            else:
                time.sleep(0.2)
        if not cls.url:
            output = cls.app.output()
            cls.app.stop()
            raise RuntimeError(f"korvel.exe printed no URL: {output}")
        cls.base, cls.token = cls.url.split("/#token=")

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.out.close()
        cls.dir.cleanup()

    def test_first_line_is_the_page_address_with_its_token(self):
        self.assertRegex(self.url, r"^http://127\.0\.0\.1:[0-9]+/#token=[0-9a-f]{64}$")

    def test_page_and_operations(self):
        status, body = http("GET", self.base + "/")
        self.assertEqual(status, 200)
        self.assertIn(b"<html", body.lower())

        bearer = {"Authorization": "Bearer " + self.token}
        host = self.base.removeprefix("http://")
        # Every POST carries a body, as the page's own calls do.
        cases = [
            ("operation with the token", bearer, 200),
            ("operation without the token", {}, 401),
            ("wrong token", {"Authorization": "Bearer " + "0" * 64}, 401),
            ("foreign Host header", {**bearer, "Host": "evil.example:" + host.split(":")[1]},
             403),
            ("foreign origin", {**bearer, "Origin": "http://evil.example"}, 403),
        ]
        for name, headers, want in cases:
            with self.subTest(name):
                status, body = http("POST", self.base + "/api/GetCurrentUser", [], headers)
                self.assertEqual(status, want, body)
                if want == 200:
                    # Nobody has signed in on this fresh data directory.
                    self.assertIsNone(json.loads(body))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
