#!/usr/bin/python3
"""Scriptable SSH/SFTP test server (paramiko). Prints 'LISTENING <port>' when ready."""
import argparse, base64, os, shlex, signal, socket, subprocess, sys, threading
import paramiko

ap = argparse.ArgumentParser()
ap.add_argument('--port', type=int, default=0)
ap.add_argument('--ident', default='paramiko_2.12.0', help="text after 'SSH-2.0-'")
ap.add_argument('--hostkey', help='RSA private key file (PEM/OpenSSH); generated if absent')
ap.add_argument('--auth', default='publickey,password,keyboard-interactive',
                help='comma list offered to the client, in order')
ap.add_argument('--user', default='test')
ap.add_argument('--password', default='secret')
ap.add_argument('--authorized-keys', help='OpenSSH authorized_keys file')
ap.add_argument('--kbd-prompt', action='append', default=[],
                help="'text:1' (echo on) or 'text:0'; repeatable; default one 'Password: ' prompt")
ap.add_argument('--kbd-answer', action='append', default=[], help='expected answers, in prompt order')
ap.add_argument('--kbd-name', default='', help='keyboard-interactive name field')
ap.add_argument('--kbd-instruction', default='', help='keyboard-interactive instruction field')
ap.add_argument('--kbd-rounds', type=int, default=1, help='rounds of the same prompts, each answered right')
ap.add_argument('--sftp-cmd', default='/usr/lib/openssh/sftp-server', help='run on the channel for "sftp"')
ap.add_argument('--banner', default=None, help='userauth banner text')
a = ap.parse_args()
prompts = [(p.rsplit(':', 1)[0], p.rsplit(':', 1)[1] == '1') for p in a.kbd_prompt] or [('Password: ', False)]
answers = a.kbd_answer or [a.password]
keys = []
if a.authorized_keys:
    for line in open(a.authorized_keys):
        f = line.split()
        if len(f) >= 2 and not line.startswith('#'):
            keys.append((f[0], base64.b64decode(f[1])))
hostkey = paramiko.RSAKey(filename=a.hostkey) if a.hostkey else paramiko.RSAKey.generate(2048)

class Server(paramiko.ServerInterface):
    def get_allowed_auths(self, username): return a.auth
    def check_auth_none(self, username): return paramiko.AUTH_FAILED
    def check_auth_password(self, username, password):
        ok = 'password' in a.auth and username == a.user and password == a.password
        return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED
    def check_auth_publickey(self, username, key):
        ok = 'publickey' in a.auth and username == a.user and \
            any(k[1] == key.asbytes() for k in keys)
        return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED
    rounds = 0
    def query(self):
        self.rounds += 1
        q = paramiko.InteractiveQuery(a.kbd_name, a.kbd_instruction)
        for text, echo in prompts: q.add_prompt(text, echo)
        return q
    def check_auth_interactive(self, username, submethods):
        if 'keyboard-interactive' not in a.auth or username != a.user: return paramiko.AUTH_FAILED
        self.rounds = 0
        return self.query()
    def check_auth_interactive_response(self, responses):
        if list(responses) != answers: return paramiko.AUTH_FAILED
        return self.query() if self.rounds < a.kbd_rounds else paramiko.AUTH_SUCCESSFUL
    def check_channel_request(self, kind, chanid):
        return paramiko.OPEN_SUCCEEDED if kind == 'session' else \
            paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED
    def get_banner(self): return (a.banner, 'en') if a.banner else (None, None)

children = []

def stop(signum, frame):
    # reap the sftp-server children: nobody else will
    for c in children:
        try: c.kill(); c.wait(5)
        except Exception: pass
    os._exit(0)

signal.signal(signal.SIGTERM, stop)

class SftpProcess(paramiko.SubsystemHandler):
    def start_subsystem(self, name, transport, channel):
        p = subprocess.Popen(shlex.split(a.sftp_cmd), stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        children.append(p)
        def up():  # server process -> channel
            while True:
                d = os.read(p.stdout.fileno(), 65536)
                if not d: break
                channel.sendall(d)
            channel.send_exit_status(p.wait() or 0); channel.close()
        t = threading.Thread(target=up, daemon=True); t.start()
        while True:  # channel -> server process
            d = channel.recv(65536)
            if not d: break
            p.stdin.write(d); p.stdin.flush()
        p.stdin.close(); t.join(10)

def serve(conn):
    t = paramiko.Transport(conn)
    t.local_version = 'SSH-2.0-' + a.ident
    t.add_server_key(hostkey)
    t.set_subsystem_handler('sftp', SftpProcess)
    try:
        t.start_server(server=Server())
        while t.is_active(): t.join(1)
    except Exception as e:
        print('session error:', e, file=sys.stderr)

ls = socket.socket(); ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind(('127.0.0.1', a.port)); ls.listen(16)
print('LISTENING', ls.getsockname()[1], flush=True)
while True:
    c, _ = ls.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
