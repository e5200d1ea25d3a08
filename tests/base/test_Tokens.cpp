// File-name tokens, server paths and the pure text helpers of uUtils.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/uUtils.h"

namespace ferrodisk {
namespace {

// Pairs an input text with the result a helper should give; each loop below streams In on failure
// so the failing case is named in the output.
struct TextCase {
  std::string In, Out;
};

TEST(Tokens, EncodeFileName) {
  const TextCase Cases[] = {
      {"a:b", "a$cl$b"},
      {"", ""},
      {"plain name.txt", "plain name.txt"},
      {"cost $5 $qt$", "cost $5 $qt$"},  // "$" and existing tokens pass unchanged
      {"\"*/:<>?\\|", "$qt$$ak$$fs$$cl$$lt$$gt$$qn$$bs$$pp$"},
      {"tab\there\x01", "tab\there\x01"},
      {"caf\xc3\xa9<1>", "caf\xc3\xa9$lt$1$gt$"},
  };
  for (const auto& C : Cases) EXPECT_EQ(EncodeFileName(C.In), C.Out) << C.In;
}

// Token names match in any case ($CL$, $Pp$), and a "$" that starts no complete known token stays
// as it is. The scan runs left to right: in "$$cl$" the first "$" starts nothing, so matching
// resumes at the second and gives "$:".
TEST(Tokens, DecodeFileName) {
  const TextCase Cases[] = {
      {"a$cl$b", "a:b"},
      {"a$CL$b", "a:b"},
      {"$qt$", "\""},
      {"a$qt", "a$qt"},
      {"$", "$"},
      {"$$cl$", "$:"},
      {"$xx$y", "$xx$y"},
      {"$qt$$ak$$fs$$cl$$lt$$gt$$qn$$bs$$pp$", "\"*/:<>?\\|"},
      {"x$Pp$y$GT$", "x|y>"},
      {"\\dir\\a$qn$", "\\dir\\a?"},
      {"", ""},
  };
  for (const auto& C : Cases) EXPECT_EQ(DecodeFileName(C.In), C.Out) << C.In;
}

// Builds every byte from 1 to 255 except '$', 254 bytes in all; NUL is left out because the loop
// starts at 1.
TEST(Tokens, RoundTripOfEveryByte) {
  std::string All;
  for (int C = 1; C < 256; ++C)
    if (C != '$') All += static_cast<char>(C);
  EXPECT_EQ(DecodeFileName(EncodeFileName(All)), All);
  // This check fails if any reserved character survives encoding, so a character added to the
  // reserved set needs a token in both EncodeFileName and DecodeFileName.
  EXPECT_EQ(EncodeFileName(All).find_first_of("\"*/:<>?\\|"), std::string::npos);
}

// Each '\' and '/' are swapped one for one and nothing else changes, so applying the swap twice
// gives the input back; that is why every case is checked in both directions.
TEST(VolumePaths, SwapSlashesTurnsVolumePathsIntoLocalOnesAndBack) {
  const TextCase Cases[] = {
      {"\\", "/"},
      {"\\a\\b", "/a/b"},
      {"\\x/y", "/x\\y"},  // a name holding a backslash
      {"\\$bs$\\a:b", "/$bs$/a:b"},  // tokens are plain text here
      {"", ""},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(SwapSlashes(C.In), C.Out) << C.In;
    EXPECT_EQ(SwapSlashes(C.Out), C.In) << C.Out;
  }
}

// The '\' separators stay, and a '/' inside a volume-path name (a backslash in the stored name)
// becomes $bs$, as "\x/y" to "\x$bs$y" shows. Text that already looks like a token is left alone,
// as EncodeFileName does.
TEST(VolumePaths, TokenVolumePathWritesNamesAsStoredSettingsDo) {
  const TextCase Cases[] = {
      {"\\", "\\"},
      {"\\docs\\a:b", "\\docs\\a$cl$b"},
      {"\\x/y", "\\x$bs$y"},  // the backslash inside a name
      {"\\\"*:<>?|", "\\$qt$$ak$$cl$$lt$$gt$$qn$$pp$"},
      {"\\$cl$", "\\$cl$"},  // a name that looks like a token stays as it is
  };
  for (const auto& C : Cases) EXPECT_EQ(TokenVolumePath(C.In), C.Out) << C.In;
}

// Port is 0 when the text gives none. A text with several colons is read as a bare IPv6 host only
// when those colons form an IPv6 address ("a:b:c" is a bad form), so brackets are needed to add a
// port. An empty text is a good form with an empty host.
TEST(ServerAddresses, SplitAndJoin) {
  struct TCase {
    std::string Text, Host;
    int Port;
    bool BadForm, BadPort;
  };
  const TCase Cases[] = {
      {"host.example", "host.example", 0, false, false},
      {"host.example:2222", "host.example", 2222, false, false},
      {"10.0.0.1:22", "10.0.0.1", 22, false, false},
      {"::1", "::1", 0, false, false},
      {"fe80::1%eth0", "fe80::1%eth0", 0, false, false},
      {"[::1]", "::1", 0, false, false},
      {"[::1]:2222", "::1", 2222, false, false},
      {"2001:db8::7", "2001:db8::7", 0, false, false},
      {"", "", 0, false, false},
      {"host:abc", "host", 0, false, true},
      {"host:0", "host", 0, false, true},
      {"host:65536", "host", 0, false, true},
      {"host:", "host", 0, false, true},
      {"[::1]:", "::1", 0, false, true},
      {"[::1]:99999999999", "::1", 0, false, true},
      {"a:b:c", "", 0, true, false},  // colons that make no IPv6 address
      {"[::1", "", 0, true, false},
      {"[::1]x", "", 0, true, false},
      {"[]:22", "", 0, true, false},
      {":22", "", 0, true, false},
      {"[a:b:c]", "", 0, true, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    const TServerAddress A = SplitServerAddress(C.Text);
    EXPECT_EQ(A.BadForm, C.BadForm);
    EXPECT_EQ(A.BadPort, C.BadPort);
    // A bad form gives no host or port that the cases pin down, so only the two flags are
    // compared.
    if (C.BadForm) continue;
    EXPECT_EQ(A.Host, C.Host);
    EXPECT_EQ(A.Port, C.Port);
  }
  // What Join writes reads back as the same host and port.
  for (const auto& [Host, Port] : std::vector<std::pair<std::string, int>>{
           {"::1", 22}, {"::1", 2222}, {"host", 22}, {"host", 2200}, {"fe80::1%eth0", 2}}) {
    const TServerAddress A = SplitServerAddress(JoinServerAddress(Host, Port));
    EXPECT_FALSE(A.BadForm || A.BadPort) << Host;
    EXPECT_EQ(A.Host, Host);
    EXPECT_EQ(A.Port ? A.Port : 22, Port);
  }
  // Brackets are added only when a port follows the IPv6 host; with port 22 nothing follows, so
  // the bare address is written.
  EXPECT_EQ(JoinServerAddress("::1", 2222), "[::1]:2222");
  EXPECT_EQ(JoinServerAddress("::1", 22), "::1");
}

// The parent is everything before the last '/', kept as "/" when only the root is left; so "/a/b/"
// has parent "/a/b" and a name with no slash has parent "". The file name is everything after the
// last '/', so a path ending in '/' has an empty name.
TEST(ServerPaths, Helpers) {
  const TextCase Trailing[] = {{"/a", "/a/"}, {"/a/", "/a/"}, {"", "/"}, {"/", "/"}};
  for (const auto& C : Trailing) EXPECT_EQ(IncludeTrailingSlash(C.In), C.Out) << C.In;
  const TextCase Parent[] = {{"/a/b", "/a"}, {"/a", "/"}, {"a", ""}, {"/", "/"},
                             {"a/b/c", "a/b"}, {"/a/b/", "/a/b"}, {"", ""}};
  for (const auto& C : Parent) EXPECT_EQ(ExtractServerParent(C.In), C.Out) << C.In;
  const TextCase Name[] = {{"/a/b", "b"}, {"b", "b"}, {"/a/", ""}, {"/", ""}, {"", ""}};
  for (const auto& C : Name) EXPECT_EQ(ExtractServerFileName(C.In), C.Out) << C.In;
}

// TDateTime counts days, so 0.750 / 86400 is 750 ms. The fraction of a second must be dropped and
// nothing more.
TEST(ServerPaths, ClearMilliseconds) {
  // 2020-01-02 12:00:00.750 as a day count.
  const TDateTime Noon = 43832.0 + 0.5;
  EXPECT_DOUBLE_EQ(ClearMilliseconds(Noon + 0.750 / 86400.0), Noon);
  EXPECT_DOUBLE_EQ(ClearMilliseconds(Noon), Noon);
  // Before 1899-12-30 the count is negative: truncation goes towards zero.
  EXPECT_DOUBLE_EQ(ClearMilliseconds(-1.0 - 1.5 / 86400.0), -1.0 - 1.0 / 86400.0);

  using namespace std::chrono;
  // The time_point overload follows the same rule: 1700000000 s plus 750 ms goes back to the whole
  // second.
  const system_clock::time_point T{seconds(1700000000) + milliseconds(750)};
  EXPECT_EQ(ClearMilliseconds(T), system_clock::time_point{seconds(1700000000)});
}

// Each of the 15 listed characters becomes one '_', so the length stays the same. Spaces, '-' and
// '.' are allowed.
TEST(TextHelpers, MakeShareNameAndReplaceChar) {
  EXPECT_EQ(MakeShareName("a:b/c"), "a_b_c");
  EXPECT_EQ(MakeShareName("\"*+,/:;<=>?[\\]|"), std::string(15, '_'));
  EXPECT_EQ(MakeShareName("my share-1.x"), "my share-1.x");
  EXPECT_EQ(ReplaceChar("a\\b\\c", '\\', '/'), "a/b/c");
}

// Arguments fill the %s places in order and are not rescanned, so an argument "%s" stays literal.
// "%%" gives "%", and a %s with no argument left becomes empty.
TEST(TextHelpers, FormatText) {
  EXPECT_EQ(FormatText("Required command line parameter not specified: %s", {"profile"}),
            "Required command line parameter not specified: profile");
  EXPECT_EQ(FormatText("%s and %s, 100%%", {"a", "%s"}), "a and %s, 100%");
  EXPECT_EQ(FormatText("missing %s", {}), "missing ");
  EXPECT_TRUE(SameText("Ferrodisk", "FERRODISK"));
  EXPECT_FALSE(SameText("Ferrodisk", "Ferrodisk2"));
}

// Below 1024 the size is shown in plain bytes. Above that, each unit step divides by 1024 and
// three significant digits are kept by truncation: 23506 / 1024 = 22.955 gives "22.9", and 1340 /
// 1024 = 1.3086 gives "1.30". The next unit is taken once the value reaches 1000: 1024000 bytes is
// 1000 KB, shown as 1000 / 1024 = 0.976, "0.97 MB".
TEST(TextHelpers, FormatByteSize) {
  const struct {
    std::int64_t Size;
    const char* Text;
  } Cases[] = {
      {0, "0 bytes"},
      {532, "532 bytes"},
      {1023, "1023 bytes"},
      {1024, "1.00 KB"},
      {1340, "1.30 KB"},
      {23506, "22.9 KB"},
      {1023999, "999 KB"},
      {1024000, "0.97 MB"},
      {2400016, "2.28 MB"},
      {2400000000LL, "2.23 GB"},
      {1099511627776LL, "1.00 TB"},
      {INT64_MAX, "7.99 EB"},
  };
  for (const auto& C : Cases) EXPECT_EQ(FormatByteSize(C.Size), C.Text) << C.Size;
}

// A field that is not numeric ends parsing with zeros from there on, yet "3.14.x.1" still
// succeeds. Fields past the fourth are ignored, and each field keeps its low 16 bits: 65537 =
// 0x10001 gives 1.
TEST(Versions, ParseFormatCompare) {
  const struct {
    const char* Text;
    bool Ok;
    TVersion V;
  } Cases[] = {
      {"5.0.9.2841", true, {5, 0, 9, 2841}},
      {"abc", false, {0, 0, 0, 0}},
      {"7", true, {7, 0, 0, 0}},
      {"3.14.x.1", true, {3, 14, 0, 0}},
      {"1.2.3.4.5", true, {1, 2, 3, 4}},
      {"65537.1", true, {1, 1, 0, 0}},  // low 16 bits
      {"", false, {0, 0, 0, 0}},
  };
  for (const auto& C : Cases) {
    // Prefilled with 9s to show that ParseVersion writes all four fields, zeros included, even
    // when it fails.
    TVersion V{9, 9, 9, 9};
    EXPECT_EQ(ParseVersion(C.Text, V), C.Ok) << C.Text;
    EXPECT_EQ(V, C.V) << C.Text;
  }
  EXPECT_EQ(FormatVersion({5, 0, 9, 2841}, true), "5.0.9.2841");
  EXPECT_EQ(FormatVersion({5, 0, 9, 2841}, false), "5.0.9");
  // The result is the second version's field minus the first's at the first field that differs: 5
  // - 2 = 3 and 4 - 9 = -5. With true the fourth field is ignored, so the last pair compares
  // equal.
  EXPECT_EQ(CompareVersions({1, 2, 3, 4}, {1, 2, 3, 4}, false), 0);
  EXPECT_EQ(CompareVersions({1, 2, 3, 4}, {1, 5, 0, 0}, false), 3);
  EXPECT_EQ(CompareVersions({1, 2, 3, 9}, {1, 2, 3, 4}, false), -5);
  EXPECT_EQ(CompareVersions({1, 2, 3, 9}, {1, 2, 3, 4}, true), 0);
}

// Codes without a fixed text fall back to "0x" plus the code in upper-case hex, padded to at least
// four digits (0D04) and longer when needed (1ABCD). The load text puts a CRLF between its prefix
// and the reason.
TEST(Keys, ErrorTextsAndFingerprint) {
  const struct {
    int Code;
    const char* Text;
  } Cases[] = {
      {3329, "The file contains invalid public key"},
      {3330, "The file contains invalid private key"},
      {3331, "Failed to read from the file"},
      {3333, "Key algorithm is not supported"},
      {3336, "The file does not contain private key"},
      {3337, "The password is invalid for this key file"},
      {3338, "The key is stored using an unsupported PEM algorithm"},
      {3339, "The key is based on a not supported elliptic curve"},
      {3332, "Failed to load the key. Error: 0x0D04"},
      {0x1ABCD, "Failed to load the key. Error: 0x1ABCD"},
  };
  for (const auto& C : Cases) EXPECT_EQ(KeyErrorText(C.Code), C.Text) << C.Code;
  EXPECT_EQ(KeyLoadErrorText(3337),
            "Failed to load the key file. Reason:\r\nThe password is invalid for this key file");

  const std::vector<std::uint8_t> Md5 = {0x00, 0x1f, 0xa0, 0xff, 0x10, 0x20, 0x30, 0x40,
                                         0x50, 0x60, 0x70, 0x80, 0x90, 0xab, 0xcd, 0xef};
  // Each byte is written as two upper-case hex digits, with single spaces between bytes; an empty
  // digest gives an empty text.
  EXPECT_EQ(KeyFingerprintText(Md5), "00 1F A0 FF 10 20 30 40 50 60 70 80 90 AB CD EF");
  EXPECT_EQ(KeyFingerprintText({}), "");
}

}  // namespace
}  // namespace ferrodisk
