"""What the soak's load and its servers agree on: ports, requests, payload."""

SHORT_PORT = 7001  # "DELAY_MS SIZE\n": waits DELAY_MS, answers SIZE payload bytes, closes
BULK_PORT = 7002  # "down|up SECONDS RATE\n": RATE*SECONDS payload bytes paced at RATE/s
RESET_PORT = 7003  # any line: answers a little, then resets the connection
STALL_PORT = 7004  # "down|up\n": stops moving data (after STALL_PREFIX bytes for down)
DNS_PORT = 53

DNS_NAME = "soak.test"
DNS_ADDRESS = "198.18.1.99"

STALL_PREFIX = 32 * 1024
RESET_PREFIX = 1000

# Every payload is this cycle of 251 bytes (a prime, so it never lines up with
# chunk sizes), so either side can check any stretch from its offset alone.
_CYCLE = 251
_PATTERN = bytes(range(_CYCLE)) * (2 + (1 << 20) // _CYCLE)


def payload(offset, size):
    """The `size` payload bytes from `offset` on (size <= 1 MiB)."""
    start = offset % _CYCLE
    return _PATTERN[start:start + size]
