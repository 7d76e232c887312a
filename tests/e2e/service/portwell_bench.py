#!/usr/bin/env python3
"""Benchmarks of vel_portwell with the real executables, each figure beside a
reference measured in the same run. Not a test: it prints figures and
passes or fails nothing.

    portwell_bench.py --stage BUILD/stage --tools BUILD/tests --source SRC [--quick]

- throughput: 1000 queued 200-byte event lines until the peer has all of
  them, against a raw loopback TCP send of the same framed bytes;
- latency: one event queued through the control socket until the peer shows
  it, p50/p99 over 200 events (an event waits for the next 250 ms poll, so
  the poll period bounds it);
- idle: CPU time of a linked, logged-in, idle service over 60 s, and VmRSS at
  start, after 10^5 and after 10^6 forwarded events;
- start-up: exec until listening, and connect until "Tcp Connection
  Successfull.".
Runs in a network namespace of its own, like the end-to-end tests.
"""

import argparse
import os
import random
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import portwell_e2e as e2e  # noqa: E402


def control(tree, line):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(tree.control)
    s.sendall(line.encode() + b"\n")
    answer = b""
    while not answer.endswith(b"\n"):
        chunk = s.recv(4096)
        if not chunk:
            break
        answer += chunk
    s.close()
    return answer.decode().strip()


def event_text(n, size=200):
    head = f"<DeviceMessage><ADV_DeviceName>Door</ADV_DeviceName><ADV_Status>{n}</ADV_Status><X>"
    tail = "</X></DeviceMessage>"
    return head + "y" * (size - len(head) - len(tail)) + tail


def raw_reference(count, size):
    """A raw loopback TCP send of count framed messages of size bytes."""
    frame = b"\x05\x50\x02" + size.to_bytes(4, "little") + bytes(8) + b"y" * size
    data = frame * count
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    client = socket.create_connection(server.getsockname())
    conn, _ = server.accept()
    got = [0]

    def reader():
        while got[0] < len(data):
            chunk = conn.recv(1 << 16)
            if not chunk:
                break
            got[0] += len(chunk)

    t0 = time.perf_counter()
    t = threading.Thread(target=reader)
    t.start()
    client.sendall(data)
    t.join()
    elapsed = time.perf_counter() - t0
    for s in (client, conn, server):
        s.close()
    return elapsed


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def received_events(peer):
    with peer.lock:
        return peer.received_count.get(2, 0)


def last_event_time(peer):
    with peer.lock:
        return peer.last_received[2]["_t"]


def forward(tree, peer, total, batch=1000):
    """Queues total events in batches (the bridge keeps the newest 1000)."""
    base = received_events(peer)
    sent = 0
    while sent < total:
        n = min(batch, total - sent)
        control(tree, f"events {n} {event_text(0)[:-len('</X></DeviceMessage>')]}%n</X></DeviceMessage>")
        sent += n
        e2e.wait_for(lambda: received_events(peer) >= base + sent, 60, f"{sent} events")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--stage", required=True)
    parser.add_argument("--tools", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--quick", action="store_true", help="10^4 and 10^5 events, 10 s idle")
    args = parser.parse_args()
    code = e2e.in_namespace_or_reexec([os.path.abspath(__file__)] + sys.argv[1:])
    if code is not None:
        return code

    tree = e2e.Tree(args)
    try:
        # Start-up.
        t0 = time.monotonic()
        tree.start(wait_listening=False)
        while True:
            try:
                socket.create_connection(("127.0.0.1", e2e.PORT), timeout=1).close()
                break
            except OSError:
                time.sleep(0.001)
        listening_ms = (time.monotonic() - t0) * 1000
        t1 = time.monotonic()
        peer = tree.probe("login", "operator", "WP_PASSWORD", seconds=3600)
        up = peer.wait_event(15, event="received", type=1, text=e2e.LINK_UP)[0]
        link_ms = (up["_t"] - t1) * 1000
        peer.wait_event(15, event="received", type=1, text=e2e.LOGIN_OK)
        e2e.wait_for(lambda: len(peer.received(3)) >= 3, 10, "devices")
        time.sleep(1)
        rss_start = e2e.vmrss_mb(tree.service.proc.pid)

        # Throughput.
        count, size = 1000, 200
        base = received_events(peer)
        t0 = time.monotonic()
        control(tree, f"events {count} {event_text(0, size)[:-len('</X></DeviceMessage>')]}%n</X></DeviceMessage>")
        e2e.wait_for(lambda: received_events(peer) >= base + count, 60, "1000 events")
        last = last_event_time(peer)
        service_s = last - t0
        raw_s = raw_reference(count, size)

        # Latency.
        latencies = []
        rng = random.Random(7)
        for n in range(200):
            time.sleep(rng.uniform(0, 0.25))  # so that queueing is not in step with the poll
            before = received_events(peer)
            t0 = time.monotonic()
            control(tree, f"event latency-{n}")
            e2e.wait_for(lambda: received_events(peer) > before, 10, "one event")
            latencies.append((last_event_time(peer) - t0) * 1000)
        latencies.sort()

        # Idle cost.
        idle_s = 10 if args.quick else 60
        c0 = cpu_seconds(tree.service.proc.pid)
        time.sleep(idle_s)
        idle_cpu = cpu_seconds(tree.service.proc.pid) - c0

        # Memory after many events.
        first, second = (10**4, 10**5) if args.quick else (10**5, 10**6)
        done = received_events(peer) - base
        forward(tree, peer, first - done)
        rss_first = e2e.vmrss_mb(tree.service.proc.pid)
        forward(tree, peer, second - first)
        rss_second = e2e.vmrss_mb(tree.service.proc.pid)
        # The probe's own memory grows with what it keeps; drop it.
        peer.kill()

        print(f"start-up: exec until listening {listening_ms:.1f} ms; connect until link-up text {link_ms:.1f} ms")
        print(f"throughput: {count} x {size}-byte events in {service_s * 1000:.1f} ms "
              f"({count / service_s:.0f}/s, poll-bound: they wait for the next 250 ms poll); raw loopback TCP of the same framed bytes "
              f"{raw_s * 1000:.2f} ms (ratio {service_s / raw_s:.0f}x)")
        print(f"latency over 200 events: p50 {latencies[99]:.1f} ms, p99 {latencies[197]:.1f} ms, "
              f"min {latencies[0]:.1f} ms, max {latencies[-1]:.1f} ms (poll period 250 ms)")
        print(f"idle: {idle_cpu:.3f} s CPU in {idle_s} s = {100 * idle_cpu / idle_s:.3f} % of a core")
        print(f"VmRSS: start {rss_start:.1f} MB, after {first} events {rss_first:.1f} MB, "
              f"after {second} events {rss_second:.1f} MB (the simulator in the same process keeps a bounded "
              f"window of its journal in memory)")
        return 0
    except e2e.Failure as e:
        print(f"bench FAILED: {e}\n{tree.report()}")
        return 1
    finally:
        tree.close()


if __name__ == "__main__":
    sys.exit(main())
