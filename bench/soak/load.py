"""The soak's mixed load against servers.py (and a DNS server) at ADDRESS, for
SECONDS, from one asyncio process:

  short  --short-workers loops of: connect, ask for a small answer that the
         server holds back a few hundred ms (so hundreds are open at once),
         check it, close, pause
  bulk   --bulk-down / --bulk-up long flows paced at --bulk-rate bytes/s each,
         in transfers of --bulk-seconds, checked byte for byte
  dns    A queries at --dns-rate per second, each from a new UDP socket (a new
         session in the tunnel), sent up to 3 times 3 s apart as resolvers do
  reset  --reset-rate connections per second that the server resets
  stall  --stall-rate connections per second where the server stops moving
         data (half of them with data owed to the client, half with the
         client sending); the client gives up after --stall-limit seconds
         without progress, closing or (while sending) aborting

Every outcome is counted in --events (CSV lines "END,START,CATEGORY,OUTCOME,
COUNT": the epoch seconds the exchanges ended and began; appended every few
seconds), and the
totals go to --summary (JSON) at the end. Outcomes are "ok", the intended
failures of the reset and stall connections, or what went wrong instead.
"""
import argparse
import asyncio
import errno
import itertools
import json
import random
import socket
import statistics
import struct
import time
from collections import Counter

import wire

# What each category's connections are meant to end with, besides "ok".
INTENDED = {"reset": {"reset", "eof"}, "stall_down": {"gave_up"}, "stall_up": {"gave_up"}}

CONNECT_LIMIT = 20  # seconds for a whole short, reset or pre-stall exchange
STALL_UP_CAP = 256 << 20  # more than this accepted without a stall: unbounded buffering


class Tally:
    def __init__(self, events_path):
        self.events_path = events_path
        self.pending = Counter()
        self.totals = Counter()
        self.short_seconds = []
        self.stall_up_bytes = []

    def count(self, category, outcome, started):
        self.pending[(int(time.time()), int(started), category, outcome)] += 1
        self.totals[(category, outcome)] += 1

    def flush(self):
        with open(self.events_path, "a") as f:
            for (end, start, category, outcome), n in sorted(self.pending.items()):
                f.write(f"{end},{start},{category},{outcome},{n}\n")
        self.pending.clear()


def outcome_of(exc):
    if isinstance(exc, asyncio.TimeoutError):
        return "timeout"
    if isinstance(exc, asyncio.IncompleteReadError):
        return "eof"
    if isinstance(exc, ConnectionRefusedError):
        return "refused"
    if isinstance(exc, (ConnectionResetError, BrokenPipeError)):
        return "reset"
    if isinstance(exc, OSError) and exc.errno:
        return errno.errorcode.get(exc.errno, str(exc.errno))
    return type(exc).__name__


async def connect(address, port, request):
    reader, writer = await asyncio.open_connection(address, port)
    writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    writer.write(request)
    await writer.drain()
    return reader, writer


def abort(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


async def attempt(tally, category, body):
    """Runs one exchange; body returns its outcome or raises."""
    writer = None
    started = time.time()

    def keep(w):
        nonlocal writer
        writer = w

    try:
        outcome = await body(keep)
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as exc:
        outcome = outcome_of(exc)
    finally:
        if writer is not None:
            writer.close()
    tally.count(category, outcome, started)
    return outcome


async def short_once(args, tally):
    size = random.randint(200, 4000)
    request = f"{random.randint(100, 600)} {size}\n".encode()
    started = time.monotonic()

    async def body(keep):
        async def exchange():
            reader, writer = await connect(args.address, wire.SHORT_PORT, request)
            keep(writer)
            return await reader.readexactly(size), await reader.read(1)

        answer, rest = await asyncio.wait_for(exchange(), CONNECT_LIMIT)
        return "ok" if answer == wire.payload(0, size) and not rest else "bad_data"

    await attempt(tally, "short", body)
    tally.short_seconds.append(time.monotonic() - started)


async def bulk_once(args, tally, direction, seconds):
    total = seconds * args.bulk_rate

    async def body(keep):
        async def exchange():
            reader, writer = await connect(args.address, wire.BULK_PORT,
                                           f"{direction} {seconds} {args.bulk_rate}\n".encode())
            keep(writer)
            if direction == "down":
                received = 0
                while received < total:
                    data = await reader.read(64 * 1024)
                    if not data:
                        return "eof"
                    if data != wire.payload(received, len(data)):
                        return "bad_data"
                    received += len(data)
                return "ok" if not await reader.read(1) else "bad_data"
            loop = asyncio.get_running_loop()
            start, sent = loop.time(), 0
            while sent < total:
                size = min(16 * 1024, total - sent)
                writer.write(wire.payload(sent, size))
                await writer.drain()
                sent += size
                delay = start + sent / args.bulk_rate - loop.time()
                if delay > 0:
                    await asyncio.sleep(delay)
            # No half-close before the answer: ss-server ends the whole stream
            # when its client half-closes, so the answer would be lost.
            answer = await reader.readline()
            if not answer:
                return "eof"
            return "ok" if answer == f"ok {total}\n".encode() else "bad_data"

        return await asyncio.wait_for(exchange(), seconds + 30)

    return await attempt(tally, "bulk_" + direction, body)


async def reset_once(args, tally):
    async def body(keep):
        async def exchange():
            reader, writer = await connect(args.address, wire.RESET_PORT, b"reset me\n")
            keep(writer)
            received = 0
            while True:
                data = await reader.read(64 * 1024)
                if not data:
                    # Behind a proxy a reset may arrive as a plain end of stream.
                    return "eof" if received <= wire.RESET_PREFIX else "bad_data"
                received += len(data)

        return await asyncio.wait_for(exchange(), CONNECT_LIMIT)

    await attempt(tally, "reset", body)


async def stall_once(args, tally, direction):
    async def body(keep):
        reader, writer = await asyncio.wait_for(
            connect(args.address, wire.STALL_PORT, f"{direction}\n".encode()), CONNECT_LIMIT)
        keep(writer)
        if direction == "down":
            await asyncio.wait_for(reader.readexactly(wire.STALL_PREFIX), CONNECT_LIMIT)
            try:
                data = await asyncio.wait_for(reader.read(1), args.stall_limit)
            except asyncio.TimeoutError:
                return "gave_up"
            return "bad_data" if data else "eof"
        sent = 0
        chunk = wire.payload(0, 64 * 1024)
        while sent < STALL_UP_CAP:
            writer.write(chunk)
            try:
                await asyncio.wait_for(writer.drain(), args.stall_limit)
            except asyncio.TimeoutError:
                tally.stall_up_bytes.append(sent)
                abort(writer)  # data is still queued: give up hard
                return "gave_up"
            sent += len(chunk)
        return "not_stalled"

    await attempt(tally, "stall_" + direction, body)


def dns_query(query_id):
    header = struct.pack("!HHHHHH", query_id, 0x0100, 1, 0, 0, 0)
    name = b"".join(bytes([len(p)]) + p.encode() for p in wire.DNS_NAME.split(".")) + b"\0"
    return header + name + struct.pack("!HH", 1, 1)


async def dns_once(args, tally):
    loop = asyncio.get_running_loop()
    query_id = random.randint(0, 0xFFFF)
    want = socket.inet_aton(wire.DNS_ADDRESS)
    outcome = "timeout"
    started = time.time()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.setblocking(False)
        try:
            sock.connect((args.address, wire.DNS_PORT))
            for _ in range(3):
                await loop.sock_sendall(sock, dns_query(query_id))
                try:
                    answer = await asyncio.wait_for(loop.sock_recv(sock, 512), 3)
                except asyncio.TimeoutError:
                    continue
                ok = (len(answer) >= 12 and struct.unpack("!H", answer[:2])[0] == query_id and
                      answer[3] & 0x0F == 0 and answer.endswith(want))
                outcome = "ok" if ok else "bad_answer"
                break
        except OSError as exc:
            outcome = outcome_of(exc)
    tally.count("dns", outcome, started)


async def short_worker(args, tally, deadline):
    while time.monotonic() < deadline:
        await short_once(args, tally)
        await asyncio.sleep(random.uniform(0, 1))


async def bulk_worker(args, tally, deadline, direction):
    while (left := int(deadline - time.monotonic())) >= 5:
        if await bulk_once(args, tally, direction, min(args.bulk_seconds, left)) != "ok":
            await asyncio.sleep(1)  # not a tight loop of failures while a fault lasts


async def at_rate(rate, deadline, make):
    """Starts make() `rate` times a second until the deadline; waits for all."""
    if rate <= 0:
        return
    tasks = set()
    loop = asyncio.get_running_loop()
    start, n = loop.time(), 0
    while time.monotonic() < deadline:
        task = asyncio.create_task(make(n))
        tasks.add(task)
        task.add_done_callback(tasks.discard)
        n += 1
        await asyncio.sleep(max(0, start + n / rate - loop.time()))
    if tasks:
        await asyncio.wait(tasks)


async def report(tally, started):
    for n in itertools.count():
        await asyncio.sleep(5)
        tally.flush()
        if n % 2:
            totals = " ".join(f"{c}:{o}={n}" for (c, o), n in sorted(tally.totals.items()))
            print(f"{int(time.monotonic() - started)}s {totals}", flush=True)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("address")
    parser.add_argument("seconds", type=int)
    parser.add_argument("--events", required=True)
    parser.add_argument("--summary", required=True)
    parser.add_argument("--short-workers", type=int, default=300)
    parser.add_argument("--bulk-down", type=int, default=2)
    parser.add_argument("--bulk-up", type=int, default=1)
    parser.add_argument("--bulk-rate", type=int, default=1_000_000)
    parser.add_argument("--bulk-seconds", type=int, default=60)
    parser.add_argument("--dns-rate", type=float, default=20)
    parser.add_argument("--reset-rate", type=float, default=2)
    parser.add_argument("--stall-rate", type=float, default=0.5)
    parser.add_argument("--stall-limit", type=float, default=5)
    args = parser.parse_args()

    tally = Tally(args.events)
    started = time.monotonic()
    deadline = started + args.seconds
    reporter = asyncio.create_task(report(tally, started))
    await asyncio.gather(
        *(short_worker(args, tally, deadline) for _ in range(args.short_workers)),
        *(bulk_worker(args, tally, deadline, "down") for _ in range(args.bulk_down)),
        *(bulk_worker(args, tally, deadline, "up") for _ in range(args.bulk_up)),
        at_rate(args.dns_rate, deadline, lambda n: dns_once(args, tally)),
        at_rate(args.reset_rate, deadline, lambda n: reset_once(args, tally)),
        at_rate(args.stall_rate, deadline,
                lambda n: stall_once(args, tally, "down" if n % 2 else "up")),
    )
    reporter.cancel()
    tally.flush()

    summary = {"outcomes": {}, "intended": {k: sorted(v) for k, v in INTENDED.items()}}
    for (category, outcome), n in sorted(tally.totals.items()):
        summary["outcomes"].setdefault(category, {})[outcome] = n
    if tally.short_seconds:
        s = sorted(tally.short_seconds)
        summary["short_seconds"] = {"median": statistics.median(s),
                                    "p99": s[int(len(s) * 0.99)], "max": s[-1]}
    if tally.stall_up_bytes:
        b = tally.stall_up_bytes
        summary["stall_up_bytes"] = {"median": statistics.median(b), "max": max(b)}
    with open(args.summary, "w") as f:
        json.dump(summary, f, indent=1)
    print("done", flush=True)


if __name__ == "__main__":
    asyncio.run(main())
