"""A loopback WebSocket endpoint that plays the XiaoZhi MCP service for tests.

It runs an asyncio server (python3-websockets) on a thread of its own and
offers blocking calls to the test: wait for the bridge to connect, send it
frames, read what it sent, ping it, close or drop the connection. It can also
refuse the handshake with a fixed HTTP status.
"""

import asyncio
import http
import queue
import threading

import websockets
import websockets.server

CLOSED = object()  # put on a connection's queue when it has closed


class Connection:
    def __init__(self, endpoint, ws):
        self._endpoint = endpoint
        self.ws = ws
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

    def __init__(self, reject=None, tls=None):
        self.reject = reject
        self.tls = tls
        self.connections = queue.Queue()
        self.requests = []  # (path, headers) of every handshake
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        self._thread = threading.Thread(target=self._serve, args=(ready,), daemon=True)
        self._thread.start()
        ready.wait(10)

    def _serve(self, ready):
        asyncio.set_event_loop(self.loop)

        async def process_request(path, headers):
            self.requests.append((path, headers))
            if self.reject:
                status = http.HTTPStatus(self.reject)
                return status, [], (status.phrase + "\n").encode()
            return None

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
            self.server = await websockets.serve(
                handler, "127.0.0.1", 0, process_request=process_request,
                ping_interval=None, max_size=None, compression=None, ssl=self.tls)
            self.port = self.server.sockets[0].getsockname()[1]
            ready.set()

        self.loop.run_until_complete(start())
        self.loop.run_forever()

    def url(self, token="secret-token", path="/mcp/", host="127.0.0.1"):
        scheme = "wss" if self.tls else "ws"
        return "%s://%s:%d%s?token=%s" % (scheme, host, self.port, path, token)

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
