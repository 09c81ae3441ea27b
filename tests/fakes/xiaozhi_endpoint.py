"""A loopback WebSocket endpoint that plays the XiaoZhi MCP service for tests.

It runs an asyncio server (python3-websockets) on a thread of its own and
offers blocking calls to the test: wait for the bridge to connect, send it
frames, read what it sent, ping it, close or drop the connection. It can also
refuse the handshake with a fixed HTTP status, and listen inside a network
namespace.

RawEndpoint answers the opening handshake itself and then hands the test the
bare TCP socket, to send frames no well-behaved server would send (reserved
bits, masking, broken close frames) or to keep TCP open after a close.
"""

import asyncio
import base64
import ctypes
import hashlib
import http
import os
import queue
import socket
import struct
import threading

import websockets

# Debian 13's websockets (15) serves with its asyncio implementation, whose
# handshake hooks and connection name the request differently from Debian
# 12's (10), which has only what websockets now calls the legacy one. The
# fake speaks to whichever is installed.
try:
    from websockets.asyncio.server import serve
    ASYNCIO_SERVER = True
except ImportError:
    from websockets.server import serve
    ASYNCIO_SERVER = False

CLOSED = object()  # put on a connection's queue when it has closed


class Connection:
    def __init__(self, endpoint, ws):
        self._endpoint = endpoint
        self.ws = ws
        if ASYNCIO_SERVER:
            self.path = ws.request.path
            self.headers = ws.request.headers
        else:
            self.path = ws.path
            self.headers = ws.request_headers
        self.incoming = queue.Queue()
        self.close_code = None  # the code of the bridge's close frame

    def _run(self, coro, timeout=10):
        return asyncio.run_coroutine_threadsafe(coro, self._endpoint.loop).result(timeout)

    def send(self, message):
        """Sends a text (str) or binary (bytes) message."""
        self._run(self.ws.send(message))

    def recv(self, timeout=10):
        """The next message the bridge sent, or CLOSED; raises queue.Empty."""
        return self.incoming.get(timeout=timeout)

    def nothing_more(self, wait=0.5):
        try:
            got = self.incoming.get(timeout=wait)
        except queue.Empty:
            return True
        self.incoming.put(got)
        return False

    def ping(self, data=b"are-you-there", timeout=10):
        """Pings and waits for the pong."""
        async def go():
            pong = await self.ws.ping(data)
            await asyncio.wait_for(pong, timeout)
        self._run(go(), timeout + 1)

    def close(self, code=1000, reason=""):
        """Closes with a close frame and waits for the bridge's answer."""
        self._run(self.ws.close(code, reason))

    def drop(self):
        """Ends the TCP connection without a close frame."""
        self._endpoint.loop.call_soon_threadsafe(self.ws.transport.abort)


class Endpoint:
    """The server. `reject` is an HTTP status code to refuse every handshake;
    with `tls` (an ssl.SSLContext) it serves wss."""

    def __init__(self, reject=None, tls=None, host="127.0.0.1", netns=None):
        self.reject = reject
        self.tls = tls
        self.host = host
        self.netns = netns
        self.connections = queue.Queue()
        self.requests = []  # (path, headers) of every handshake
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        self._thread = threading.Thread(target=self._serve, args=(ready,), daemon=True)
        self._thread.start()
        ready.wait(10)

    def _serve(self, ready):
        if self.netns:
            enter_netns(self.netns)
        asyncio.set_event_loop(self.loop)

        def refusal():
            return http.HTTPStatus(self.reject) if self.reject else None

        async def process_request(connection, request):
            self.requests.append((request.path, request.headers))
            status = refusal()
            return connection.respond(status, status.phrase + "\n") if status else None

        async def legacy_process_request(path, headers):
            self.requests.append((path, headers))
            status = refusal()
            return (status, [], (status.phrase + "\n").encode()) if status else None

        async def handler(ws, path=None):
            conn = Connection(self, ws)
            self.connections.put(conn)
            try:
                async for message in ws:
                    conn.incoming.put(message)
            except websockets.ConnectionClosed:
                pass
            conn.close_code = ws.close_code
            conn.incoming.put(CLOSED)

        async def start():
            self.server = await serve(
                handler, self.host, 0,
                process_request=process_request if ASYNCIO_SERVER else legacy_process_request,
                ping_interval=None, max_size=None, compression=None, ssl=self.tls)
            self.port = list(self.server.sockets)[0].getsockname()[1]
            ready.set()

        self.loop.run_until_complete(start())
        self.loop.run_forever()

    def url(self, token="secret-token", path="/mcp/", host=None):
        scheme = "wss" if self.tls else "ws"
        return "%s://%s:%d%s?token=%s" % (scheme, host or self.host, self.port, path, token)

    def accept(self, timeout=15):
        """The next connection the bridge made."""
        return self.connections.get(timeout=timeout)

    def stop(self):
        async def go():
            self.server.close()
            await self.server.wait_closed()
        try:
            asyncio.run_coroutine_threadsafe(go(), self.loop).result(10)
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self._thread.join(10)
            self.loop.close()


def enter_netns(name):
    """Moves the calling thread into the network namespace `name` (made by
    `ip netns add`); sockets it makes from then on live there."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open("/var/run/netns/" + name, os.O_RDONLY)
    try:
        if libc.setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
            raise OSError(ctypes.get_errno(), "setns " + name)
    finally:
        os.close(fd)


# Frame opcodes.
TEXT, BINARY, CLOSE, PING, PONG = 1, 2, 8, 9, 10

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def masked(payload, key):
    """`payload` masked (or unmasked) with the four bytes of `key`."""
    return bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def frame(opcode, payload=b"", fin=True, rsv=0, mask=None):
    """One frame as bytes; `rsv` holds the three reserved bits (0-7) and
    `mask` four key bytes for a masked frame."""
    first = (0x80 if fin else 0) | (rsv << 4) | opcode
    n = len(payload)
    mask_bit = 0x80 if mask else 0
    if n < 126:
        head = struct.pack("!BB", first, mask_bit | n)
    elif n < 1 << 16:
        head = struct.pack("!BBH", first, mask_bit | 126, n)
    else:
        head = struct.pack("!BBQ", first, mask_bit | 127, n)
    if mask:
        payload = masked(payload, mask)
        head += mask
    return head + payload


def close_frame(code, reason=b""):
    return frame(CLOSE, struct.pack("!H", code) + reason)


class RawConnection:
    """A connection after the opening handshake, as a plain blocking socket."""

    def __init__(self, sock, request):
        self.sock = sock
        self.request = request

    def send(self, data):
        self.sock.sendall(data)

    def _exactly(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError("connection closed")
            data += chunk
        return data

    def read_frame(self, timeout=10):
        """The next frame the bridge sent: (opcode, unmasked payload).
        Raises EOFError when the bridge closed TCP."""
        self.sock.settimeout(timeout)
        first, second = self._exactly(2)
        n = second & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._exactly(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._exactly(8))[0]
        key = self._exactly(4) if second & 0x80 else None
        payload = self._exactly(n)
        if key:
            payload = masked(payload, key)
        return first & 0x0F, payload

    def wait_eof(self, timeout=10):
        """Reads and drops data until the bridge closes TCP; True if it did in time."""
        self.sock.settimeout(timeout)
        try:
            while self.sock.recv(65536):
                pass
        except socket.timeout:
            return False
        except ConnectionError:
            pass
        return True

    def close(self):
        self.sock.close()


class RawEndpoint:
    """A plain TCP listener that completes the WebSocket opening handshake
    and gives the test the socket. Connections stay open until the test
    closes them or stop() is called."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.open = []

    def url(self, token="secret-token", path="/mcp/"):
        return "ws://127.0.0.1:%d%s?token=%s" % (self.port, path, token)

    def accept(self, timeout=15, answer=None):
        """The next connection once its handshake is done. With `answer`
        (bytes), that is sent in place of the upgrade, and the socket is
        closed: a handshake the endpoint refused."""
        self.listener.settimeout(timeout)
        sock, _ = self.listener.accept()
        sock.settimeout(timeout)
        self.open.append(sock)
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = sock.recv(4096)
            if not chunk:
                raise EOFError("connection closed during the handshake")
            request += chunk
        if answer is not None:
            sock.sendall(answer)
            sock.close()
            self.open.remove(sock)
            return None
        key = None
        for line in request.decode("latin-1").split("\r\n")[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "sec-websocket-key":
                key = value.strip()
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        sock.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n"
                      % accept).encode())
        return RawConnection(sock, request)

    def stop(self):
        for s in self.open:
            s.close()
        self.listener.close()
