#!/usr/bin/python3
"""The demo's web site: one page that says which address the request came from.

usage: demo_site.py ADDRESS PORT NAMES_FILE

NAMES_FILE is a JSON object that maps addresses to what they are ("the demo
client itself", "the demo Shadowsocks server ..."), so that the answer tells a
request that came through the tunnel from one that went straight to the site.
Prints "ready" on standard output once it accepts connections.
"""

import json
import socketserver
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Site(ThreadingHTTPServer):
    daemon_threads = True

    def server_bind(self):
        # HTTPServer's own server_bind looks up the host's full name, which stalls
        # in a namespace whose resolver is this demo's own DNS server.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


def answer_for(address, names):
    text = f"Korvel VPN demo site\nYour request came from {address}"
    known = names.get(address)
    if known is None:
        return text + ".\n"
    return f"{text}: {known['what']}.\n{known['meaning']}\n"


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    address, port, names_file = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with open(names_file, encoding="utf-8") as f:
        names = json.load(f)

    class Page(BaseHTTPRequestHandler):
        server_version = "korvel-demo-site"
        sys_version = ""

        def do_GET(self):
            body = answer_for(self.client_address[0], names).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        do_HEAD = do_GET

    with Site((address, port), Page) as site:
        print("ready", flush=True)
        site.serve_forever()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
