"""Runs an SFTP server command between the SSH channel (stdin/stdout) and passes every SFTP
packet through; a test's script decides to answer or change some. Its use:

    import sftprelay
    sftprelay.run(request=..., reply=...)   # the server command is in sys.argv[1:]
"""
import struct, subprocess, sys, threading


def _read(f, n):
    b = b''
    while len(b) < n:
        d = f.read(n - len(b))
        if not d: return None
        b += d
    return b


def _packets(f):
    while True:
        h = _read(f, 4)
        if h is None: return
        body = _read(f, struct.unpack('>I', h)[0])
        if body is None: return
        yield body


def run(request=None, reply=None):
    """request(body): None passes the client's packet on; bytes go back to the client instead.
    reply(body): the server's packet as the client is to get it."""
    p = subprocess.Popen(sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    lock = threading.Lock()

    def out(body):
        with lock:
            sys.stdout.buffer.write(struct.pack('>I', len(body)) + body); sys.stdout.buffer.flush()

    def up():
        for body in _packets(p.stdout):
            out(reply(body) if reply else body)
    threading.Thread(target=up, daemon=True).start()
    for body in _packets(sys.stdin.buffer):
        answer = request(body) if request else None
        if answer is not None:
            out(answer)
            continue
        p.stdin.write(struct.pack('>I', len(body)) + body); p.stdin.flush()
    p.stdin.close(); p.wait()
