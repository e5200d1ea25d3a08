// The SFTP session against OpenSSH's real sftp-server, run locally through a socket pair.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "TempDir.h"
#include "PipeChannel.h"
#include "sftp/SftpReadAhead.h"
#include "sftp/SftpSession.h"

using namespace ferrodisk::sftp;
using ferrodisk::test::TempDir;
namespace fs = std::filesystem;
using K = TSftpAttributeKind;

namespace {

// Server throws when this binary is not executable, so a machine without it fails these tests
// instead of skipping them.
const char* kServer = "/usr/lib/openssh/sftp-server";

std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The stream closes when the function returns, so the content is on disk before the server reads
// it.
void Spit(const fs::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary);
  f << data;
}

// A fixed seed gives the same bytes every run, so a failing comparison can be reproduced; each
// byte is the low 8 bits of an mt19937 draw.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A session over a fresh sftp-server whose working folder is a temporary directory.
struct Server {
  // The server's -d option makes the temporary folder its starting directory, and extraArgs are
  // appended after it. The session is built but not opened, so a test can set up files first and
  // decide when the handshake runs.
  explicit Server(TSftpSessionOptions options = {}, std::vector<std::string> extraArgs = {}) {
    if (access(kServer, X_OK) != 0) throw std::runtime_error(std::string("missing ") + kServer);
    std::vector<std::string> argv{kServer, "-d", Dir.Str()};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    Channel = std::make_unique<TPipeChannel>(argv);
    Session = std::make_unique<TSftpSession>(*Channel, std::move(options));
  }
  // Joins the name onto the temporary folder, giving an absolute path for requests.
  std::string P(const std::string& name) const { return (Dir / name).string(); }
  TempDir Dir{"fdsftp"};
  std::unique_ptr<TPipeChannel> Channel;
  std::unique_ptr<TSftpSession> Session;
};

// With automatic adjustment off, the given block sizes and pipeline depth stay in force, so a test
// can force a transfer across many small blocks.
TSftpSessionOptions Small(std::uint32_t down, std::uint32_t up, std::uint32_t depth) {
  TSftpSessionOptions o;
  o.AutoAdjustTransfer = false;
  o.DownloadBlockSize = down;
  o.UploadBlockSize = up;
  o.PipelineLength = depth;
  return o;
}

}  // namespace

// OpenSSH's sftp-server speaks only version 3 and announces its extensions in the VERSION reply.
TEST(SftpSession, HandshakeAndExtensionsOfOpenSsh) {
  Server s;
  s.Session->Open();
  auto& ss = *s.Session;
  EXPECT_EQ(ss.Version(), 3);
  EXPECT_TRUE(ss.HasPosixRename());
  EXPECT_TRUE(ss.HasStatVfs());
  EXPECT_TRUE(ss.HasFsync());
  EXPECT_TRUE(ss.HasHardlink());
  EXPECT_FALSE(ss.SupportsSpaceAvailable());
  EXPECT_FALSE(ss.SupportsRenameFlags());
  EXPECT_TRUE(ss.SupportedAttributes().Empty());
  ASSERT_TRUE(ss.Limits());
  // Transfer sizes never exceed what the server said it takes.
  EXPECT_GT(ss.Limits()->MaxReadLength, 0u);
  EXPECT_LE(ss.DownloadBlockSize(), ss.Limits()->MaxReadLength);
  EXPECT_LE(ss.UploadBlockSize(), ss.Limits()->MaxWriteLength);
  EXPECT_EQ(ss.Charset().Encoding(), TSftpNameEncoding::Raw);
  // VersionAttributes lists what version 3 can carry, Extended included, while a Stat reply (see
  // AttributesOfVersion3) reports only what the server actually sent.
  EXPECT_EQ(ss.VersionAttributes(), (TSftpAttributeKinds{K::Size, K::UID, K::GID, K::Permissions, K::ATime, K::MTime, K::Extended}));
}

// sftp-server answers 3 whatever it is offered.
TEST(SftpSession, NegotiationForEveryEnabledSet) {
  // Each non-empty subset of versions 0 to 6, one bit per version, is offered to a fresh server.
  for (unsigned set = 1; set < 128; ++set) {
    TSftpSessionOptions o;
    o.Versions = static_cast<std::uint8_t>(set);
    Server s(o);
    // Index of the highest offered version; for set 0x14 (versions 2 and 4), clz(20) is 27 and
    // highest is 4.
    int highest = 31 - __builtin_clz(set);
    // Any set holding bit 3 contains the server's only version, so the handshake must pick 3.
    if (set & 0x8) {
      ASSERT_NO_THROW(s.Session->Open()) << "set " << set;
      EXPECT_EQ(s.Session->Version(), 3);
    } else if (highest < 3) {
      // The server still answers 3, above every offered version, which the session treats as a
      // protocol violation.
      EXPECT_THROW(s.Session->Open(), EProtocolError) << "set " << set;  // a reply above the offer
    } else {
      // Only versions above 3 are offered here, for example set 0x30, so there is no common
      // version and the session fails with an SSH error of code 2.
      try {
        s.Session->Open();
        ADD_FAILURE() << "set " << set << " negotiated " << s.Session->Version();
      } catch (const ESshError& e) {
        EXPECT_EQ(e.Code(), 2) << "set " << set;
      }
    }
  }
}

TEST(SftpSession, FilesDirectoriesAndLinks) {
  Server s;
  auto& ss = *s.Session;
  ss.Open();
  fs::create_directory(s.Dir / "x");
  // RealPath resolves "." and "..", so "x/.." lands back on the folder; canonical resolves any
  // links in the temporary path the same way the server does.
  EXPECT_EQ(ss.RealPath(s.Dir.Str() + "/./x/.."), fs::canonical(s.Dir.Path()).string());
  fs::remove(s.Dir / "x");

  // Create, write, stat by handle, close.
  TBytes h = ss.OpenFile(s.P("a.txt"), TSftpOpenMode::Write | TSftpOpenMode::Create);
  const std::string text = "hello, world";
  ss.Write(h, 0, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_EQ(ss.FStat(h).Size, text.size());
  ss.Fsync(h);
  ss.Close(h);
  EXPECT_EQ(Slurp(s.Dir / "a.txt"), text);

  // Exclusive create of an existing file fails; truncate empties it.
  EXPECT_THROW((void)ss.OpenFile(s.P("a.txt"), TSftpOpenMode::Write | TSftpOpenMode::Create | OpenMode(TSftpOpenMode::Excl)),
               ESftpStatusError);
  // Truncate without Create on an existing file empties it; the handle is closed straight away.
  ss.Close(ss.OpenFile(s.P("a.txt"), TSftpOpenMode::Write | TSftpOpenMode::Truncate));
  EXPECT_EQ(fs::file_size(s.Dir / "a.txt"), 0u);

  ss.MakeDirectory(s.P("sub"));
  EXPECT_TRUE(fs::is_directory(s.Dir / "sub"));
  EXPECT_EQ(ss.Stat(s.P("sub")).FileType, TSftpFileType::Directory);

  // The link is created at the first path and points at the second; a relative target is stored as
  // given, not resolved.
  ss.Symlink(s.P("link"), "a.txt");
  EXPECT_EQ(fs::read_symlink(s.Dir / "link"), "a.txt");
  EXPECT_EQ(ss.ReadLink(s.P("link")), "a.txt");
  // LStat describes the link itself while Stat follows it to the file.
  EXPECT_EQ(ss.LStat(s.P("link")).FileType, TSftpFileType::Symblink);
  EXPECT_EQ(ss.Stat(s.P("link")).FileType, TSftpFileType::File);

  ss.Hardlink(s.P("a.txt"), s.P("hard"));
  EXPECT_TRUE(fs::equivalent(s.Dir / "a.txt", s.Dir / "hard"));

  // Plain rename refuses to replace on this server; posix-rename replaces.
  Spit(s.Dir / "b.txt", "bbb");
  // The plain rename fails because its target already exists.
  EXPECT_THROW(ss.Rename(s.P("b.txt"), s.P("hard")), ESftpStatusError);
  ss.Rename(s.P("b.txt"), s.P("c.txt"));
  // posix-rename replaces the existing target, and the source disappears.
  ss.PosixRename(s.P("c.txt"), s.P("hard"));
  EXPECT_EQ(Slurp(s.Dir / "hard"), "bbb");
  EXPECT_FALSE(fs::exists(s.Dir / "c.txt"));

  ss.RemoveFile(s.P("hard"));
  ss.RemoveFile(s.P("link"));
  ss.RemoveDirectory(s.P("sub"));
  EXPECT_FALSE(fs::exists(s.Dir / "sub"));
  EXPECT_FALSE(fs::exists(s.Dir / "link"));

  auto vfs = ss.StatVfs(s.Dir.Str());
  struct statvfs local {};
  ASSERT_EQ(statvfs(s.Dir.Str().c_str(), &local), 0);
  // The server's statvfs figures must match a local statvfs of the same folder.
  EXPECT_EQ(vfs.BlockSize, local.f_bsize);
  EXPECT_EQ(vfs.Blocks, local.f_blocks);

  // HomeDirectory is only asked for when the server announced it.
  if (ss.SupportsHomeDirectory()) {
    EXPECT_FALSE(ss.HomeDirectory("root").empty());
  }
  // A request the server lacks gives its status, and the session goes on.
  try {
    (void)ss.SpaceAvailable(s.Dir.Str());
    ADD_FAILURE() << "space-available answered";
  } catch (const ESftpStatusError& e) {
    EXPECT_EQ(e.Code(), static_cast<int>(SSH_FX_OP_UNSUPPORTED));
  }
  // A status error leaves the session open for further requests.
  EXPECT_TRUE(ss.IsUsable());
}

TEST(SftpSession, AttributesOfVersion3) {
  Server s;
  auto& ss = *s.Session;
  ss.Open();
  Spit(s.Dir / "f", std::string(1000, 'x'));
  // Changing the owner to 65534 only works when the test runs with the right to change owners.
  ss.SetStat(s.P("f"), [] {
    TSftpAttributes a;
    a.Kinds = {K::Permissions, K::ATime, K::MTime, K::UID, K::GID};
    a.Permissions = 0640;
    a.ATime = 1000000000;
    a.MTime = 1200000000;
    a.UID = 65534;
    a.GID = 65534;
    return a;
  }());
  struct stat st {};
  ASSERT_EQ(stat((s.Dir / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_atime, 1000000000);
  EXPECT_EQ(st.st_mtime, 1200000000);
  EXPECT_EQ(st.st_uid, 65534u);

  auto a = ss.Stat(s.P("f"));
  // The reply carries no Extended pairs, so Kinds lacks Extended even though version 3 can carry
  // it.
  EXPECT_EQ(a.Kinds, (TSftpAttributeKinds{K::Size, K::UID, K::GID, K::Permissions, K::ATime, K::MTime}));
  EXPECT_EQ(a.Size, 1000u);
  // Permissions include the file type bits, so they match the whole st_mode, not just 07777.
  EXPECT_EQ(a.Permissions, st.st_mode);
  EXPECT_EQ(a.UID, st.st_uid);
  EXPECT_EQ(a.GID, st.st_gid);
  EXPECT_EQ(a.ATime, st.st_atime);
  EXPECT_EQ(a.MTime, st.st_mtime);

  // FSETSTAT truncates through the handle.
  TBytes h = ss.OpenFile(s.P("f"), TSftpOpenMode::Read | TSftpOpenMode::Write);
  TSftpAttributes size;
  // Only kinds marked in Kinds are sent, so this request changes the size alone.
  size.Set(K::Size);
  size.Size = 10;
  ss.FSetStat(h, size);
  EXPECT_EQ(ss.FStat(h).Size, 10u);
  ss.Close(h);
  EXPECT_EQ(fs::file_size(s.Dir / "f"), 10u);
}

TEST(SftpSession, ListingSpansManyReplies) {
  Server s;
  auto& ss = *s.Session;
  ss.Open();
  // The listing includes "." and "..", so 450 files, the folder d and those two give 453 names.
  std::set<std::string> expected{".", ".."};
  for (int i = 0; i < 450; ++i) {
    std::string n = "entry-" + std::to_string(i);
    Spit(s.Dir / n, std::string(i, 'z'));
    expected.insert(n);
  }
  fs::create_directory(s.Dir / "d");
  expected.insert("d");
  auto list = ss.ListDirectory(s.Dir.Str());
  std::set<std::string> got;
  for (auto& e : list) {
    got.insert(e.Name);
    // rfind at position 0 is a prefix test; entry i was written with i bytes, so its size must
    // equal the number after the six-character prefix.
    if (e.Name.rfind("entry-", 0) == 0) EXPECT_EQ(e.Attributes.Size, std::stoul(e.Name.substr(6))) << e.Name;
    if (e.Name == "d") EXPECT_EQ(e.Attributes.FileType, TSftpFileType::Directory);
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(list.size(), expected.size());
  // Every READDIR request got its answer; none is left pending once the listing is done.
  EXPECT_EQ(ss.InFlight(), 0u);
}

TEST(SftpSession, Latin1NamesWithRemoteCharset) {
  const std::string latin1 = "caf\xe9-\xc4pfel.txt";   // as stored on the server
  const std::string utf8 = "caf\xc3\xa9-\xc3\x84pfel.txt";
  struct Case {
    const char* What;
    std::string Charset;
    bool Utf8OnV3;
  } cases[] = {{"remote charset", "ISO-8859-1", false}, {"utf-8 on v3", "", true}, {"raw", "", false}};
  for (auto& c : cases) {
    TSftpSessionOptions o;
    o.RemoteCharset = c.Charset;
    o.Utf8OnV3 = c.Utf8OnV3;
    Server s(o);
    // Written before Open, so the file name on disk holds the Latin-1 bytes.
    Spit(s.Dir / latin1, "grüße");
    s.Session->Open();
    if (!c.Charset.empty()) {
      auto list = s.Session->ListDirectory(s.Dir.Str());
      EXPECT_TRUE(std::any_of(list.begin(), list.end(), [&](auto& e) { return e.Name == utf8; })) << c.What;
      // The UTF-8 name reaches the right file.
      TBytes h = s.Session->OpenFile(s.P(utf8), OpenMode(TSftpOpenMode::Read));
      std::uint8_t buf[64];
      std::size_t n = s.Session->Read(h, 0, buf, sizeof buf);
      s.Session->Close(h);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "grüße");
      // A name the charset cannot hold is refused before anything is sent.
      try {
        s.Session->Stat(s.P("\xe2\x82\xac"));  // euro sign: not in Latin-1
        ADD_FAILURE() << "euro sign sent";
      } catch (const ESftpStatusError& e) {
        EXPECT_EQ(e.Code(), static_cast<int>(SSH_FX_INVALID_FILENAME));
      }
    } else if (c.Utf8OnV3) {
      // The Latin-1 bytes are not valid UTF-8, so the listing fails, but only that call: the
      // session stays usable.
      EXPECT_THROW(s.Session->ListDirectory(s.Dir.Str()), EProtocolError) << c.What;
      EXPECT_TRUE(s.Session->IsUsable());
    } else {
      auto list = s.Session->ListDirectory(s.Dir.Str());
      EXPECT_TRUE(std::any_of(list.begin(), list.end(), [&](auto& e) { return e.Name == latin1; })) << c.What;
    }
  }
  // Switching the charset after connecting (the server announced one) takes effect at once.
  Server s;
  Spit(s.Dir / latin1, "x");
  s.Session->Open();
  // SetRemoteCharset after Open converts the next request's name straight away, so the UTF-8 name
  // finds the Latin-1 file.
  s.Session->SetRemoteCharset("ISO-8859-1");
  EXPECT_EQ(s.Session->Stat(s.P(utf8)).Size, 1u);
  // An unknown charset name is refused with std::invalid_argument.
  EXPECT_THROW(s.Session->SetRemoteCharset("NO-SUCH-CHARSET"), std::invalid_argument);
}

TEST(SftpSession, CharsetListIsUsable) {
  // Every listed charset must have a description and be accepted by the TSftpCharset constructor.
  auto& list = AvailableCharsets();
  ASSERT_FALSE(list.empty());
  for (auto& c : list) {
    EXPECT_FALSE(c.Description.empty());
    EXPECT_NO_THROW(TSftpCharset{c.Name}) << c.Name;
  }
  EXPECT_TRUE(std::any_of(list.begin(), list.end(), [](auto& c) { return c.Name == "ISO-8859-1"; }));
}

TEST(SftpSession, PipelinedTransfersByteForByte) {
  // Odd block sizes and a short pipeline make every range cross many block edges.
  struct Case {
    std::uint32_t Down, Up, Depth;
  } cases[] = {{4099, 3001, 7}, {65536, 32768, 1}, {0, 0, 0}};
  // 3 MiB plus 12345 bytes is a whole multiple of none of the block sizes, so the last block of
  // each transfer is partial.
  const std::string data = RandomBytes(3 * 1024 * 1024 + 12345, 42);
  for (auto& c : cases) {
    Server s(c.Down ? Small(c.Down, c.Up, c.Depth) : TSftpSessionOptions{});
    auto& ss = *s.Session;
    ss.Open();
    TBytes h = ss.OpenFile(s.P("big"), TSftpOpenMode::Read | TSftpOpenMode::Write | OpenMode(TSftpOpenMode::Create));
    // Written in uneven pieces at odd offsets, out of order.
    const std::size_t cut1 = 777777, cut2 = 2000003;
    // The tail is written first, past the end of the empty file, so the two writes that follow
    // fill the gap before it.
    ss.Write(h, cut2, reinterpret_cast<const std::uint8_t*>(data.data()) + cut2, data.size() - cut2);
    ss.Write(h, 0, reinterpret_cast<const std::uint8_t*>(data.data()), cut1);
    ss.Write(h, cut1, reinterpret_cast<const std::uint8_t*>(data.data()) + cut1, cut2 - cut1);
    // Write returns only after every block it sent has been acknowledged.
    EXPECT_EQ(ss.InFlight(), 0u);
    ASSERT_EQ(Slurp(s.Dir / "big"), data) << "block " << c.Up;

    // In order: the whole file, one byte, a range across many blocks, the last five bytes, a range
    // across the end, the end itself and past it.
    const std::pair<std::uint64_t, std::size_t> reads[] = {
        {0, data.size()}, {1, 1}, {12345, 1000001}, {data.size() - 5, 5}, {data.size() - 3, 100}, {data.size(), 10}, {data.size() + 100, 10}};
    for (auto [off, len] : reads) {
      // Sixteen guard bytes of 0xEE follow the requested range, so a write past it shows.
      std::vector<std::uint8_t> buf(len + 16, 0xEE);
      std::size_t n = ss.Read(h, off, buf.data(), len);
      // Expected count, for example 3 for an offset 3 bytes before the end and a length of 100,
      // and 0 at or past the end.
      std::size_t want = off >= data.size() ? 0 : std::min<std::size_t>(len, data.size() - off);
      ASSERT_EQ(n, want) << "read at " << off;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), n), data.substr(std::min<std::size_t>(off, data.size()), n)) << off;
      EXPECT_EQ(buf[len], 0xEE) << "wrote past the range at " << off;
    }
    ss.Close(h);
  }
}

TEST(SftpSession, ReadAheadCollectAndCancel) {
  // 8192-byte blocks and a pipeline of 16: each 300000-byte range needs about 37 blocks, more than
  // can be in flight at once.
  Server s(Small(8192, 8192, 16));
  auto& ss = *s.Session;
  ss.Open();
  const std::string data = RandomBytes(1000000, 7);
  Spit(s.Dir / "r", data);
  TBytes h = ss.OpenFile(s.P("r"), OpenMode(TSftpOpenMode::Read));
  auto a = ss.StartRead(h, 0, 300000);
  auto b = ss.StartRead(h, 300000, 300000);
  auto dropped = ss.StartRead(h, 600000, 200000);
  // Only 100000 bytes exist from 900000 on, so this range comes back short.
  auto tail = ss.StartRead(h, 900000, 200000);  // runs past the end
  EXPECT_GT(ss.InFlight(), 0u);
  // Whatever the ranges ask for, no more than the pipeline depth is in flight at once.
  EXPECT_LE(ss.InFlight(), 16u);
  // Replies to the cancelled range still arrive later and must be absorbed.
  ss.CancelRead(dropped);
  std::vector<std::uint8_t> buf(300000);
  // Collected out of order.
  ASSERT_EQ(ss.FinishRead(b, buf.data()), 300000u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), data.substr(300000, 300000));
  ASSERT_EQ(ss.FinishRead(tail, buf.data()), 100000u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 100000), data.substr(900000));
  ASSERT_EQ(ss.FinishRead(a, buf.data()), 300000u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), data.substr(0, 300000));
  // Replies of the dropped range are absorbed without a complaint.
  while (ss.InFlight() > 0) ss.ProcessPending();
  EXPECT_TRUE(ss.IsUsable());
  ss.Close(h);
}

// The one read-ahead: a reader that goes on where it stopped gets a window that doubles up to
// what the pipeline holds, with every byte right; a jump starts small again; a first read asked
// for in advance sends nothing more; at or past a known end nothing is asked until that end is
// no longer trusted.
TEST(SftpSession, ReadAheadWindowGrowsAndAKnownEndAsksNothing) {
  // Counts outgoing READ requests through the trace callback, to prove when the reader sends
  // nothing.
  std::size_t reads = 0;
  TSftpSessionOptions o = Small(65536, 65536, 16);  // pieces of 8 blocks, two in flight: 1 MiB
  o.OnTrace = [&reads](const TSftpTrace& t) {
    if (t.Outgoing && t.Type == SSH_FXP_READ) ++reads;
  };
  Server s(o);
  auto& ss = *s.Session;
  ss.Open();
  std::string data = RandomBytes(5 * 1024 * 1024 + 123, 11);
  Spit(s.Dir / "r", data);
  TBytes h = ss.OpenFile(s.P("r"), OpenMode(TSftpOpenMode::Read));
  {
    // A reader over one session and handle.
    TSftpReadAhead reader({{&ss, h}});
    // 16 blocks of 65536 bytes make 1 MiB.
    ASSERT_EQ(reader.MaxWindow(), 1024u * 1024);
    std::vector<std::uint8_t> buf(100000);
    auto text = [&buf](std::size_t n) { return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)); };
    std::vector<std::size_t> windows;
    std::uint64_t at = 0;
    // Reads on from where the last read stopped, 100000 bytes at a time, and records the window
    // after each non-empty read.
    for (;;) {
      const std::size_t n = reader.Read(at, buf.data(), buf.size());
      ASSERT_EQ(text(n), data.substr(at, n)) << at;
      if (n == 0) break;
      at += n;
      windows.push_back(reader.Window());
    }
    EXPECT_EQ(at, data.size());
    ASSERT_GE(windows.size(), 4u);
    EXPECT_EQ(windows[0], TSftpReadAhead::kInitialWindow);  // a first read is no stream yet
    EXPECT_EQ(windows[1], 2 * TSftpReadAhead::kInitialWindow);
    EXPECT_EQ(windows[2], reader.MaxWindow());
    EXPECT_EQ(windows[windows.size() - 2], reader.MaxWindow());
    // The last recorded window is after the read that reached the end of the file.
    EXPECT_EQ(windows.back(), TSftpReadAhead::kInitialWindow);  // the end drops what was ahead
    // A jump back starts small again.
    ASSERT_EQ(reader.Read(1000, buf.data(), 5000), 5000u);
    EXPECT_EQ(text(5000), data.substr(1000, 5000));
    EXPECT_EQ(reader.Window(), TSftpReadAhead::kInitialWindow);

    // Asked for in advance up to a known end: the reads that follow send nothing more.
    reader.SetKnownEnd(500000, TSftpReadAhead::Clock::now() + std::chrono::hours(1));
    // Asks in advance for 200000 up to 500000, the known end, which covers the three reads below.
    reader.Prefetch(200000, 300000);
    // READ requests sent so far, to compare after the reads.
    const std::size_t sent = reads;
    for (std::uint64_t from : {200000, 300000, 400000}) {
      ASSERT_EQ(reader.Read(from, buf.data(), 100000), 100000u);
      EXPECT_EQ(text(100000), data.substr(from, 100000));
    }
    // A read at the known end returns 0 without asking the server.
    EXPECT_EQ(reader.Read(500000, buf.data(), 100000), 0u);
    EXPECT_EQ(reads, sent);

    // A trusted end: nothing at or past it is asked for, a read across it asks up to it only.
    reader.SetKnownEnd(data.size(), TSftpReadAhead::Clock::now() + std::chrono::hours(1));
    reads = 0;
    EXPECT_EQ(reader.Read(data.size(), buf.data(), 10), 0u);
    EXPECT_EQ(reader.Read(data.size() + 5000, buf.data(), buf.size()), 0u);
    EXPECT_EQ(reads, 0u);
    // Asking 100000 bytes from 1000 before the trusted end sends a single READ for just those 1000
    // bytes.
    ASSERT_EQ(reader.Read(data.size() - 1000, buf.data(), buf.size()), 1000u);
    EXPECT_EQ(text(1000), data.substr(data.size() - 1000));
    EXPECT_EQ(reads, 1u);
    // Another client adds to the file: seen once the end is no longer trusted.
    const std::string more = RandomBytes(7000, 12);
    // Appends 7000 bytes outside the session, as another client would.
    std::ofstream(s.Dir / "r", std::ios::binary | std::ios::app) << more;
    // The end is still trusted, so the appended bytes stay unseen.
    EXPECT_EQ(reader.Read(data.size(), buf.data(), buf.size()), 0u);
    // An expiry in the past means the end is no longer trusted, so the next read asks the server
    // again.
    reader.SetKnownEnd(data.size(), TSftpReadAhead::Clock::now() - std::chrono::seconds(1));
    ASSERT_EQ(reader.Read(data.size(), buf.data(), buf.size()), more.size());
    EXPECT_EQ(text(more.size()), more);
  }
  // The reader cancelled what it still had in flight.
  while (ss.InFlight() > 0) ss.ProcessPending();
  EXPECT_TRUE(ss.IsUsable());
  ss.Close(h);
}

TEST(SftpSession, StatusErrors) {
  Server s;
  s.Session->Open();
  Spit(s.Dir / "ro", "x");
  struct Case {
    const char* What;
    std::function<void()> Call;
    std::uint32_t Status;
  } cases[] = {
      {"stat missing", [&] { s.Session->Stat(s.P("nope")); }, SSH_FX_NO_SUCH_FILE},
      {"open missing", [&] { (void)s.Session->OpenFile(s.P("nope"), OpenMode(TSftpOpenMode::Read)); }, SSH_FX_NO_SUCH_FILE},
      {"list missing", [&] { s.Session->ListDirectory(s.P("nope")); }, SSH_FX_NO_SUCH_FILE},
      {"remove missing", [&] { s.Session->RemoveFile(s.P("nope")); }, SSH_FX_NO_SUCH_FILE},
      // sftp-server's own answers for these.
      {"bad handle", [&] { s.Session->Close(TBytes{'z', 'z'}); }, SSH_FX_NO_SUCH_FILE},
      {"rmdir of a file", [&] { s.Session->RemoveDirectory(s.P("ro")); }, SSH_FX_NO_SUCH_FILE},
      {"mkdir existing", [&] { s.Session->MakeDirectory(s.P("ro")); }, SSH_FX_FAILURE},
  };
  for (auto& c : cases) {
    try {
      c.Call();
      ADD_FAILURE() << c.What << ": no error";
    } catch (const ESftpStatusError& e) {
      EXPECT_EQ(e.Code(), static_cast<int>(c.Status)) << c.What << ": " << e.what();
    }
  }
  // Status replies leave the session usable after every case.
  EXPECT_TRUE(s.Session->IsUsable());
}

// A missing name is an answer, not an error; every other failure still throws.
TEST(SftpSession, LStatIfExistsAnswersOnlyNoSuchFileWithNothing) {
  Server s;
  s.Session->Open();
  Spit(s.Dir / "here", "12345");
  const auto here = s.Session->LStatIfExists(s.P("here"));
  ASSERT_TRUE(here.has_value());
  EXPECT_EQ(here->Size, 5u);
  EXPECT_EQ(here->FileType, TSftpFileType::File);
  EXPECT_FALSE(s.Session->LStatIfExists(s.P("nope")).has_value());
  // A missing parent folder also counts as missing.
  EXPECT_FALSE(s.Session->LStatIfExists(s.P("nope/deeper")).has_value());
  try {
    (void)s.Session->LStatIfExists(s.P(std::string(300, 'n')));  // ENAMETOOLONG
    ADD_FAILURE() << "a name too long passed as missing";
  } catch (const ESftpStatusError& e) {
    // The 300-character name component is expected to come back as SSH_FX_BAD_MESSAGE, which is
    // thrown instead of counting as missing.
    EXPECT_EQ(e.Code(), static_cast<int>(SSH_FX_BAD_MESSAGE)) << e.what();
  }
  EXPECT_TRUE(s.Session->IsUsable());
}


// The LSTAT sent behind a change sees the change; behind a refused change it is still answered,
// and the session stays in step.
TEST(SftpSession, StatBehindAChangeSeesIt) {
  Server s;
  s.Session->Open();
  Spit(s.Dir / "file", "x");
  // Passing a TAsyncStat to a change sends an LSTAT right behind it; FinishStat collects its
  // answer.
  TSftpSession::TAsyncStat made, timed, refused;
  TSftpAttributes mode;
  mode.Permissions = 0701;
  mode.Set(TSftpAttributeKind::Permissions);
  s.Session->MakeDirectory(s.P("d"), &mode, {&made, TSftpAttributeKinds::All()});
  // made is true once an LSTAT was sent behind the change.
  ASSERT_TRUE(made);
  const TSftpAttributes folder = s.Session->FinishStat(made);
  EXPECT_EQ(folder.FileType, TSftpFileType::Directory);
  TSftpAttributes times;
  times.ATime = times.MTime = 1000000000;
  times.Set(TSftpAttributeKind::ATime);
  times.Set(TSftpAttributeKind::MTime);
  s.Session->SetStat(s.P("d"), times, {&timed, TSftpAttributeKinds::All()});
  EXPECT_EQ(s.Session->FinishStat(timed).MTime, 1000000000);
  // mkdir over an existing file is refused, but the LSTAT sent behind it is still answered, with
  // the file's own type.
  EXPECT_THROW(s.Session->MakeDirectory(s.P("file"), nullptr, {&refused, TSftpAttributeKinds::All()}), ESftpStatusError);
  ASSERT_TRUE(refused);
  EXPECT_EQ(s.Session->FinishStat(refused).FileType, TSftpFileType::File);
  // Both LSTAT replies were consumed, so the request ids stay matched to their replies.
  EXPECT_EQ(s.Session->InFlight(), 0u);
  EXPECT_TRUE(s.Session->IsUsable());
}
TEST(SftpSession, PermissionDeniedOnReadOnlyServer) {
  // sftp-server's -R option refuses every request that would change the file system.
  Server s({}, {"-R"});
  Spit(s.Dir / "f", "data");
  s.Session->Open();
  const std::function<void()> writes[] = {
      [&] { (void)s.Session->OpenFile(s.P("f"), OpenMode(TSftpOpenMode::Write)); },
      [&] { s.Session->MakeDirectory(s.P("d")); },
      [&] { s.Session->RemoveFile(s.P("f")); },
      [&] { s.Session->Rename(s.P("f"), s.P("g")); },
  };
  for (auto& w : writes) {
    try {
      w();
      ADD_FAILURE() << "write allowed";
    } catch (const ESftpStatusError& e) {
      EXPECT_EQ(e.Code(), static_cast<int>(SSH_FX_PERMISSION_DENIED)) << e.what();
    }
  }
  // The file is left exactly as it was after all the refused writes.
  EXPECT_EQ(Slurp(s.Dir / "f"), "data");
}

TEST(SftpSession, ServerKilledMidTransfer) {
  // Small blocks and a short pipeline leave much of the 4 MiB read still unsent when the server is
  // killed.
  Server s(Small(4096, 4096, 8));
  auto& ss = *s.Session;
  ss.Open();
  Spit(s.Dir / "f", RandomBytes(4 * 1024 * 1024, 3));
  TBytes h = ss.OpenFile(s.P("f"), OpenMode(TSftpOpenMode::Read));
  auto job = ss.StartRead(h, 0, 4 * 1024 * 1024);
  ASSERT_EQ(kill(s.Channel->Pid(), SIGKILL), 0);
  std::vector<std::uint8_t> buf(4 * 1024 * 1024);
  try {
    ss.FinishRead(job, buf.data());
    ADD_FAILURE() << "read finished after the server died";
  } catch (const ESftpStatusError& e) {
    // The pending read fails with a status that reports the lower layer closed.
    EXPECT_EQ(e.Code(), kSftpClosedByLowerLayer);
  }
  EXPECT_FALSE(ss.IsUsable());
  try {
    ss.Stat(s.P("f"));
    ADD_FAILURE() << "request on a dead session";
  } catch (const EConnectionError& e) {
    // Only the range of the code is checked here.
    EXPECT_GE(e.Code(), 10000);
    EXPECT_LT(e.Code(), 110000);
  }
}

TEST(SftpSession, UnansweredRequestTimesOut) {
  TSftpSessionOptions o;
  // A 300 ms timeout keeps the wait on the stopped server short.
  o.TimeoutMs = 300;
  Server s(o);
  s.Session->Open();
  // SIGSTOP freezes the server, so the request is never answered.
  ASSERT_EQ(kill(s.Channel->Pid(), SIGSTOP), 0);
  try {
    s.Session->RealPath(".");
    ADD_FAILURE() << "answered while stopped";
  } catch (const EConnectionError& e) {
    EXPECT_EQ(e.Code(), kSftpRequestTimedOut);
  }
  // A timed-out request leaves the session unusable.
  EXPECT_FALSE(s.Session->IsUsable());
  // Resumes the server so it is not left stopped while the channel is torn down.
  kill(s.Channel->Pid(), SIGCONT);
}

TEST(SftpSession, TraceShowsEveryRequestAndReply) {
  std::vector<TSftpTrace> trace;
  TSftpSessionOptions o;
  o.OnTrace = [&](const TSftpTrace& t) { trace.push_back(t); };
  Server s(o);
  s.Session->Open();
  // Drops the entries of the handshake, leaving only the STAT exchange.
  trace.clear();
  EXPECT_THROW(s.Session->Stat(s.P("missing")), ESftpStatusError);
  // One request out and its status reply in, nothing else.
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_TRUE(trace[0].Outgoing);
  EXPECT_EQ(trace[0].Type, SSH_FXP_STAT);
  EXPECT_FALSE(trace[1].Outgoing);
  EXPECT_EQ(trace[1].Id, trace[0].Id);
  EXPECT_EQ(trace[1].Type, SSH_FXP_STATUS);
  EXPECT_EQ(trace[1].Status, SSH_FX_NO_SUCH_FILE);
}
