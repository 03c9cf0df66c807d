"""Places the soak's unanswered DNS queries from two captures: ADAPTER (the
client namespace's tunnel adapter, where the queries enter korvel and the
answers leave it) and SERVER (the server namespace, where dnsmasq gets the
queries ss-server relays).

A query is one (client port, query id) pair: load.py sends up to three copies
from one socket. It is unanswered when no answer to it crosses the adapter
within WINDOW seconds of its first copy. Each unanswered query is then put in
one of three places by what the server capture shows for its id in the same
window: it never reached dnsmasq (lost on the way out), dnsmasq got it and did
not answer, or dnsmasq answered and the answer never came out of the adapter
(lost on the way back). The ids are 16 bits, so the window keeps a reused id
from standing in for another query.

  dns_losses.py ADAPTER.pcap SERVER.pcap
"""
import re
import subprocess
import sys
from collections import defaultdict

WINDOW = 12.0
LINE = re.compile(r"^(\d+\.\d+) .*?IP (\S+)\.(\d+) > (\S+)\.(\d+): (\d+)")


def packets(pcap):
    """(time, client port, id, is_answer) for every DNS packet of a capture."""
    text = subprocess.run(["tcpdump", "-r", pcap, "-n", "-tt"], capture_output=True, text=True,
                          check=False).stdout
    for line in text.splitlines():
        match = LINE.match(line)
        if not match:
            continue
        when, _, sport, _, dport, query_id = match.groups()
        answer = sport == "53"
        yield float(when), int(dport if answer else sport), int(query_id), answer


def within(times, start):
    return any(start <= t <= start + WINDOW for t in times)


def main():
    adapter_pcap, server_pcap = sys.argv[1:3]
    first_sent = {}
    answered = defaultdict(list)
    for when, port, query_id, answer in packets(adapter_pcap):
        if answer:
            answered[(port, query_id)].append(when)
        else:
            first_sent.setdefault((port, query_id), when)
    server_queries, server_answers = defaultdict(list), defaultdict(list)
    for when, _, query_id, answer in packets(server_pcap):
        (server_answers if answer else server_queries)[query_id].append(when)

    places = defaultdict(list)
    for (port, query_id), sent in sorted(first_sent.items(), key=lambda item: item[1]):
        if within(answered[(port, query_id)], sent):
            continue
        if not within(server_queries[query_id], sent):
            place = "never reached dnsmasq (lost on the way out)"
        elif not within(server_answers[query_id], sent):
            place = "reached dnsmasq, not answered"
        else:
            place = "answered by dnsmasq, lost on the way back"
        places[place].append(f"{sent:.3f} port {port} id {query_id}")

    print(f"\nDNS queries seen on the adapter: {len(first_sent)}; "
          f"without an answer there: {sum(len(v) for v in places.values())}")
    for place, queries in places.items():
        print(f"  {place}: {len(queries)}")
        for query in queries[:20]:
            print(f"    {query}")


if __name__ == "__main__":
    main()
