// Whole-directory listings with READDIRs in flight ahead of the replies, and CLOSE without
// waiting, against OpenSSH's sftp-server, ProFTPD's mod_sftp and a scripted server that answers
// out of order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "ProftpdFixture.h"
#include "TempDir.h"
#include "PipeChannel.h"
#include "sftp/SftpClient.h"
#include "sftp/SftpSession.h"

using namespace ferrodisk::sftp;
using namespace ferrodisk::test;
namespace fs = std::filesystem;

namespace {

const char* kServer = "/usr/lib/openssh/sftp-server";

// name -> size of every entry of a local folder, "." and ".." left out.
std::map<std::string, std::uint64_t> LocalEntries(const fs::path& dir) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    out[name] = e.is_regular_file() ? e.file_size() : 0;
  }
  return out;
}

// The same of a listing; every name must come exactly once.
std::map<std::string, std::uint64_t> ListedEntries(const std::vector<TSftpName>& list) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& n : list) {
    if (n.Name == "." || n.Name == "..") continue;
    EXPECT_TRUE(out.emplace(n.Name, n.Attributes.FileType == TSftpFileType::File ? n.Attributes.Size : 0).second)
        << "listed twice: " << n.Name;
  }
  return out;
}

// Files of distinct sizes, a few folders among them.
void MakeEntries(const fs::path& dir, int count, int owner = -1) {
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    const fs::path p = dir / ("entry-" + std::to_string(i));
    if (i % 50 == 7) {
      fs::create_directory(p);
    } else {
      std::ofstream(p, std::ios::binary) << std::string(static_cast<std::size_t>(i), 'x');
    }
    if (owner >= 0 && chown(p.c_str(), owner, owner) != 0) throw std::runtime_error("chown " + p.string());
  }
}

// What the trace shows of the READDIRs of a listing.
struct TReadDirTrace {
  std::size_t Sent = 0;
  std::size_t MostInFlight = 0;
  std::size_t SentAfterEnd = 0;  // READDIRs sent after an end of listing had come
  std::size_t Unanswered = 0;
};

TReadDirTrace AnalyseReadDirs(const std::vector<TSftpTrace>& trace) {
  TReadDirTrace r;
  std::set<std::uint32_t> open;
  bool ended = false;
  for (const auto& t : trace) {
    if (t.Outgoing && t.Type == SSH_FXP_READDIR) {
      ++r.Sent;
      if (ended) ++r.SentAfterEnd;
      open.insert(t.Id);
      r.MostInFlight = std::max(r.MostInFlight, open.size());
    } else if (!t.Outgoing && open.erase(t.Id)) {
      if (t.Type == SSH_FXP_STATUS && t.Status == SSH_FX_EOF) ended = true;
    }
  }
  r.Unanswered = open.size();
  return r;
}

// A session over a fresh sftp-server whose working folder is a temporary directory.
struct LocalServer {
  explicit LocalServer(TSftpSessionOptions options = {}) {
    if (access(kServer, X_OK) != 0) throw std::runtime_error(std::string("missing ") + kServer);
    options.OnTrace = [this](const TSftpTrace& t) { Trace.push_back(t); };
    Channel = std::make_unique<TPipeChannel>(std::vector<std::string>{kServer, "-d", Dir.Str()});
    Session = std::make_unique<TSftpSession>(*Channel, std::move(options));
    Session->Open();
  }
  std::string P(const std::string& name) const { return (Dir / name).string(); }
  TempDir Dir{"fdlist"};
  std::vector<TSftpTrace> Trace;
  std::unique_ptr<TPipeChannel> Channel;
  std::unique_ptr<TSftpSession> Session;
};

}  // namespace

// Several hundred entries: every one listed once with its size, READDIRs in flight together,
// none sent after the end, every one answered; the same with one request at a time.
TEST(SftpListing, WholeDirectoryExactlyOnceWithReadDirsInFlight) {
  struct TCase {
    const char* What;
    std::uint32_t Pipeline;  // 0 = the default settings
    std::size_t MinInFlight, MaxInFlight;
  } cases[] = {{"default", 0, 5, 16}, {"one request at a time", 1, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TSftpSessionOptions o;
    if (c.Pipeline) {
      o.AutoAdjustTransfer = false;
      o.PipelineLength = c.Pipeline;
    }
    LocalServer s(o);
    MakeEntries(s.Dir / "many", 1234);
    TSftpSession& ss = *s.Session;
    EXPECT_EQ(ss.ReadDirectoryAhead(), c.MaxInFlight);
    const TBytes handle = ss.OpenDirectory(s.P("many"));
    s.Trace.clear();
    const auto list = ss.ReadDirectoryAll(handle);
    const TReadDirTrace t = AnalyseReadDirs(s.Trace);
    EXPECT_EQ(ListedEntries(list), LocalEntries(s.Dir / "many"));
    EXPECT_EQ(list.size(), 1234u + 2);  // with "." and ".."
    EXPECT_GE(t.MostInFlight, c.MinInFlight);
    EXPECT_LE(t.MostInFlight, c.MaxInFlight);
    EXPECT_EQ(t.SentAfterEnd, 0u);
    EXPECT_EQ(t.Unanswered, 0u);
    EXPECT_EQ(ss.InFlight(), 0u);
    // The handle is still open: further READDIRs only say the listing has ended.
    std::vector<TSftpName> more;
    EXPECT_FALSE(ss.ReadDirectory(handle, more));
    ss.Close(handle);
    // ListDirectory reads the same way and waits for its CLOSE.
    EXPECT_EQ(ListedEntries(ss.ListDirectory(s.P("many"))), LocalEntries(s.Dir / "many"));
    EXPECT_EQ(ss.InFlight(), 0u);
  }
}

TEST(SftpListing, EmptyDirectoryAndErrors) {
  LocalServer s;
  TSftpSession& ss = *s.Session;
  fs::create_directory(s.Dir / "empty");
  const TBytes empty = ss.OpenDirectory(s.P("empty"));
  const auto list = ss.ReadDirectoryAll(empty);
  std::set<std::string> names;
  for (const auto& n : list) names.insert(n.Name);
  EXPECT_EQ(names, (std::set<std::string>{".", ".."}));
  EXPECT_EQ(list.size(), 2u);
  ss.Close(empty);

  // OPENDIR of what is missing or no folder fails with the server's status.
  std::ofstream(s.Dir / "file") << "abc";
  const struct {
    const char* What;
    std::string Path;
    std::uint32_t Status;
  } opens[] = {{"missing", s.P("nope"), SSH_FX_NO_SUCH_FILE}, {"a file", s.P("file"), SSH_FX_NO_SUCH_FILE}};
  for (const auto& c : opens) {
    try {
      (void)ss.ListDirectory(c.Path);
      ADD_FAILURE() << c.What << " listed";
    } catch (const ESftpStatusError& e) {
      EXPECT_EQ(e.Code(), static_cast<int>(c.Status)) << c.What;
    }
  }
  // A READDIR error (the handle was closed) ends the listing with it; the session goes on.
  const TBytes closed = ss.OpenDirectory(s.P("empty"));
  ss.Close(closed);
  s.Trace.clear();
  EXPECT_THROW((void)ss.ReadDirectoryAll(closed), ESftpStatusError);
  EXPECT_EQ(AnalyseReadDirs(s.Trace).Unanswered, 0u);
  EXPECT_EQ(ss.InFlight(), 0u);
  EXPECT_TRUE(ss.IsUsable());
  EXPECT_EQ(ss.Stat(s.P("file")).Size, 3u);
}

// Listings in the background: several at once, each whole and closed on the server without
// being waited for; other requests meanwhile; a failing one gives its status to its collector.
TEST(SftpListing, BackgroundListingsRunTogetherAndCloseThemselves) {
  LocalServer s;
  TSftpSession& ss = *s.Session;
  MakeEntries(s.Dir / "big", 450);
  MakeEntries(s.Dir / "small", 3);
  fs::create_directory(s.Dir / "empty");
  std::ofstream(s.Dir / "file") << "abcde";
  s.Trace.clear();
  const auto big = ss.StartListing(s.P("big"));
  const auto small = ss.StartListing(s.P("small"));
  const auto empty = ss.StartListing(s.P("empty"));
  const auto missing = ss.StartListing(s.P("nope"));
  EXPECT_GE(ss.InFlight(), 4u);  // sent, nothing waited for
  EXPECT_EQ(ss.Stat(s.P("file")).Size, 5u);
  EXPECT_EQ(ListedEntries(ss.FinishListing(small)), LocalEntries(s.Dir / "small"));
  EXPECT_EQ(ListedEntries(ss.FinishListing(big)), LocalEntries(s.Dir / "big"));
  EXPECT_EQ(ss.FinishListing(empty).size(), 2u);
  try {
    (void)ss.FinishListing(missing);
    ADD_FAILURE() << "a missing folder listed";
  } catch (const ESftpStatusError& e) {
    EXPECT_EQ(e.Code(), static_cast<int>(SSH_FX_NO_SUCH_FILE));
  }
  EXPECT_TRUE(ss.IsListingDone(big));
  // Their CLOSEs went out unasked; the next request takes in what is left of their replies.
  EXPECT_EQ(ss.Stat(s.P("file")).Size, 5u);
  EXPECT_EQ(ss.InFlight(), 0u);
  std::size_t opens = 0, closes = 0;
  for (const TSftpTrace& t : s.Trace) {
    if (!t.Outgoing) continue;
    opens += t.Type == SSH_FXP_OPENDIR;
    closes += t.Type == SSH_FXP_CLOSE;
  }
  EXPECT_EQ(opens, 4u);
  EXPECT_EQ(closes, 3u);  // every handle the server gave
  EXPECT_TRUE(ss.IsUsable());
}

// CLOSE without waiting: the reply is taken in by the next request, a failure goes to the
// callback, and a reply that sat unread while nothing was asked is no time-out.
TEST(SftpListing, LateRepliesAreTakenInByTheNextRequest) {
  TSftpSessionOptions o;
  o.TimeoutMs = 400;
  LocalServer s(o);
  TSftpSession& ss = *s.Session;
  std::ofstream(s.Dir / "file") << "abcd";
  fs::create_directory(s.Dir / "d");

  std::vector<std::string> failures;
  const auto onError = [&](const std::exception& e) { failures.push_back(e.what()); };
  const TBytes handle = ss.OpenDirectory(s.P("d"));
  ss.CloseLater(handle, onError);
  EXPECT_EQ(ss.LateReplies(), 1u);
  EXPECT_EQ(failures.size(), 0u);
  // Longer than the time-out with the reply waiting unread.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_EQ(ss.Stat(s.P("file")).Size, 4u);
  EXPECT_TRUE(ss.IsUsable());
  EXPECT_EQ(ss.LateReplies(), 0u);
  EXPECT_EQ(ss.InFlight(), 0u);
  EXPECT_TRUE(failures.empty());

  // The same before a listing: the late reply is no reason to fail it.
  const TBytes again = ss.OpenDirectory(s.P("d"));
  const TBytes third = ss.OpenDirectory(s.P("d"));
  ss.CloseLater(again, onError);
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_EQ(ss.ReadDirectoryAll(third).size(), 2u);
  ss.CloseLater(third, onError);

  // Replies of a cancelled read-ahead, unread as long, are no time-out either.
  const TBytes file = ss.OpenFile(s.P("file"), OpenMode(TSftpOpenMode::Read));
  ss.CancelRead(ss.StartRead(file, 0, 1 << 20));
  EXPECT_GT(ss.InFlight(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_EQ(ss.FStat(file).Size, 4u);
  ss.Close(file);
  EXPECT_EQ(ss.InFlight(), 0u);

  // Closing twice: the second CLOSE fails on the server and only the callback hears of it.
  ss.CloseLater(third, onError);
  EXPECT_EQ(ss.RealPath(s.Dir.Str()), fs::canonical(s.Dir.Path()).string());
  EXPECT_EQ(ss.LateReplies(), 0u);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(ss.IsUsable());
}

// A server that takes the READDIRs of a batch together and answers the last one first: the
// listing is whole once every request is answered, whichever saw the end.
TEST(SftpListing, OutOfOrderAnswersStillGiveTheWholeListing) {
  const char* script = R"PY(
import os, select, struct, sys
N = int(sys.argv[1]); PER = 100
buf = b''
def packet(timeout):
    global buf
    while True:
        if len(buf) >= 4:
            n = struct.unpack('>I', buf[:4])[0]
            if len(buf) >= 4 + n:
                body = buf[4:4 + n]; buf = buf[4 + n:]
                return body
        if not select.select([0], [], [], timeout)[0]: return None
        d = os.read(0, 65536)
        if not d: sys.exit(0)
        buf += d
def s(b): return struct.pack('>I', len(b)) + b
def send(t, i, payload): os.write(1, struct.pack('>IBI', 5 + len(payload), t, i) + payload)
def status(i, code): send(101, i, struct.pack('>I', code) + s(b'msg') + s(b''))
cursor = 0; queue = []
while True:
    body = packet(0.2 if queue else None)
    if body is None:
        for i in reversed(queue):
            if cursor >= N: status(i, 1); continue
            names = range(cursor, min(N, cursor + PER)); cursor += len(names)
            send(104, i, struct.pack('>I', len(names)) + b''.join(
                s(b'n%04d' % k) + s(b'') + struct.pack('>IQ', 1, k) for k in names))
        queue = []; continue
    t, i = body[0], struct.unpack('>I', body[1:5])[0]
    if t == 1: os.write(1, struct.pack('>IBI', 5, 2, 3))
    elif t == 11: send(102, i, s(b'h'))
    elif t == 12: queue.append(i)
    else: status(i, 0)
)PY";
  TempDir dir("fdlistscript");
  std::ofstream(dir / "server.py") << script;
  for (int count : {0, 250, 1000}) {
    SCOPED_TRACE(count);
    TPipeChannel channel({"/usr/bin/python3", (dir / "server.py").string(), std::to_string(count)});
    TSftpSession session(channel);
    session.Open();
    const TBytes h = session.OpenDirectory("/d");
    const auto list = session.ReadDirectoryAll(h);
    ASSERT_EQ(list.size(), static_cast<std::size_t>(count));
    std::set<std::string> names;
    for (const auto& n : list) {
      names.insert(n.Name);
      EXPECT_EQ(n.Attributes.Size, std::stoul(n.Name.substr(1))) << n.Name;
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(session.InFlight(), 0u);
    session.CloseLater(h);
    session.RemoveFile("/x");  // the script answers OK to anything else
    EXPECT_EQ(session.LateReplies(), 0u);
  }
}

// ProFTPD at the lowest and the highest version it speaks.
TEST(SftpListing, ProftpdListsWholeDirectoriesAtVersions3And6) {
  ProftpdFixture ftp;
  for (int v : {3, 6}) {
    SCOPED_TRACE(v);
    TSftpClientOptions o;
    o.Ssh.Address = ftp.Host();
    o.Ssh.Port = ftp.Port();
    o.Ssh.UserName = ftp.User();
    o.Ssh.Password = ftp.Password();
    o.Ssh.AuthTypes = kAuthPassword;
    o.Sftp.Versions = static_cast<std::uint8_t>(1u << v);
    std::vector<TSftpTrace> trace;
    o.Sftp.OnTrace = [&](const TSftpTrace& t) { trace.push_back(t); };
    TSshEvents e;
    e.OnValidateServerKey = [](const THostKeyInfo&) { return true; };
    TSftpClient client(o, e);
    client.Connect();
    TSftpSession& s = client.Session();
    ASSERT_EQ(s.Version(), v);
    const std::string folder = "list" + std::to_string(v);
    const fs::path local = fs::path(ftp.DataDir()) / folder;
    MakeEntries(local / "many", 700, ProftpdFixture::kUid);
    fs::create_directory(local / "empty");
    if (chown((local / "empty").c_str(), ProftpdFixture::kUid, ProftpdFixture::kGid) != 0) FAIL() << "chown";

    trace.clear();
    const TBytes h = s.OpenDirectory("/" + folder + "/many");
    EXPECT_EQ(ListedEntries(s.ReadDirectoryAll(h)), LocalEntries(local / "many"));
    s.CloseLater(h);
    EXPECT_EQ(AnalyseReadDirs(trace).SentAfterEnd, 0u);

    const TBytes he = s.OpenDirectory("/" + folder + "/empty");
    EXPECT_TRUE(ListedEntries(s.ReadDirectoryAll(he)).empty());
    s.CloseLater(he);
    try {
      (void)s.OpenDirectory("/" + folder + "/nope");
      ADD_FAILURE() << "a missing folder opened";
    } catch (const ESftpStatusError& err) {
      EXPECT_EQ(err.Code(), static_cast<int>(SSH_FX_NO_SUCH_FILE));
    }
    EXPECT_EQ(s.LateReplies(), 0u);
    EXPECT_EQ(AnalyseReadDirs(trace).Unanswered, 0u);
    EXPECT_EQ(s.InFlight(), 0u);
  }
}
