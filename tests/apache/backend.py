#!/usr/bin/env python3
"""A tenant container's two services as the web site proxies them, and a
WebSocket probe.

  backend.py serve ADDRESS
      A web server on ADDRESS:80 that answers every GET with one line naming
      the path and the Host header it got, and a WebSocket service on
      ADDRESS:20000 that answers the first text message with "echo MESSAGE
      path=PATH". Prints "ready" once both listen; runs until killed.

  backend.py ws CONNECT_ADDRESS PORT HOST PATH CA_FILE MESSAGE
      Opens a WebSocket over TLS (the certificate checked against CA_FILE for
      HOST), sends MESSAGE and prints the answer. Exit status 1 with the
      reason on standard error when the upgrade or the exchange fails.
"""

import base64
import hashlib
import http.server
import os
import socket
import socketserver
import ssl
import struct
import sys
import threading

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def accept_key(key):
    return base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("connection closed")
        data += chunk
    return data


def read_head(sock):
    # Byte by byte: nothing after the blank line belongs to the head.
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        head += recv_exact(sock, 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    return lines[0], headers


def read_frame(sock):
    first, second = recv_exact(sock, 2)
    length = second & 0x7F
    if length == 126:
        (length,) = struct.unpack(">H", recv_exact(sock, 2))
    elif length == 127:
        (length,) = struct.unpack(">Q", recv_exact(sock, 8))
    mask = recv_exact(sock, 4) if second & 0x80 else b"\0\0\0\0"
    data = recv_exact(sock, length)
    return first & 0x0F, bytes(b ^ mask[i % 4] for i, b in enumerate(data))


def frame(data, masked):
    head = bytes([0x81])  # final fragment, text
    mask_bit = 0x80 if masked else 0
    if len(data) < 126:
        head += bytes([mask_bit | len(data)])
    else:
        head += bytes([mask_bit | 126]) + struct.pack(">H", len(data))
    if not masked:
        return head + data
    mask = os.urandom(4)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


class Web(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = "backend GET {} host={}\n".format(self.path, self.headers.get("Host")).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class WebSocketEcho(socketserver.BaseRequestHandler):
    def handle(self):
        request_line, headers = read_head(self.request)
        path = request_line.split(" ")[1]
        key = headers.get("sec-websocket-key", "")
        self.request.sendall(
            (
                "HTTP/1.1 101 Switching Protocols\r\n"
                "Upgrade: websocket\r\n"
                "Connection: Upgrade\r\n"
                "Sec-WebSocket-Accept: {}\r\n\r\n".format(accept_key(key))
            ).encode()
        )
        _, message = read_frame(self.request)
        self.request.sendall(frame(b"echo " + message + b" path=" + path.encode(), masked=False))


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    allow_reuse_address = True
    daemon_threads = True


def serve(address):
    servers = [
        http.server.ThreadingHTTPServer((address, 80), Web),
        Server((address, 20000), WebSocketEcho),
    ]
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("ready", flush=True)
    threading.Event().wait()


def ws(connect_address, port, host, path, ca_file, message):
    context = ssl.create_default_context(cafile=ca_file)
    with socket.create_connection((connect_address, int(port)), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname=host) as sock:
            key = base64.b64encode(os.urandom(16)).decode()
            sock.sendall(
                (
                    "GET {} HTTP/1.1\r\n"
                    "Host: {}\r\n"
                    "Upgrade: websocket\r\n"
                    "Connection: Upgrade\r\n"
                    "Sec-WebSocket-Key: {}\r\n"
                    "Sec-WebSocket-Version: 13\r\n\r\n".format(path, host, key)
                ).encode()
            )
            status, headers = read_head(sock)
            if " 101 " not in status + " ":
                sys.exit("no upgrade: " + status)
            if headers.get("sec-websocket-accept") != accept_key(key):
                sys.exit("wrong Sec-WebSocket-Accept")
            sock.sendall(frame(message.encode(), masked=True))
            _, answer = read_frame(sock)
            print(answer.decode())


if __name__ == "__main__":
    if sys.argv[1:2] == ["serve"] and len(sys.argv) == 3:
        serve(sys.argv[2])
    elif sys.argv[1:2] == ["ws"] and len(sys.argv) == 8:
        ws(*sys.argv[2:])
    else:
        sys.exit(__doc__)
