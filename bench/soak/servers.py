"""The far side of the soak's load: one asyncio process with a listener per
kind of connection (see wire.py).

  servers.py ADDRESS [--stall-hold SECONDS]

Prints "ready" once every listener is up. A stalled connection is held
without reading or writing for --stall-hold seconds (default 60), then
dropped; the client gives up long before.
"""
import argparse
import asyncio
import socket
import struct

import wire

CHUNK = 16 * 1024


async def _line(reader):
    return (await asyncio.wait_for(reader.readline(), 30)).decode().split()


def _reset(writer):
    # SO_LINGER with a zero time makes close() send RST instead of FIN.
    sock = writer.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


async def _paced_send(writer, total, rate):
    loop = asyncio.get_running_loop()
    start, sent = loop.time(), 0
    while sent < total:
        size = min(CHUNK, total - sent)
        writer.write(wire.payload(sent, size))
        await writer.drain()
        sent += size
        delay = start + sent / rate - loop.time()
        if delay > 0:
            await asyncio.sleep(delay)


async def _short(reader, writer):
    delay_ms, size = map(int, await _line(reader))
    await asyncio.sleep(delay_ms / 1000)
    writer.write(wire.payload(0, size))
    await writer.drain()


async def _bulk(reader, writer):
    direction, seconds, rate = await _line(reader)
    total = int(seconds) * int(rate)
    if direction == "down":
        await _paced_send(writer, total, int(rate))
        return
    received = 0
    while received < total:
        data = await reader.read(CHUNK)
        if not data:
            break
        if data != wire.payload(received, len(data)):
            writer.write(b"bad data\n")
            return
        received += len(data)
    writer.write(f"ok {received}\n".encode())
    await writer.drain()


async def _reset_conn(reader, writer):
    await _line(reader)
    writer.write(wire.payload(0, wire.RESET_PREFIX))
    await writer.drain()
    await asyncio.sleep(0.05)  # let the prefix leave before the reset drops the send queue
    _reset(writer)


async def _stall(reader, writer, hold):
    (direction,) = await _line(reader)
    if direction == "down":
        writer.write(wire.payload(0, wire.STALL_PREFIX))
        await writer.drain()
    # Neither read nor write from here on: asyncio stops reading once its own
    # buffer is full, so the client's data backs up all the way to it.
    writer.transport.pause_reading()
    await asyncio.sleep(hold)
    _reset(writer)


def _handler(body):
    async def handle(reader, writer):
        writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            await body(reader, writer)
        except (OSError, asyncio.TimeoutError, ValueError, asyncio.IncompleteReadError):
            pass  # the client's side of the story is what the soak counts
        finally:
            writer.close()

    return handle


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("address")
    parser.add_argument("--stall-hold", type=float, default=60)
    args = parser.parse_args()
    hold = args.stall_hold
    listeners = [
        (wire.SHORT_PORT, _short),
        (wire.BULK_PORT, _bulk),
        (wire.RESET_PORT, _reset_conn),
        (wire.STALL_PORT, lambda r, w: _stall(r, w, hold)),
    ]
    servers = [
        await asyncio.start_server(_handler(body), args.address, port, backlog=1024,
                                   reuse_address=True)
        for port, body in listeners
    ]
    print("ready", flush=True)
    await asyncio.gather(*(s.serve_forever() for s in servers))


if __name__ == "__main__":
    asyncio.run(main())
