#!/usr/bin/env python3
"""Local stand-ins for the demo: a web page and HTTP forward proxies (the "nodes").

  demo_upstream.py web PORT NAME      serves one page that names itself
  demo_upstream.py proxy PORT NAME    forwards absolute-URI requests and CONNECT tunnels,
                                      adding "Via: 1.1 NAME"; each tunnel is announced
Binds 127.0.0.1 only. Standard library only.
"""
import http.server
import select
import socket
import socketserver
import sys
import urllib.parse


class Web(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"Hello from the demo page\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Proxy(http.server.BaseHTTPRequestHandler):
    name = "node"

    def do_CONNECT(self):
        host, _, port = self.path.rpartition(":")
        try:
            upstream = socket.create_connection((host, int(port)), timeout=10)
        except OSError:
            self.send_error(502)
            return
        print(f"(node {self.name}: tunnel to {self.path})", flush=True)
        self.send_response(200, "Connection established")
        self.end_headers()
        conns = [self.connection, upstream]
        while True:
            ready, _, _ = select.select(conns, [], [], 30)
            if not ready:
                break
            for c in ready:
                data = c.recv(65536)
                if not data:
                    upstream.close()
                    return
                (upstream if c is self.connection else self.connection).sendall(data)

    def do_GET(self):
        u = urllib.parse.urlsplit(self.path)
        if not u.hostname:
            self.send_error(400)
            return
        try:
            upstream = socket.create_connection((u.hostname, u.port or 80), timeout=10)
        except OSError:
            self.send_error(502)
            return
        path = u.path or "/"
        if u.query:
            path += "?" + u.query
        lines = [f"GET {path} HTTP/1.0", f"Host: {u.netloc}", f"Via: 1.1 {self.name}", "Connection: close"]
        upstream.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        while True:
            data = upstream.recv(65536)
            if not data:
                break
            self.wfile.write(data)
        upstream.close()
        self.close_connection = True

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    kind, port, name = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    handler = Web if kind == "web" else type("NamedProxy", (Proxy,), {"name": name})
    Server(("127.0.0.1", port), handler).serve_forever()


if __name__ == "__main__":
    main()
