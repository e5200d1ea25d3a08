// Tables for the conversions the file-system callbacks share: server paths, SFTP statuses to
// Windows errors, attributes, times, masks and the error texts of the log.
#include <gtest/gtest.h>

#include "engine/uHandler.h"
#include "engine/uHandlerPaths.h"
#include "fskit/FsKit.h"
#include "sftp/SftpErrors.h"

namespace ferrodisk::test {
namespace {

using sftp::TSftpAttributeKind;
using sftp::TSftpFileType;

// Opens the protected conversions of TDriveHandler to the tests. SetRoot writes FRoot directly, so
// paths convert without any connection.
class TPathHandler : public TDriveHandler {
 public:
  using TDriveHandler::TDriveHandler;
  using TDriveHandler::IsConnectionLost;
  using TDriveHandler::RaiseSystemError;
  using TDriveHandler::ToServerPath;
  void SetRoot(const std::string& Root) { FRoot = Root; }
};

TEST(PathsTest, ToServerPath) {
  struct TCase {
    const char* Root;
    const char* Volume;
    const char* Server;
  };
  // Volume backslashes become server slashes, and a slash inside a name becomes a backslash. The
  // root joins with one slash whether or not it ends in one, and a lone backslash gives the root.
  // A path already starting with "/" passes unchanged, and an empty path stays empty.
  const TCase cases[] = {
      {"/home/user/", "\\docs\\a?b.txt", "/home/user/docs/a?b.txt"},
      {"/data", "\\x", "/data/x"},
      {"/", "\\x", "/x"},
      {"/", "\\", "/"},
      {"/srv/", "\\x/y", "/srv/x\\y"},  // a backslash inside a name
      {"/srv/", "\\\"*:<>?|", "/srv/\"*:<>?|"},
      // What once were tokens are names like any other.
      {"/srv/", "\\a$cl$b", "/srv/a$cl$b"},
      {"/srv/", "\\..$fs$..$fs$etc$fs$hostname", "/srv/..$fs$..$fs$etc$fs$hostname"},
      {"/srv/", "\\...\\..x", "/srv/.../..x"},
      {"/srv/", "/already/server", "/already/server"},
      {"/srv/", "", ""},
  };
  // A profile with no owner is enough for these conversions.
  TDriveProfile profile(nullptr);
  TPathHandler handler(&profile);
  for (const auto& c : cases) {
    handler.SetRoot(c.Root);
    EXPECT_EQ(handler.ToServerPath(c.Volume), c.Server) << c.Root << " " << c.Volume;
  }
  // The dots never leave the root folder, wherever they stand.
  handler.SetRoot("/srv/");
  // A "." or ".." component raises ERROR_INVALID_NAME wherever it stands, while "..." and "..x" in
  // the table above pass as ordinary names.
  for (const char* volume : {"\\..", "\\.", "\\a\\..\\..\\etc", "\\a\\.\\b", "..", "\\a\\.."}) {
    try {
      const std::string server = handler.ToServerPath(volume);
      ADD_FAILURE() << volume << " gave " << server;
    } catch (const fskit::EFsKitError& E) {
      EXPECT_EQ(E.ErrorCode, fskit::ERROR_INVALID_NAME) << volume;
    }
  }
}

TEST(PathsTest, RaiseSystemErrorTable) {
  // Each nonzero status must throw EFsKitError with the paired code. Statuses 5, 32, 103 and 10060
  // share one code, as do 3 and 22, and 6 and 7.
  const std::pair<std::uint32_t, std::uint32_t> table[] = {
      {1, 38},   {2, 2},    {3, 5},     {4, 31},   {5, 1359}, {6, 1201}, {7, 1201}, {8, 120},  {9, 6},
      {10, 3},   {11, 183}, {12, 19},   {13, 1112}, {14, 112}, {15, 1295}, {16, 1332}, {17, 32}, {18, 145},
      {19, 267}, {20, 123}, {21, 1142}, {22, 5},   {23, 87},  {24, 336}, {25, 33},   {26, 167}, {27, 303},
      {28, 1392}, {29, 1307}, {30, 1308}, {31, 158}, {32, 1359}, {103, 1359}, {10060, 1359},
  };
  TDriveProfile profile(nullptr);
  TPathHandler handler(&profile);
  for (const auto& [status, code] : table) {
    try {
      handler.RaiseSystemError(status);
      ADD_FAILURE() << "status " << status << " raised nothing";
    } catch (const fskit::EFsKitError& E) {
      EXPECT_EQ(E.ErrorCode, code) << "status " << status;
    }
  }
  // Status 0 raises nothing.
  EXPECT_NO_THROW(handler.RaiseSystemError(0));
}

TEST(PathsTest, ConnectionLossIsToldFromRequestErrors) {
  TDriveProfile profile(nullptr);
  TPathHandler handler(&profile);
  struct TCase {
    std::function<void()> Throw;
    bool Lost;
  };
  // Socket errors, user interruption, statuses 6 and 7, closing by the lower layer and connection
  // errors from 10000 up count as a lost connection. 9999 and 110000 fall outside that range, and
  // other statuses or exception types are ordinary errors.
  const TCase cases[] = {
      {[] { throw sftp::ESocketError(104, "reset"); }, true},
      {[] { throw EDriveHandlerTerminator("Interrupted by the user"); }, true},
      {[] { throw sftp::ESftpStatusError(6, "no connection"); }, true},
      {[] { throw sftp::ESftpStatusError(7, "connection lost"); }, true},
      {[] { throw sftp::ESftpStatusError(sftp::kSftpClosedByLowerLayer, "closed"); }, true},
      {[] { throw sftp::EConnectionError(sftp::kSftpRequestTimedOut, "timed out"); }, true},
      {[] { throw sftp::EConnectionError(10000, "low edge"); }, true},
      {[] { throw sftp::EConnectionError(110000, "past the range"); }, false},
      {[] { throw sftp::EConnectionError(9999, "below the range"); }, false},
      {[] { throw sftp::ESftpStatusError(2, "no such file"); }, false},
      {[] { throw sftp::ESftpStatusError(4, "failure"); }, false},
      {[] { throw std::runtime_error("other"); }, false},
  };
  for (const auto& c : cases) {
    try {
      c.Throw();
    } catch (const std::exception& E) {
      EXPECT_EQ(handler.IsConnectionLost(E), c.Lost) << E.what();
    }
  }
}

TEST(PathsTest, ErrorDescription) {
  // The text is the class name in brackets, then the code as eight hex digits and in decimal, then
  // the message; 10060 shows as 0x274C. An error without a code gives only the class and the
  // message.
  EXPECT_EQ(ErrorDescription(sftp::EConnectionError(10060, "Request timed out")),
            "[EConnectionError] (0x0000274C = 10060) Request timed out");
  EXPECT_EQ(ErrorDescription(sftp::ESftpStatusError(2, "No such file")), "[ESftpStatusError] (0x00000002 = 2) No such file");
  EXPECT_EQ(ErrorDescription(EDriveHandlerError("Gone")), "[EDriveHandlerError] Gone");
}

// With Valid 0 the attribute bits are not marked present, so only the file type decides the
// result.
sftp::TSftpAttributes Record(TSftpFileType Type, std::uint32_t Bits = 0, std::uint32_t Valid = 0) {
  sftp::TSftpAttributes r;
  r.FileType = Type;
  if (Valid) {
    r.Set(TSftpAttributeKind::AttribBits);
    r.AttribBits = Bits;
    r.AttribBitsValid = Valid;
  }
  return r;
}

TEST(PathsTest, WindowsAttributes) {
  using namespace fskit;
  struct TCase {
    sftp::TSftpAttributes R;
    std::uint32_t Expected;
  };
  // A bit counts only where it is both set and marked valid. 0x1 with valid mask 0x4 adds nothing,
  // 0x4 adds hidden, and 0x8 adds nothing, so a file left with no flags gives
  // FILE_ATTRIBUTE_NORMAL.
  const TCase cases[] = {
      {Record(TSftpFileType::File), FILE_ATTRIBUTE_NORMAL},
      {Record(TSftpFileType::Directory), FILE_ATTRIBUTE_DIRECTORY},
      {Record(TSftpFileType::Symblink), FILE_ATTRIBUTE_REPARSE_POINT},
      {Record(TSftpFileType::File, 0xFF, 0xFF),
       FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE |
           FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_SPARSE_FILE},
      {Record(TSftpFileType::File, 0x1, 0x0 | 0x4), FILE_ATTRIBUTE_NORMAL},  // set but not valid
      {Record(TSftpFileType::Directory, 0x4, 0x4), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN},
      {Record(TSftpFileType::File, 0x8, 0x8), FILE_ATTRIBUTE_NORMAL},  // case-insensitive has no counterpart
  };
  for (const auto& c : cases) EXPECT_EQ(SftpToWindowsAttributes(c.R), c.Expected) << FormatAttribBits(c.R);
}

TEST(PathsTest, TimesOffsetAndMilliseconds) {
  const std::int64_t noon = 1615896000;  // 12:00:00 UTC
  // A time marked absent gives 0. The offset is in minutes and subtracted: 60 gives noon minus
  // 3600 seconds, and -30 gives noon plus 1800. Clearing milliseconds drops the 750000000 ns.
  EXPECT_EQ(ServerFileTime(false, noon, 0, false, 0), 0);
  EXPECT_EQ(ServerFileTime(true, noon, 750000000, false, 0), fskit::FileTimeFromUnix(noon, 750000000));
  EXPECT_EQ(ServerFileTime(true, noon, 750000000, true, 0), fskit::FileTimeFromUnix(noon, 0));
  EXPECT_EQ(ServerFileTime(true, noon, 0, false, 60), fskit::FileTimeFromUnix(noon - 3600, 0));
  EXPECT_EQ(ServerFileTime(true, noon, 0, false, -30), fskit::FileTimeFromUnix(noon + 1800, 0));
}

TEST(PathsTest, Masks) {
  struct TCase {
    const char* Name;
    const char* Mask;
    bool Match;
  };
  // Masks compare ASCII letters without case. "?" takes one character, "*" any run including none,
  // and "|" separates alternatives. An empty mask matches nothing, and the whole name must match,
  // so "reports" fails "r*t".
  const TCase cases[] = {
      {"a.txt", "*", true},        {"", "*", true},          {"a.txt", "", false},     {"A.TXT", "a.txt", true},
      {"a.txt", "*.TXT", true},    {"a.txt", "?.txt", true}, {"ab.txt", "?.txt", false}, {"a.txt", "*.doc|*.txt", true},
      {"a.doc", "*.txt|b*", false}, {"report", "r*t", true},  {"reports", "r*t", false}, {"\xC3\xA9", "\xC3\x89", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskMatches(c.Name, c.Mask), c.Match) << c.Name << " ~ " << c.Mask;
}

TEST(PathsTest, LogFormatters) {
  // Bit 0x1 prints as ReadOnly and 0x4 as Hidden, in bit order.
  sftp::TSftpAttributes r = Record(TSftpFileType::Directory, 0x5, 0x5);
  r.Permissions = 0750;
  EXPECT_EQ(FormatAccessRights(r), "drwxr-x---");
  r.FileType = TSftpFileType::Symblink;
  r.Permissions = 0777;
  EXPECT_EQ(FormatAccessRights(r), "lrwxrwxrwx");
  EXPECT_EQ(FormatAttribBits(r), "[ReadOnly, Hidden]");
  EXPECT_EQ(FormatAttribBits(Record(TSftpFileType::File)), "[]");
  EXPECT_EQ(HexBytes({0x00, 0xAB, 0x1F}), "00 AB 1F");
  EXPECT_EQ(FormatAuthTypes(0), "NONE");
  // Authentication types are listed in bit order 2, 4, 128. An unknown type prints as its number
  // in brackets.
  EXPECT_EQ(FormatAuthTypes(2 | 4 | 128), "PUBLIC KEY, PASSWORD, KEY AGENT");
  EXPECT_EQ(AuthTypeName(256), "[256]");
  EXPECT_EQ(FormatOpenModes(sftp::TSftpOpenMode::Read | sftp::TSftpOpenMode::Create), "[Read, Create]");
  // 0b1011000 has bits 3, 4 and 6 set, each printed as that SFTP version.
  EXPECT_EQ(FormatVersions(0b1011000), "SFTPv3, SFTPv4, SFTPv6");
  EXPECT_EQ(FormatSupportedAttributes({TSftpAttributeKind::Size, TSftpAttributeKind::MTime}), "Size, MTime");
}

TEST(PathsTest, EnumContextHandsOutEntriesInOrder) {
  // Index -1 means no current entry, and NextItem on an empty list keeps returning false.
  TSftpEnumContext context;
  EXPECT_EQ(context.Index(), -1);
  EXPECT_FALSE(context.NextItem());
  EXPECT_FALSE(context.NextItem());
  context.ClearList();
  context.List().push_back({"a", "", {}});
  context.List().push_back({"b", "", {}});
  TSftpEnumContext fresh;
  // The fresh context starts at index -1, so its first NextItem gives "a".
  fresh.List() = context.List();
  ASSERT_TRUE(fresh.NextItem());
  EXPECT_EQ(fresh.Current()->Name, "a");
  ASSERT_TRUE(fresh.NextItem());
  EXPECT_EQ(fresh.Current()->Name, "b");
  // Past the end, Current is null and NextItem stays false; ClearList then resets both index and
  // list.
  EXPECT_FALSE(fresh.NextItem());
  EXPECT_EQ(fresh.Current(), nullptr);
  EXPECT_FALSE(fresh.NextItem());
  fresh.ClearList();
  EXPECT_EQ(fresh.Index(), -1);
  EXPECT_TRUE(fresh.List().empty());
}

// Which names the drive knows are absent after each change made through it.
TEST(PathsTest, KnownNamesFollowTheChangesMadeThroughTheDrive) {
  // Absent's last argument receives, in seconds, how long the answer stays fresh; at t0 that is
  // the whole kFileInfoCacheTime.
  TKnownNames names;
  const auto t0 = TKnownNames::TClock::now();
  double fresh = 0;
  const auto absent = [&](const std::string& Path, TKnownNames::TClock::time_point At = {}) {
    return names.Absent(Path, At == TKnownNames::TClock::time_point{} ? t0 : At, fresh);
  };
  // A listing makes its folder known, so an unlisted name in it is absent. A created folder is
  // known to be empty.
  names.Listed("\\l", {{".", "", {}}, {"a", "", {}}}, t0);
  names.Created("\\m", t0);
  names.Created("\\m\\sub", t0);
  EXPECT_FALSE(absent("\\l\\a"));
  EXPECT_TRUE(absent("\\l\\b"));
  EXPECT_TRUE(absent("\\m\\x"));
  EXPECT_NEAR(fresh, std::chrono::duration<double>(kFileInfoCacheTime).count(), 0.001);
  EXPECT_FALSE(absent("\\other\\x"));  // a folder not known
  EXPECT_FALSE(absent("\\m\\x", t0 + kFileInfoCacheTime + std::chrono::milliseconds(1)));  // too old
  // Added marks the name present, and Removed marks it absent again.
  names.Added("\\m\\x");
  EXPECT_FALSE(absent("\\m\\x"));
  names.Removed("\\m\\x");
  EXPECT_TRUE(absent("\\m\\x"));
  // A name replaced or removed takes what was known below it along.
  EXPECT_TRUE(absent("\\m\\sub\\y"));
  // Adding \m\sub again replaces it and drops what was known below it.
  names.Added("\\m\\sub");
  EXPECT_FALSE(absent("\\m\\sub\\y"));
  EXPECT_FALSE(absent("\\m\\sub"));
  names.Created("\\m\\sub", t0);
  // Removing \m forgets everything below it, so nothing under it counts as absent any more.
  names.Removed("\\m");
  EXPECT_FALSE(absent("\\m\\sub\\y"));
  EXPECT_FALSE(absent("\\m\\x"));
  // A listing asked for before a folder was made tells less than the mkdir did.
  names.Created("\\n", t0);
  names.Added("\\n\\mine");
  // A listing older than the Created call does not undo the name added afterwards.
  names.Listed("\\n", {}, t0 - std::chrono::seconds(1));
  EXPECT_FALSE(absent("\\n\\mine"));
  // The root is never reported absent.
  EXPECT_FALSE(absent("\\"));
  // A folder emptied through the drive is known empty for longer than its names answer
  // lookups, also while other folders become known; a name created in it, or a listing too
  // old, ends that.
  const auto cacheOver = t0 + kFileInfoCacheTime + std::chrono::milliseconds(1);
  const auto emptyOver = t0 + TKnownNames::kEmptyAge + std::chrono::milliseconds(1);
  // \e holds x, and x is itself listed as empty.
  names.Listed("\\e", {{".", "", {}}, {"..", "", {}}, {"x", "", {}}}, t0);
  names.Listed("\\e\\x", {}, t0);
  EXPECT_FALSE(names.KnownEmpty("\\e", t0));
  EXPECT_TRUE(names.KnownEmpty("\\e\\x", t0));
  // Removing x ends its known-empty state and leaves \e with no names, so \e becomes known empty.
  names.Removed("\\e\\x");
  EXPECT_FALSE(names.KnownEmpty("\\e\\x", t0));
  // Making another folder known later does not end \e's empty state.
  names.Created("\\later", cacheOver);
  EXPECT_TRUE(names.KnownEmpty("\\e", t0));
  // A trailing backslash names the same folder. The empty state outlasts the cache time that ends
  // name lookups at cacheOver, and it ends only past kEmptyAge.
  EXPECT_TRUE(names.KnownEmpty("\\e\\", cacheOver));
  EXPECT_FALSE(absent("\\e\\x", cacheOver));
  EXPECT_FALSE(names.KnownEmpty("\\e", emptyOver));
  EXPECT_TRUE(names.KnownEmpty("\\later", cacheOver));
  EXPECT_FALSE(names.KnownEmpty("\\unknown", t0));
  // A name added inside \e ends its empty state.
  names.Added("\\e\\y");
  EXPECT_FALSE(names.KnownEmpty("\\e", t0));
}

}  // namespace
}  // namespace ferrodisk::test
