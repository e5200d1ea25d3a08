#!/usr/bin/env python3
"""Checks a latency relay and measures it (run by hand; prints figures, exits 1 on a failed check).

  bench/tools/check_relay.py [RELAY_CMD ...]

RELAY_CMD defaults to the C++ relay that bench/sftp/run.sh builds (build-bench-sftp/tools);
e.g. `check_relay.py python3 /work/shared/tools/latency_relay.py` checks another. Checks:
  - added round trip of a 64-byte ping-pong at 5 ms each way: median within 10 ms +- 1 ms
  - 32 MiB of random bytes echoed through it at 2 ms each way come back identical, in order
  - a half-close is passed on: the far side sees end of stream, still answers, and the
    answer arrives; the relay's exit status after SIGTERM is 0, also with a connection open
  - a non-loopback target is refused
and measures the ceiling at 0 ms: 1 GiB pushed one way, MB/s.
"""
import atexit, hashlib, os, socket, statistics, subprocess, sys, threading, time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DEFAULT = [os.path.join(ROOT, "build-bench-sftp", "tools", "latency_relay")]
failures = []
started = []  # every relay started, ended at exit even when a check raises


@atexit.register
def _end_relays():
    for p in started:
        if p.poll() is None:
            p.kill()
            p.wait()


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p


def server(handler):
    """Listening socket on a free port; each connection is served by handler in a thread."""
    ls = socket.socket(); ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", 0)); ls.listen(16)
    def loop():
        while True:
            try:
                c, _ = ls.accept()
            except OSError:
                return
            threading.Thread(target=handler, args=(c,), daemon=True).start()
    threading.Thread(target=loop, daemon=True).start()
    return ls, ls.getsockname()[1]


def echo(c):
    # echoes until end of stream, then says how many bytes it saw and half-closes
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    n = 0
    try:
        while True:
            d = c.recv(1 << 20)
            if not d:
                break
            n += len(d)
            c.sendall(d)
        c.sendall(b"total %d\n" % n)
        c.shutdown(socket.SHUT_WR)
    except OSError:
        pass  # the relay went away first (the SIGTERM check)
    c.close()


def sink(c):
    n, buf = 0, bytearray(1 << 20)
    while True:
        r = c.recv_into(buf)
        if not r:
            break
        n += r
    c.sendall(b"%d" % n)
    c.close()


def start_relay(cmd, target, delay_ms):
    port = free_port()
    p = subprocess.Popen(cmd + ["--listen", "127.0.0.1:%d" % port, "--target", "127.0.0.1:%d" % target,
                                "--delay-ms", str(delay_ms)], stderr=subprocess.DEVNULL)
    started.append(p)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return p, port
        except OSError:
            time.sleep(0.05)
    p.kill(); p.wait()
    raise SystemExit("relay did not start: %s" % cmd)


def stop_relay(p):
    p.terminate()
    try:
        return p.wait(5)
    except subprocess.TimeoutExpired:
        p.kill(); p.wait()
        return None


def recv_exact(s, n):
    out = bytearray()
    while len(out) < n:
        d = s.recv(n - len(out))
        if not d:
            raise EOFError("short read")
        out += d
    return bytes(out)


def pingpong(port, count=200):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    msg, rtts = os.urandom(64), []
    for i in range(count):
        t0 = time.perf_counter()
        s.sendall(msg)
        got = recv_exact(s, len(msg))
        rtts.append((time.perf_counter() - t0) * 1000)
        if got != msg:
            raise AssertionError("ping-pong payload changed")
    s.shutdown(socket.SHUT_WR)
    tail = s.makefile("rb").read()
    s.close()
    return rtts[10:], tail


def integrity(port, size=32 << 20):
    data = os.urandom(size)
    s = socket.create_connection(("127.0.0.1", port))
    def send():
        for off in range(0, size, 100_003):  # odd pieces, so chunk borders move around
            s.sendall(data[off:off + 100_003])
        s.shutdown(socket.SHUT_WR)
    t = threading.Thread(target=send); t.start()
    back = bytearray()
    while True:
        d = s.recv(1 << 20)
        if not d:
            break
        back += d
    t.join(); s.close()
    return hashlib.sha256(back[:size]).digest() == hashlib.sha256(data).digest(), bytes(back[size:])


def ceiling(port, size=1 << 30):
    s = socket.create_connection(("127.0.0.1", port))
    block = memoryview(os.urandom(1 << 20))
    t0 = time.perf_counter()
    for _ in range(size >> 20):
        s.sendall(block)
    s.shutdown(socket.SHUT_WR)
    n = int(s.makefile("rb").read() or b"0")
    dt = time.perf_counter() - t0
    s.close()
    return n, size / dt / 1e6


def run(cmd):
    print("== %s" % " ".join(cmd), flush=True)
    _, eport = server(echo)
    _, sport = server(sink)
    base, _ = pingpong(eport)
    p, port = start_relay(cmd, eport, 5)
    rtts, tail = pingpong(port)
    added = statistics.median(rtts) - statistics.median(base)
    print("     ping-pong at 5 ms each way: median %.2f ms (direct %.3f ms), min %.2f, p95 %.2f, max %.2f"
          % (statistics.median(rtts), statistics.median(base), min(rtts),
             sorted(rtts)[int(len(rtts) * 0.95)], max(rtts)))
    check(abs(added - 10.0) <= 1.0, "added round trip %.2f ms is 10 +- 1 ms" % added)
    check(tail == b"total %d\n" % (64 * 200), "half-close passed on, answer after it arrives")
    check(stop_relay(p) == 0, "exit status 0 after SIGTERM")
    p, port = start_relay(cmd, eport, 2)
    held = socket.create_connection(("127.0.0.1", port))
    held.sendall(b"x")
    check(recv_exact(held, 1) == b"x" and stop_relay(p) == 0 and held.recv(1) == b"",
          "SIGTERM with a connection open: exit status 0, the connection is closed")
    held.close()
    p, port = start_relay(cmd, eport, 2)
    ok, tail = integrity(port)
    check(ok and tail == b"total %d\n" % (32 << 20), "32 MiB echoed at 2 ms each way come back identical")
    stop_relay(p)
    _, direct = ceiling(sport)
    p, port = start_relay(cmd, sport, 0)
    n, mbs = ceiling(port)
    check(n == 1 << 30, "1 GiB arrives whole at 0 ms")
    print("     ceiling at 0 ms: %.1f MB/s (same sender and sink direct: %.1f MB/s; load %s)"
          % (mbs, direct, open("/proc/loadavg").read().split()[0]), flush=True)
    stop_relay(p)
    r = subprocess.run(cmd + ["--listen", "127.0.0.1:%d" % free_port(), "--target", "192.0.2.1:22"],
                       stderr=subprocess.PIPE, timeout=10)
    check(r.returncode != 0 and b"non-loopback" in r.stderr, "non-loopback target refused")


def main():
    cmd = sys.argv[1:] or DEFAULT
    run(cmd)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
