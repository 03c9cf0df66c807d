"""A WebSocket server for the transport's tests (Debian's python3-websockets,
legacy asyncio API). Each path plays one scene:

  /echo      every message back as it came
  /script    binary "ab", binary "cd", text "hello", binary "xyz", then close 1001
  /abrupt    binary "12", then the TCP connection ends without a close frame
  /headers   one binary message: User-Agent|Sec-WebSocket-Extensions|Sec-WebSocket-Protocol
  /ping      a ping; once its pong is back, binary "pong received"
  /late      binary "late", then prints "closed <code>" when the client closes
  /tcp       relays messages to and from TCP 127.0.0.1:<--relay-port>
  /udp       relays each message as a datagram to 127.0.0.1:<--relay-port> and back

Run with /usr/bin/python3 (only it sees Debian's websockets)."""

import argparse
import asyncio
import ssl

import websockets


async def relay_tcp(ws, port):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)

    async def up():
        try:
            async for message in ws:
                writer.write(message)
                await writer.drain()
        finally:
            writer.close()

    async def down():
        while True:
            data = await reader.read(65536)
            if not data:
                break
            await ws.send(data)
        await ws.close()

    await asyncio.gather(up(), down(), return_exceptions=True)


async def relay_udp(ws, port):
    loop = asyncio.get_running_loop()

    class Answers(asyncio.DatagramProtocol):
        def datagram_received(self, data, addr):
            asyncio.ensure_future(ws.send(data))

    transport, _ = await loop.create_datagram_endpoint(
        Answers, remote_addr=("127.0.0.1", port))
    try:
        async for message in ws:
            transport.sendto(message)
    finally:
        transport.close()


def make_handler(relay_port):
    async def handler(ws, path):
        if path == "/echo":
            async for message in ws:
                await ws.send(message)
        elif path == "/script":
            for message in (b"ab", b"cd", "hello", b"xyz"):
                await ws.send(message)
            await ws.close(1001)
        elif path == "/abrupt":
            await ws.send(b"12")
            ws.transport.close()
        elif path == "/headers":
            headers = ws.request_headers
            seen = "|".join(str(headers.get(name)) for name in (
                "User-Agent", "Sec-WebSocket-Extensions", "Sec-WebSocket-Protocol"))
            await ws.send(seen.encode())
            await ws.wait_closed()
        elif path == "/ping":
            pong = await ws.ping(b"are you there")
            await asyncio.wait_for(pong, 10)
            await ws.send(b"pong received")
            await ws.wait_closed()
        elif path == "/late":
            await ws.send(b"late")
            await ws.wait_closed()
            print("closed", ws.close_code, flush=True)
        elif path == "/tcp":
            await relay_tcp(ws, relay_port)
        elif path == "/udp":
            await relay_udp(ws, relay_port)
    return handler


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--relay-port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    async with websockets.serve(make_handler(args.relay_port), "127.0.0.1", args.port,
                                ssl=context, max_size=None, compression=None):
        await asyncio.Future()


asyncio.run(main())
