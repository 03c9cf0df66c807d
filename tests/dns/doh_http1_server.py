# A DNS-over-HTTPS server that speaks only HTTP/1.1 (ALPN "http/1.1", keep-alive),
# passing each query to a plain DNS server over UDP. For tests, on loopback only.
#   doh_http1_server.py PORT CERT KEY UPSTREAM_UDP_PORT
import socket
import ssl
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port, cert, key, upstream = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path != "/dns-query":
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(5)
            s.sendto(body, ("127.0.0.1", upstream))
            answer = s.recv(65535)
        self.send_response(200)
        self.send_header("Content-Type", "application/dns-message")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
context.set_alpn_protocols(["http/1.1"])
server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
