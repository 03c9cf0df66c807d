"""Ping-style latency over TCP: a small echo server, and a probe that sends one
byte at a time over one connection and times each round trip.

  tcp_echo.py serve ADDRESS PORT      prints "ready" once it listens
  tcp_echo.py probe ADDRESS PORT N    prints "median_us p99_us"
  tcp_echo.py hold ADDRESS PORT N     opens N connections, echoes one byte on
                                      each, prints "held N" and keeps them
                                      open, idle, until its input closes

ICMP would not do: the tunnel's stack answers nothing but TCP and UDP, so a
round trip through the whole path has to be a TCP or UDP exchange.
"""
import socket
import socketserver
import sys
import time


class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            data = self.request.recv(4096)
            if not data:
                return
            self.request.sendall(data)


def serve(address, port):
    socketserver.ThreadingTCPServer.allow_reuse_address = True
    socketserver.ThreadingTCPServer.daemon_threads = True
    with socketserver.ThreadingTCPServer((address, port), Echo) as server:
        print("ready", flush=True)
        server.serve_forever()


def probe(address, port, count):
    with socket.create_connection((address, port), timeout=10) as conn:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for _ in range(20):  # warm up: connection set-up, first dial through the proxy
            conn.sendall(b"x")
            conn.recv(1)
        samples = []
        for _ in range(count):
            start = time.perf_counter_ns()
            conn.sendall(b"x")
            if conn.recv(1) != b"x":
                raise SystemExit("echo lost")
            samples.append((time.perf_counter_ns() - start) / 1000)
    samples.sort()
    print(f"{samples[len(samples) // 2]:.0f} {samples[int(len(samples) * 0.99)]:.0f}")


def hold(address, port, count):
    conns = []
    for _ in range(count):
        conn = socket.create_connection((address, port), timeout=30)
        conn.sendall(b"x")
        if conn.recv(1) != b"x":
            raise SystemExit("echo lost")
        conns.append(conn)
    print(f"held {len(conns)}", flush=True)
    sys.stdin.read()
    for conn in conns:
        conn.close()


if __name__ == "__main__":
    mode, address, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode == "serve":
        serve(address, port)
    elif mode == "hold":
        hold(address, port, int(sys.argv[4]))
    else:
        probe(address, port, int(sys.argv[4]))
