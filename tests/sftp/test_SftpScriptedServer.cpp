// The session against a scripted server process that answers with hand-made packets: version
// selection, short reads, and hostile replies.
#include <gtest/gtest.h>

#include <fstream>

#include "TempDir.h"
#include "PipeChannel.h"
#include "sftp/SftpSession.h"

using namespace ferrodisk::sftp;
using ferrodisk::test::TempDir;

namespace {

// Speaks just enough SFTP; argv[1] picks the behaviour.
const char* kScript = R"PY(
import struct, sys
mode = sys.argv[1]
inp, out = sys.stdin.buffer, sys.stdout.buffer
def s(b): return struct.pack('>I', len(b)) + b
def send(t, i, payload):
    out.write(struct.pack('>IBI', 5 + len(payload), t, i) + payload); out.flush()
def status(i, code): send(101, i, struct.pack('>I', code) + s(b'msg') + s(b''))
def recv():
    h = inp.read(4)
    if len(h) < 4: sys.exit(0)
    body = inp.read(struct.unpack('>I', h)[0])
    return body[0], struct.unpack('>I', body[1:5])[0], body[5:]
t, v, _ = recv()
if mode == 'select':
    send(2, 3, s(b'versions') + s(b'3,4,5,6'))
else:
    send(2, 3, b'')
version = 3
SIZE = 100000
while True:
    t, i, p = recv()
    if mode == 'wrongid' or (mode == 'wrongread' and t == 5):
        status(i + 1000, 0); continue
    if mode == 'hugelen':
        out.write(struct.pack('>I', 0x7fffffff) + b'\x65'); out.flush(); continue
    if t == 200:
        n = struct.unpack('>I', p[:4])[0]; name = p[4:4+n]
        if name == b'version-select':
            version = int(p[8+n:]); status(i, 0)
        else: status(i, 8)
    elif t == 16:  # REALPATH: one name, attrs in the chosen version's layout
        attrs = struct.pack('>I', 0) if version == 3 else struct.pack('>IB', 0, 2)
        send(104, i, struct.pack('>I', 1) + s(b'/home/x') + (s(b'') if version == 3 else b'') + attrs)
    elif t == 3 or t == 11:
        send(102, i, s(b'h'))
    elif t == 5:  # READ: at most 1000 bytes per reply
        n = struct.unpack('>I', p[:4])[0]
        off, ln = struct.unpack('>QI', p[4+n:16+n])
        if off >= SIZE: status(i, 1); continue
        k = min(ln, 1000, SIZE - off)
        send(103, i, s(bytes((off + j) % 251 for j in range(k))))
    elif t == 12:
        send(104, i, struct.pack('>I', 2) + s(b'a/b') + s(b'') + struct.pack('>I', 0) + s(b'ok') + s(b'') + struct.pack('>I', 0))
    else:
        status(i, 0)
)PY";

struct Scripted {
  explicit Scripted(const std::string& mode, TSftpSessionOptions o = {}) {
    // The temporary stream closes at the end of this statement, so the whole script is on disk
    // before python3 is started.
    std::ofstream(Dir / "server.py") << kScript;
    // The mode string becomes sys.argv[1] of the script and picks its behaviour.
    Channel = std::make_unique<TPipeChannel>(std::vector<std::string>{"/usr/bin/python3", (Dir / "server.py").string(), mode});
    Session = std::make_unique<TSftpSession>(*Channel, std::move(o));
    // Open runs the version exchange here, so every test body starts on a session that has settled
    // its version; in select mode that includes the version-select request the script answers.
    Session->Open();
  }
  // Dir is declared before Channel and Session, so the folder exists when the constructor writes
  // into it and, since members are destroyed in reverse order, outlives the session and the server
  // process.
  TempDir Dir{"fdscript"};
  std::unique_ptr<TPipeChannel> Channel;
  std::unique_ptr<TSftpSession> Session;
};

}  // namespace

// The script answers INIT with version 3 plus a versions extension listing 3 to 6; the session
// then picks the highest version both sides have through version-select, and the script switches
// its reply layout to match.
TEST(SftpScriptedServer, VersionSelectRaisesVersion3) {
  Scripted s("select");
  // With default options the session lands on 6, the top of the script's list.
  EXPECT_EQ(s.Session->Version(), 6);
  EXPECT_EQ(s.Session->RealPath("."), "/home/x");  // decoded in the v6 layout
  TSftpSessionOptions only4;
  only4.Versions = 0x18;  // 3 and 4
  Scripted s4("select", only4);
  EXPECT_EQ(s4.Session->Version(), 4);
  // REALPATH at version 4 also comes without a long name and with a type byte, so a correct decode
  // shows session and script agree on 4 rather than 3.
  EXPECT_EQ(s4.Session->RealPath("."), "/home/x");
}

// The script serves a 100000-byte file whose byte at offset k is k % 251, and it sends at most
// 1000 bytes per READ reply.
TEST(SftpScriptedServer, ShortReadsAreContinuedToTheEnd) {
  Scripted s("plain");
  TBytes h = s.Session->OpenFile("/f", OpenMode(TSftpOpenMode::Read));
  std::vector<std::uint8_t> buf(120000);
  // Asked for 120000 bytes from offset 5, the session keeps asking after each short reply until
  // the script answers EOF at offset 100000, so 99995 bytes come back.
  ASSERT_EQ(s.Session->Read(h, 5, buf.data(), buf.size()), 100000u - 5);
  // Byte j of the buffer came from offset j + 5; for example buf[246] is 251 % 251 = 0.
  for (std::size_t j = 0; j < 100000 - 5; ++j) ASSERT_EQ(buf[j], (j + 5) % 251) << j;
}

TEST(SftpScriptedServer, HostileReplies) {
  {
    // In plain mode the READDIR reply carries two names, a/b and ok, in the version 3 layout.
    Scripted s("plain");
    TBytes h = s.Session->OpenDirectory("/d");
    std::vector<TSftpName> names;
    // "a/b" is no entry name: it is left out and told, the rest of the listing stays.
    EXPECT_TRUE(s.Session->ReadDirectory(h, names));
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].Name, "ok");
    EXPECT_EQ(s.Session->TakeLeftOutNames(), std::vector<std::string>{"a/b"});
    // TakeLeftOutNames hands the names over and clears them, so a second call finds nothing.
    EXPECT_TRUE(s.Session->TakeLeftOutNames().empty());
    EXPECT_TRUE(s.Session->IsUsable());
  }
  {
    // A reply nobody asked for: the session ends once, and every request after it fails with
    // the same reason.
    Scripted s("wrongid");
    std::string reason;
    try {
      // In this mode every request is answered at its id plus 1000, which matches nothing pending.
      s.Session->RemoveFile("/x");
      ADD_FAILURE() << "a reply with an unknown id was taken";
    } catch (const EProtocolError& e) {
      reason = e.what();
    }
    EXPECT_NE(reason.find("unknown request id"), std::string::npos) << reason;
    EXPECT_FALSE(s.Session->IsUsable());
    // Ending the session clears its pending table, so no request is left counted.
    EXPECT_EQ(s.Session->InFlight(), 0u);
    try {
      s.Session->RemoveFile("/y");
      ADD_FAILURE() << "a broken session took another request";
    } catch (const EConnectionError& e) {
      // The later error carries the first reason in its text, so a caller can still see why the
      // session ended.
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
  }
  {
    // Requests already waiting fail with that reason too, whoever reads the stray reply.
    Scripted s("wrongread");
    TBytes h = s.Session->OpenFile("/f", OpenMode(TSftpOpenMode::Read));
    // Both reads are sent before either is collected; OPEN got a proper handle, but each READ is
    // answered at a wrong id.
    auto first = s.Session->StartRead(h, 0, 1000);
    auto second = s.Session->StartRead(h, 1000, 1000);
    std::vector<std::uint8_t> buf(1000);
    // Collecting the second read processes the stray reply and raises the protocol error itself.
    EXPECT_THROW(s.Session->FinishRead(second, buf.data()), EProtocolError);
    try {
      // The first read was still pending when the session ended and now fails as a connection
      // error with the same reason.
      s.Session->FinishRead(first, buf.data());
      ADD_FAILURE() << "a read survived the broken session";
    } catch (const EConnectionError& e) {
      EXPECT_NE(std::string(e.what()).find("unknown request id"), std::string::npos) << e.what();
    }
  }
  {
    Scripted s("hugelen");
    // The script sends a length of 0x7fffffff followed by a single byte, a frame the session
    // rejects with a protocol error.
    EXPECT_THROW(s.Session->RemoveFile("/x"), EProtocolError);
    EXPECT_FALSE(s.Session->IsUsable());  // framing lost: nothing after it can be trusted
    EXPECT_THROW(s.Session->RemoveFile("/x"), EConnectionError);
  }
}
