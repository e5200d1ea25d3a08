// "new", "set" and "delete" run as the real program against a private profile folder: exit
// codes, the saved profile files, the log lines and the boxes (stderr without a display).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "test_CmdEditHome.h"

namespace fs = std::filesystem;
using namespace ferrodisk::test;

namespace {

// A marker for the Xml expectations, not a real value: CheckCase accepts any node value that
// exists and is non-empty, so password, key password, PIN and proxy password rows are not tied to
// how the program stores them.
constexpr char kSecret[] = "<secret>";  // present, not empty, not the clear text

// One table row: the options to pass, the expected exit code, and what must then be found in the
// saved profile, in the log and on stderr.
struct TCase {
  const char* Title;
  std::vector<std::string> Args;  // options after the command and the profile
  // Exit code of the run; only when it is 0 does CheckCase load the profile file and check Xml,
  // since a failing run is expected to leave no file or an unchanged one.
  int Code;
  // Each pair is a path for XmlValue and the text it must return; kAbsent as the expected value
  // asserts that the node is missing, as in the sftpversions rows.
  std::vector<std::pair<std::string, std::string>> Xml;  // checked when Code is 0
  // Each entry only has to occur somewhere in the whole log text; neither the order of the lines
  // nor any other lines in the log are checked.
  std::vector<std::string> Log;                           // exact line ends (level + text)
  std::string Box;                                        // stderr text; empty = none expected
};

// Builds the log line the program writes for a rejected option value; for example, Invalid("port",
// "0") gives an ERROR line reading Invalid "port" parameter value specified: "0".
std::string Invalid(const std::string& Option, const std::string& Value) {
  return LogLine("ERROR", "Invalid \"" + Option + "\" parameter value specified: \"" + Value + "\"");
}
// Text of the box shown for a rejected value; CheckCase searches the run's stderr output for it.
std::string InvalidBox(const std::string& Option) {
  return "Command line parameter \"" + Option + "\" has invalid value";
}

// Each test owns its own FHome, so profiles made in one test are not seen by another; the helpers
// only build argument lists and compare the results.
class CmdEdit : public ::testing::Test {
 protected:
  // Fixes /server:example.com, which makes "new" valid when Options is empty, and /log, so that
  // every run writes the log that CheckCase searches. Options go after these and may add to or
  // override them.
  TRunResult New(const std::vector<std::string>& Options, const std::string& Name = "Drive") {
    std::vector<std::string> Args = {"new", "/profile:" + Name, "/server:example.com", "/log"};
    Args.insert(Args.end(), Options.begin(), Options.end());
    return FHome.Run(Args);
  }
  // Takes no server, since "set" works on a profile that already exists; "Drive" is the name New
  // uses by default.
  TRunResult Set(const std::vector<std::string>& Options, const std::string& Name = "Drive") {
    std::vector<std::string> Args = {"set", "/profile:" + Name, "/log"};
    Args.insert(Args.end(), Options.begin(), Options.end());
    return FHome.Run(Args);
  }
  // Returns false both when the file is missing and when it is not well-formed XML, so the
  // caller's ASSERT catches a missing save.
  bool Load(const std::string& FileName, pugi::xml_document& Doc) {
    return static_cast<bool>(Doc.load_file(FHome.ProfileFile(FileName).c_str()));
  }
  // Checks run in a fixed order: the exit code (fatal, so a wrong code stops this call), then the
  // log lines, then the box text if one is expected, and the XML only for successful rows.
  // FileName is not used when C.Code is non-zero.
  void CheckCase(const TCase& C, const TRunResult& R, const std::string& FileName) {
    SCOPED_TRACE(C.Title);
    // ASSERT_EQ returns only from CheckCase, not from the test, so every loop that calls it checks
    // HasFatalFailure afterwards.
    ASSERT_EQ(R.Code, C.Code) << R.Output;
    std::string Log = FHome.LogText();
    for (const std::string& L : C.Log) {
      EXPECT_NE(Log.find(L), std::string::npos) << "missing " << L << " in\n" << Log;
    }
    if (!C.Box.empty()) {
      EXPECT_NE(R.Output.find(C.Box), std::string::npos) << R.Output;
    }
    if (C.Code != 0) return;
    pugi::xml_document Doc;
    ASSERT_TRUE(Load(FileName, Doc));
    for (const auto& [Path, Expected] : C.Xml) {
      std::string Got = XmlValue(Doc, Path);
      // Expected is a std::string, so this compares its contents with the marker text, not
      // pointers.
      if (Expected == kSecret) {
        // Only presence and non-emptiness are checked here; the stored text is not compared with
        // the clear value given on the command line.
        EXPECT_TRUE(Got != kAbsent && !Got.empty()) << Path;
      } else {
        EXPECT_EQ(Got, Expected) << Path;
      }
    }
  }
  // Creates a fresh ed25519 key pair under FHome.Dir() with an empty passphrase and returns the
  // path of the public half. ssh-keygen asks before overwriting an existing key file, so a second
  // call needs both old files removed first, as ServerKeyFromFile does.
  std::string PublicKeyFile() {
    fs::path Key = FHome.Dir() / "hostkey";
    RunOrThrow({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "someone@host", "-f", Key.string()});
    return Key.string() + ".pub";
  }

  // The program's home for this test; every run, profile path and log read goes through it.
  TProgramHome FHome;
};

// Every option of the table with good and bad values; "new" saves only on success.
TEST_F(CmdEdit, NewAppliesEveryOptionOrFailsWithoutSaving) {
  // Rows with code 0 must save the listed values. Rows with 10 reject a value, and rows with 9
  // lack a required parameter. Bounds can be read from the pairs: port 0 and 65536 fail, timeout 4
  // and 301 fail while 5 passes, and keepalive 121 fails. "$50" is read as hex and saved as 80
  // (0x50). "/reconnect:3" keeps a default interval of 5, and "/reconnect:,60" keeps a default of
  // 5 attempts.
  const std::vector<TCase> Cases = {
      {"defaults", {}, 0, {{"Server", "example.com"}, {"Port", "22"}, {"Authentications/Password/@Enabled", "Yes"}}, {LogLine("INFO", "Creating new profile")}, ""},
      {"port", {"/port:2222"}, 0, {{"Port", "2222"}}, {}, ""},
      {"port hex", {"/port:$50"}, 0, {{"Port", "80"}}, {}, ""},
      {"port 0", {"/port:0"}, 10, {}, {Invalid("port", "0")}, InvalidBox("port")},
      {"port 65536", {"/port:65536"}, 10, {}, {Invalid("port", "65536")}, InvalidBox("port")},
      {"port text", {"/port:ssh"}, 10, {}, {Invalid("port", "ssh")}, InvalidBox("port")},
      {"login", {"/login:Bob Smith"}, 0, {{"UserName", "Bob Smith"}}, {}, ""},
      {"key and password", {"/key:/k/id", "/keypassword:kp", "/password:pw"}, 0,
       {{"Authentications/KeyBased/@Enabled", "Yes"}, {"Authentications/KeyBased/@Type", "key-file"},
        {"Authentications/KeyBased/KeyFile/PathName", "/k/id"}, {"Authentications/KeyBased/KeyFile/Password", kSecret},
        {"Authentications/Password/@Enabled", "Yes"}, {"Authentications/Password", kSecret},
        {"Authentications/Keyboard/@Enabled", "No"}}, {}, ""},
      {"keyboard with password", {"/keyboard", "/password:pw"}, 0,
       {{"Authentications/Password/@Enabled", "Yes"}, {"Authentications/Keyboard/@Enabled", "No"}}, {}, ""},
      {"keyboard alone", {"/keyboard"}, 0,
       {{"Authentications/Password/@Enabled", "No"}, {"Authentications/Keyboard/@Enabled", "Yes"}}, {}, ""},
      {"token with pin; keypassword ignored", {"/token:/lib/p11.so", "/tokenpin:1234", "/keypassword:x"}, 0,
       {{"Authentications/KeyBased/@Type", "token"}, {"Authentications/KeyBased/Token/Library", "/lib/p11.so"},
        {"Authentications/KeyBased/Token/PIN", kSecret}, {"Authentications/Password/@Enabled", "No"}}, {}, ""},
      {"key wins over token and agent", {"/key:/k/id", "/token:/lib/p11.so", "/authagent"}, 0,
       {{"Authentications/KeyBased/@Type", "key-file"}, {"Authentications/Password/@Enabled", "No"}}, {}, ""},
      {"agent", {"/authagent"}, 0, {{"Authentications/KeyBased/@Type", "agent"}}, {}, ""},
      {"letter b", {"/letter:b"}, 0, {{"DiskLetter", "B"}}, {}, ""},
      {"letter first", {"/letter:FIRST"}, 0, {{"DiskLetter", "first"}}, {}, ""},
      {"letter e:", {"/letter:e:"}, 10, {}, {Invalid("letter", "e:")}, InvalidBox("letter")},
      {"letter digit", {"/letter:1"}, 10, {}, {Invalid("letter", "1")}, InvalidBox("letter")},
      {"letter empty", {"/letter"}, 10, {}, {Invalid("letter", "")}, InvalidBox("letter")},
      {"letter and folder", {"/letter:x", "/folder:/mnt/f"}, 0, {{"DiskLetter", "X"}, {"DiskType", "network"}, {"DriveFolder", ""}}, {}, ""},
      {"folder ignores type", {"/folder:/mnt/f", "/type:fixed"}, 0, {{"DiskType", "folder"}, {"DriveFolder", "/mnt/f"}}, {}, ""},
      {"type removable", {"/type:Removable"}, 0, {{"DiskType", "removable"}}, {}, ""},
      {"type bad", {"/type:cdrom"}, 10, {}, {Invalid("type", "cdrom")}, InvalidBox("type")},
      {"access private", {"/access:private"}, 0, {{"Public", "No"}}, {}, ""},
      {"access bad", {"/access:shared"}, 10, {}, {Invalid("access", "shared")}, InvalidBox("access")},
      {"root keyword", {"/root:ROOT"}, 0, {{"RootFolder", "root"}}, {}, ""},
      {"root path", {"/root:/srv/Data"}, 0, {{"RootFolder", "/srv/Data"}}, {}, ""},
      {"root empty", {"/root"}, 0, {{"RootFolder", ""}}, {}, ""},
      {"open off", {"/open:off"}, 0, {{"StartFolder/@Enabled", "No"}}, {}, ""},
      {"open folder", {"/open:Docs"}, 0, {{"StartFolder/@Enabled", "Yes"}, {"StartFolder", "Docs"}}, {}, ""},
      {"nocache empty", {"/nocache"}, 0, {{"CacheFileContent", "Yes"}, {"CacheFileInfo", "Yes"}}, {}, ""},
      {"nocache content", {"/nocache:content"}, 0, {{"CacheFileContent", "No"}, {"CacheFileInfo", "Yes"}}, {}, ""},
      {"nocache both", {"/nocache:content,INFO"}, 0, {{"CacheFileContent", "No"}, {"CacheFileInfo", "No"}}, {}, ""},
      {"nocache word", {"/nocache:all"}, 10, {}, {Invalid("nocache", "all")}, InvalidBox("nocache")},
      {"dotnames off", {"/dotnames:off"}, 0, {{"ShowDotFiles", "No"}}, {}, ""},
      {"dotnames bad", {"/dotnames:no"}, 10, {}, {Invalid("dotnames", "no")}, InvalidBox("dotnames")},
      {"renametarget", {"/renametarget"}, 0, {{"UseRenameWorkaround", "Yes"}}, {}, ""},
      {"readonly on", {"/readonly:on"}, 0, {{"ReadOnly", "Yes"}}, {}, ""},
      {"ignorefterrors empty is off", {"/ignorefterrors"}, 0, {{"FileTimes/IgnoreErrors", "No"}}, {}, ""},
      {"ignorefterrors on", {"/ignorefterrors:on"}, 0, {{"FileTimes/IgnoreErrors", "Yes"}}, {}, ""},
      {"timeout off", {"/timeout:off"}, 0, {{"Timeout", "0"}}, {}, ""},
      {"timeout 5", {"/timeout:5"}, 0, {{"Timeout", "5"}}, {}, ""},
      {"timeout 4", {"/timeout:4"}, 10, {}, {Invalid("timeout", "4")}, InvalidBox("timeout")},
      {"timeout 301", {"/timeout:301"}, 10, {}, {Invalid("timeout", "301")}, InvalidBox("timeout")},
      {"ipv6", {"/ipv6"}, 0, {{"UseIPv6", "Yes"}}, {}, ""},
      {"ipv6 bad ends at once", {"/ipv6:maybe"}, 10, {}, {Invalid("ipv6", "maybe"), LogLine("ERROR", InvalidBox("ipv6"))}, InvalidBox("ipv6")},
      {"reconnect attempts", {"/reconnect:3"}, 0, {{"Reconnect", "3"}, {"Reconnect/@Interval", "5"}, {"Reconnect/@Enabled", "Yes"}}, {}, ""},
      {"reconnect interval", {"/reconnect:,60"}, 0, {{"Reconnect", "5"}, {"Reconnect/@Interval", "60"}, {"Reconnect/@Enabled", "Yes"}}, {}, ""},
      {"reconnect both", {"/reconnect:7,3600"}, 0, {{"Reconnect", "7"}, {"Reconnect/@Interval", "3600"}}, {}, ""},
      {"reconnect on only", {"/reconnect:,"}, 0, {{"Reconnect", "5"}, {"Reconnect/@Interval", "5"}, {"Reconnect/@Enabled", "Yes"}}, {}, ""},
      {"reconnect three items", {"/reconnect:3,60,1"}, 10, {}, {Invalid("reconnect", "3,60,1")}, InvalidBox("reconnect")},
      {"reconnect attempts 0", {"/reconnect:0,60"}, 10, {}, {Invalid("reconnect", "0")}, InvalidBox("reconnect")},
      {"reconnect interval 3601", {"/reconnect:3,3601"}, 10, {}, {Invalid("reconnect", "3601")}, InvalidBox("reconnect")},
      {"keepalive", {"/keepalive:10"}, 0, {{"KeepAlive/@Enabled", "Yes"}, {"KeepAlive", "10"}}, {}, ""},
      {"keepalive 121", {"/keepalive:121"}, 10, {}, {Invalid("keepalive", "121")}, InvalidBox("keepalive")},
      {"sftpversions 3,4", {"/sftpversions:3,4"}, 0, {{"Versions/v3", ""}, {"Versions/v4", ""}, {"Versions/v5", kAbsent}, {"Versions/v6", kAbsent}}, {}, ""},
      {"sftpversions 3,7", {"/sftpversions:3,7"}, 10, {}, {Invalid("sftpversions", "7")}, InvalidBox("sftpversions")},
      {"sftpversions empty", {"/sftpversions"}, 10, {}, {Invalid("sftpversions", "")}, InvalidBox("sftpversions")},
      {"sftpversions comma", {"/sftpversions:,"}, 0, {{"Versions/v3", kAbsent}, {"Versions/v6", kAbsent}}, {}, ""},
      {"charset", {"/charset:KOI8-R"}, 0, {{"RemoteCharset", "KOI8-R"}}, {}, ""},
      {"compression off", {"/compression:off"}, 0, {{"Compression/@Enabled", "No"}}, {}, ""},
      {"compression 5", {"/compression:5"}, 0, {{"Compression/@Enabled", "Yes"}, {"Compression", "5"}}, {}, ""},
      {"compression 10", {"/compression:10"}, 10, {}, {Invalid("compression", "10")}, InvalidBox("compression")},
      {"queryspace off", {"/queryspace:off"}, 0, {{"QuerySpace/Enabled", "No"}}, {}, ""},
      {"exclusivemode off", {"/exclusivemode:OFF"}, 0, {{"ExclusiveAccessOnServer", "No"}}, {}, ""},
      {"compatible", {"/compatible"}, 0, {{"CompatibilityMode", "Yes"}}, {}, ""},
      {"serverkey accept", {"/serverkey:accept"}, 0, {{"ServerKey/@Policy", "once"}}, {}, ""},
      {"serverkey any", {"/serverkey:ANY"}, 0, {{"ServerKey/@Policy", "any"}}, {}, ""},
      {"serverkey missing file", {"/serverkey:/no/such/key.pub"}, 10, {}, {LogLine("ERROR", "Server key file not found")}, InvalidBox("serverkey")},
      {"serverpath empty", {"/serverpath"}, 0, {{"ServerPath/@Enabled", "No"}, {"ServerPath", ""}}, {}, ""},
      {"serverpath path", {"/serverpath:/usr/lib/sftp-server"}, 0, {{"ServerPath/@Enabled", "Yes"}, {"ServerPath", "/usr/lib/sftp-server"}}, {}, ""},
      {"proxy https without host", {"/proxy:https"}, 9, {}, {LogLine("ERROR", "No proxy host name nor ip address specified")},
       "Required command line parameter not specified: proxyhost"},
      {"proxy host empty", {"/proxy:socks5", "/proxyhost"}, 10, {}, {Invalid("proxyhost", "")}, InvalidBox("proxyhost")},
      {"proxy socks4", {"/proxy:socks4", "/proxyhost:p.example", "/proxyport:1081", "/proxylogin:pu", "/proxypassword:pp"}, 0,
       {{"Proxy/Enabled", "Yes"}, {"Proxy/Type", "socks"}, {"Proxy/SocksVersion", "v4"}, {"Proxy/Server", "p.example"},
        {"Proxy/Port", "1081"}, {"Proxy/UserName", "pu"}, {"Proxy/Password", kSecret}}, {}, ""},
      {"proxy https digest", {"/proxy:HTTPS", "/proxyauth:digest", "/proxyhost:p.example"}, 0,
       {{"Proxy/Type", "http"}, {"Proxy/HttpAuth", "digest"}}, {}, ""},
      {"proxyauth bad", {"/proxy:https", "/proxyauth:kerberos", "/proxyhost:p"}, 10, {}, {Invalid("proxyauth", "kerberos")}, InvalidBox("proxyauth")},
      {"proxy off needs no host", {"/proxy:off"}, 0, {{"Proxy/Enabled", "No"}}, {}, ""},
      {"proxy bad", {"/proxy:ftp"}, 10, {}, {Invalid("proxy", "ftp")}, InvalidBox("proxy")},
      {"proxyport bad", {"/proxy:socks5", "/proxyhost:p", "/proxyport:0"}, 10, {}, {Invalid("proxyport", "0")}, InvalidBox("proxyport")},
  };
  // Numbering gives each row its own profile ("Case 1", "Case 2", and so on), so an earlier save
  // can neither satisfy a later row's checks nor make "new" fail because the name is taken.
  int N = 0;
  for (const TCase& C : Cases) {
    std::string Name = "Case " + std::to_string(++N);
    TRunResult R = New(C.Args, Name);
    CheckCase(C, R, Name + ".cfg");
    // A failed "new" must not leave a file under the name it was given, so the check uses the same
    // Name that was passed to New.
    if (C.Code != 0) {
      EXPECT_FALSE(fs::exists(FHome.ProfileFile(Name + ".cfg"))) << C.Title << ": nothing may be saved";
    }
    // Stops the whole table after the first fatal failure inside CheckCase, so later rows do not
    // add follow-on failures.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// "set" changes a saved profile; a failing "set" leaves its file byte for byte.
TEST_F(CmdEdit, SetChangesTheFileOnlyOnSuccess) {
  // Seeds "Drive" with values other than the defaults, so the rows can show what a partial change
  // keeps. The interval of 30 must survive "/reconnect:3", and keepalive 20 must stay stored when
  // keepalive is switched off.
  ASSERT_EQ(New({"/port:2200", "/reconnect:4,30", "/keepalive:20", "/letter:q"}).Code, 0);
  // The rows run in order on the same file and depend on one another. "folder" puts the profile
  // into folder mode, which the next row relies on to ignore "/type:fixed", and "/letter:last"
  // then switches back to network. The reconnect rows go from 4,30 to 3,30, then to 3,60, then off
  // with 3 still stored.
  const std::vector<TCase> Cases = {
      {"reconnect attempts keep interval", {"/reconnect:3"}, 0, {{"Reconnect", "3"}, {"Reconnect/@Interval", "30"}, {"Port", "2200"}},
       {LogLine("INFO", "Changing existing profile")}, ""},
      {"reconnect interval keeps attempts", {"/reconnect:,60"}, 0, {{"Reconnect", "3"}, {"Reconnect/@Interval", "60"}}, {}, ""},
      {"reconnect off", {"/reconnect:off"}, 0, {{"Reconnect/@Enabled", "No"}, {"Reconnect", "3"}}, {}, ""},
      {"letter b", {"/letter:b"}, 0, {{"DiskLetter", "B"}}, {}, ""},
      {"folder", {"/folder:/mnt/q"}, 0, {{"DiskType", "folder"}}, {}, ""},
      {"type ignored for folder", {"/type:fixed"}, 0, {{"DiskType", "folder"}}, {}, ""},
      {"letter leaves folder mode", {"/letter:last"}, 0, {{"DiskType", "network"}, {"DiskLetter", "last"}}, {}, ""},
      {"keepalive off", {"/keepalive:off"}, 0, {{"KeepAlive/@Enabled", "No"}, {"KeepAlive", "20"}}, {}, ""},
      {"sftpversions 3,7 saves nothing", {"/sftpversions:3,7", "/port:1"}, 10, {}, {Invalid("sftpversions", "7")}, InvalidBox("sftpversions")},
      {"proxy https without host saves nothing", {"/port:1", "/proxy:https"}, 9, {}, {}, "proxyhost"},
      {"sftpversions 5", {"/sftpversions:5,,"}, 0, {{"Versions/v5", ""}, {"Versions/v3", kAbsent}}, {}, ""},
  };
  for (const TCase& C : Cases) {
    // The file is read before each run, so a failing row can be compared with exactly what it
    // started from. The failing rows also pass "/port:1", which would change Port if anything were
    // saved.
    std::string Before = ReadFileText(FHome.ProfileFile("Drive.cfg"));
    TRunResult R = Set(C.Args);
    CheckCase(C, R, "Drive.cfg");
    if (C.Code != 0) {
      EXPECT_EQ(ReadFileText(FHome.ProfileFile("Drive.cfg")), Before) << C.Title;
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// "new /server:" takes a port after the host, and IPv6 literals alone or in brackets; what does
// not read as an address saves nothing.
TEST_F(CmdEdit, NewTakesServerAddressesWithPortsAndIPv6Literals) {
  // Server is the text after "/server:", and More holds any extra switches. Host and Port are what
  // the Server and Port nodes must hold after success.
  struct TServerCase {
    std::string Server;
    std::vector<std::string> More;
    int Code;
    std::string Host, Port;
  };
  // A port can follow an IPv6 literal only inside brackets, as in "[::1]:2222". A bare
  // "2001:db8::7" is taken whole with port 22, while "a:b:c", an unclosed bracket, a missing host
  // and port 0 are all rejected with code 10.
  const std::vector<TServerCase> Cases = {
      {"::1", {}, 0, "::1", "22"},
      {"[::1]", {}, 0, "::1", "22"},
      {"[::1]:2222", {}, 0, "::1", "2222"},
      {"[::1]:2222", {"/port:2300"}, 0, "::1", "2300"},  // the switch has the last word
      {"files.example:2200", {}, 0, "files.example", "2200"},
      {"2001:db8::7", {}, 0, "2001:db8::7", "22"},
      {"[::1", {}, 10, "", ""},
      {"[::1]:0", {}, 10, "", ""},
      {"a:b:c", {}, 10, "", ""},
      {":2222", {}, 10, "", ""},
  };
  int N = 0;
  for (const TServerCase& C : Cases) {
    SCOPED_TRACE(C.Server);
    // Names V0, V1 and so on keep the profiles apart, so no row trips over an earlier row's saved
    // profile.
    const std::string Name = "V" + std::to_string(N++);
    // Built by hand instead of through New, because New always passes "/server:example.com".
    std::vector<std::string> Args = {"new", "/profile:" + Name, "/server:" + C.Server, "/log"};
    Args.insert(Args.end(), C.More.begin(), C.More.end());
    TRunResult R = FHome.Run(Args);
    // Unlike CheckCase, this ASSERT sits in the test body, so a wrong code ends the whole test.
    ASSERT_EQ(R.Code, C.Code) << R.Output;
    // For a rejected address, the server box must appear and no file may exist; the XML checks are
    // skipped.
    if (C.Code != 0) {
      EXPECT_NE(R.Output.find(InvalidBox("server")), std::string::npos) << R.Output;
      EXPECT_FALSE(fs::exists(FHome.ProfileFile(Name + ".cfg")));
      continue;
    }
    pugi::xml_document Doc;
    ASSERT_TRUE(Load(Name + ".cfg", Doc));
    EXPECT_EQ(XmlValue(Doc, "Server"), C.Host);
    EXPECT_EQ(XmlValue(Doc, "Port"), C.Port);
  }
}

// "set" on a profile file it cannot read fails with its own message and code, and the file
// stays byte for byte: the options applied to defaults would replace what it holds.
TEST_F(CmdEdit, SetLeavesAProfileFileItCannotReadAsItIs) {
  // The login and port make the good file differ from defaults, so overwriting it with a profile
  // built from defaults would be visible.
  ASSERT_EQ(New({"/port:2200", "/login:alice"}).Code, 0);
  const fs::path File = FHome.ProfileFile("Drive.cfg");
  const std::string Good = ReadFileText(File);
  // The explicit length keeps the embedded NUL bytes, which would otherwise end the string at its
  // first character.
  const std::string Garbage("\x00\x01\xff garbage \x7f<<", 16);
  // The contents are half of a good file, an empty file, binary bytes, and well-formed XML whose
  // root is not a profile. Each must give code 13 and not the not-found code.
  const std::vector<std::pair<std::string, std::string>> Contents = {
      {"truncated", Good.substr(0, Good.size() / 2)},
      {"empty", ""},
      {"garbage", Garbage},
      {"no profile in it", "<?xml version=\"1.0\"?><Other><Server>x</Server></Other>"},
  };
  // Each pass writes the bad content and then tries "/port:2201"; the final comparison would show
  // any save, since the port would change.
  for (const auto& [Title, Content] : Contents) {
    SCOPED_TRACE(Title);
    WriteFileText(File, Content);
    TRunResult R = Set({"/port:2201"});
    EXPECT_EQ(R.Code, 13) << R.Output;
    EXPECT_NE(R.Output.find("The file of profile \"Drive\" could not be read and was left as it is"), std::string::npos)
        << R.Output;
    // Log fields are separated by tabs, so the level is searched for between tabs together with
    // the message.
    EXPECT_NE(FHome.LogText().find("\tERROR\tThe file of profile \"Drive\" could not be read"), std::string::npos);
    EXPECT_EQ(ReadFileText(File), Content);
  }

  // A file the user may not read: the same, run as an ordinary user.
  ASSERT_EQ(::geteuid(), 0u) << "switching to uid 65534 needs root";
  // Puts back the good content, so that permission is the only reason the file cannot be read.
  WriteFileText(File, Good);
  // The whole home is given to uid and gid 65534, so the program can still reach the folder and
  // write its log. Mode 0 on the file then denies reading even to that owner.
  ASSERT_EQ(RunCommand({"chown", "-R", "65534:65534", FHome.Dir().Str()}), 0);
  ASSERT_EQ(::chmod(File.c_str(), 0), 0);
  // Takes the options FHome would use for this command and puts setpriv in front. The program then
  // runs with real and effective uid and gid 65534 and no supplementary groups.
  ProcessOptions O = FHome.Options({"set", "/profile:Drive", "/port:2201", "/log"});
  O.Argv.insert(O.Argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  Process P;
  P.Start(O);
  EXPECT_EQ(P.Wait(30000), 13) << P.Output();
  EXPECT_NE(P.Output().find("The file of profile \"Drive\" could not be read"), std::string::npos) << P.Output();
  // Read back as root, since mode 0 would also stop the unprivileged user from checking it.
  EXPECT_EQ(ReadFileText(File), Good);
}

TEST_F(CmdEdit, ServerKeyFromFile) {
  std::string Pub = PublicKeyFile();
  std::string KeyText = ReadFileText(Pub);
  // Importing a key file leaves no Policy attribute, unlike the "accept" and "any" rows of the
  // table.
  ASSERT_EQ(New({"/serverkey:" + Pub}).Code, 0);
  pugi::xml_document Doc;
  ASSERT_TRUE(Load("Drive.cfg", Doc));
  std::string Stored = XmlValue(Doc, "ServerKey");
  EXPECT_EQ(XmlValue(Doc, "ServerKey/@Policy"), kAbsent);
  // Stored without its comment; the Added attribute carries the import date.
  EXPECT_EQ(Stored.substr(0, Stored.find_last_not_of("\r\n") + 1), KeyText.substr(0, KeyText.rfind(' ')));
  // Only the attribute's length is checked, not its value.
  EXPECT_EQ(XmlValue(Doc, "ServerKey/@Added").size(), 10u);

  // A second import replaces the trusted key instead of being dropped silently.
  fs::remove(Pub);
  fs::remove(FHome.Dir() / "hostkey");
  std::string Pub2 = PublicKeyFile();
  ASSERT_EQ(Set({"/serverkey:" + Pub2}).Code, 0);
  ASSERT_TRUE(Load("Drive.cfg", Doc));
  std::string Key2 = ReadFileText(Pub2);
  // The check is containment, not equality: the second key's type and data must be in the stored
  // value.
  EXPECT_NE(XmlValue(Doc, "ServerKey").find(Key2.substr(0, Key2.rfind(' '))), std::string::npos);

  // A file that holds no key: the loader's own line, the box, no save.
  fs::path Junk = FHome.Dir() / "junk.pub";
  WriteFileText(Junk, "this is not a key\n");
  std::string Before = ReadFileText(FHome.ProfileFile("Drive.cfg"));
  TRunResult R = Set({"/serverkey:" + Junk.string()});
  // A file without a key fails like an invalid value, with code 10, and not like a missing file.
  EXPECT_EQ(R.Code, 10);
  std::string Log = FHome.LogText();
  EXPECT_NE(Log.find(LogLine("ERROR", "Failed to load server public key from file; error code = 0x00000D01")), std::string::npos) << Log;
  // The loader's error must be the only error line for this failure: no generic invalid-value line
  // may be added to it.
  EXPECT_EQ(Log.find("Invalid \"serverkey\""), std::string::npos);
  EXPECT_NE(R.Output.find(InvalidBox("serverkey")), std::string::npos);
  EXPECT_EQ(ReadFileText(FHome.ProfileFile("Drive.cfg")), Before);
}

TEST_F(CmdEdit, CommandFailures) {
  // A profile that every failing row must leave untouched, including the one that tries to create
  // it again.
  ASSERT_EQ(New({"/port:2200"}, "Existing").Code, 0);
  std::string Existing = ReadFileText(FHome.ProfileFile("Existing.cfg"));
  const std::string ProfileMissing = "Required command line parameter not specified: profile";
  // Full argument lists are used, because some rows leave out the profile or the server. Code 9
  // means a missing required parameter, 10 an invalid value, 11 a name already taken (matched
  // ignoring case, as "EXISTING" shows) and 12 an unknown profile.
  const std::vector<TCase> Cases = {
      {"new without profile", {"new", "/server:h", "/log"}, 9, {}, {LogLine("ERROR", "No profile name specified")}, ProfileMissing},
      {"new with empty profile", {"new", "/profile", "/server:Existing", "/log"}, 9, {}, {LogLine("ERROR", "No profile name specified")}, ProfileMissing},
      {"new existing ignoring case", {"new", "/profile:EXISTING", "/server:h", "/log"}, 11, {},
       {LogLine("ERROR", "Profile with the specified name already exists")}, "Profile with the specified name already exists"},
      {"new without server", {"new", "/profile:Fresh", "/log"}, 9, {}, {LogLine("ERROR", "No host name or ip address specified")},
       "Required command line parameter not specified: Server"},
      {"new reserved name", {"new", "/profile:FerroDisk", "/server:h", "/log"}, 10, {}, {Invalid("profile", "FerroDisk")}, InvalidBox("profile")},
      {"set without profile", {"set", "/port:1", "/log"}, 9, {}, {LogLine("ERROR", "No profile name specified")}, ProfileMissing},
      {"set unknown", {"set", "/profile:Nope", "/port:1", "/log"}, 12, {}, {LogLine("ERROR", "Profile with specified name could not be found")},
       "Could not find profile: \"Nope\""},
      {"delete without profile", {"delete", "/log"}, 9, {}, {LogLine("ERROR", "No profile name specified")}, ProfileMissing},
      {"delete unknown", {"delete", "/profile:Nope", "/log"}, 12, {}, {LogLine("ERROR", "Profile with specified name could not be found")},
       "Failed to delete the profile. Error:\r\nCould not find profile: \"Nope\""},
  };
  for (const TCase& C : Cases) {
    TRunResult R = FHome.Run(C.Args);
    // Every row here fails, so CheckCase never reaches the XML step and the empty file name is
    // never loaded.
    CheckCase(C, R, "");
    // Checked after every row, so a row that rewrites or removes the existing profile shows up at
    // once under its own title.
    EXPECT_EQ(ReadFileText(FHome.ProfileFile("Existing.cfg")), Existing) << C.Title;
    // Only the one profile, and never a settings file written by a profile command.
    EXPECT_FALSE(fs::exists(FHome.ProfileFile("Fresh.cfg"))) << C.Title;
    EXPECT_FALSE(fs::exists(FHome.ProfileFile("Ferrodisk.cfg"))) << C.Title;
    if (::testing::Test::HasFatalFailure()) return;
  }

  // "silent": the same failures show nothing; the result is in the exit code and the log only.
  for (const std::vector<std::string>& Args : std::vector<std::vector<std::string>>{
           {"new", "/profile:Existing", "/server:h", "/silent"},
           {"set", "/profile:Existing", "/port:0", "/silent"},
           {"set", "/profile:Existing", "/ipv6:x", "/silent"},
           {"delete", "/profile:Nope", "/silent"}}) {
    // No "/log" is passed, and only a non-zero code is required; what matters is that stderr stays
    // empty with "/silent".
    TRunResult R = FHome.Run(Args);
    EXPECT_NE(R.Code, 0);
    // Args[0] is the command and Args[2] the option under test, which names the failing row in the
    // message.
    EXPECT_EQ(R.Output, "") << Args[0] << " " << Args[2];
  }

  // Deleting works and the name is free again.
  EXPECT_EQ(FHome.Run({"delete", "/profile:existing"}).Code, 0);
  EXPECT_FALSE(fs::exists(FHome.ProfileFile("Existing.cfg")));
  EXPECT_EQ(FHome.Run({"delete", "/profile:Existing"}).Code, 12);
}

// Files the system refuses to change: "delete" ends with 13, a "set" that cannot save its file
// does not pass for success either, and the old file stays.
TEST_F(CmdEdit, RefusedFileOperations) {
  // A separate profile, so locking it affects nothing the other tests use.
  ASSERT_EQ(New({"/port:2200"}, "Locked").Code, 0);
  fs::path File = FHome.ProfileFile("Locked.cfg");
  std::string Before = ReadFileText(File);
  // The destructor clears the immutable flag on every path that was locked, also when an ASSERT
  // leaves the test early, so nothing stays unchangeable after the test.
  struct TUnlock {
    std::vector<std::string> Paths;
    ~TUnlock() {
      for (const std::string& P : Paths) RunCommand({"chattr", "-i", P});
    }
  } Unlock;
  // Both are locked. The immutable folder stops entries from being added, removed or renamed in
  // it, and the immutable file cannot be written, so "set" is refused whether it writes in place
  // or through another file.
  for (const fs::path& P : {File, FHome.ProfileFolder()}) {
    std::string Out;
    // Setting the flag needs root and a filesystem that supports it; on failure the test stops and
    // shows chattr's output.
    ASSERT_EQ(RunCommand({"chattr", "+i", P.string()}, &Out), 0) << "chattr is needed here: " << Out;
    // Added only after chattr succeeds, so the destructor undoes only what was actually set.
    Unlock.Paths.push_back(P.string());
  }

  TRunResult R = FHome.Run({"delete", "/profile:Locked", "/log"});
  // A refused delete gives code 13, like a file that cannot be read, and not the not-found code
  // 12.
  EXPECT_EQ(R.Code, 13);
  EXPECT_NE(FHome.LogText().find(std::string("\tERROR\tFailed to delete profile: ")), std::string::npos) << FHome.LogText();
  EXPECT_NE(R.Output.find("Failed to delete the profile. Error:\r\n"), std::string::npos) << R.Output;

  R = FHome.Run({"set", "/profile:Locked", "/port:2201", "/log"});
  // A save the system refuses must not end with code 0, and the comparison below shows the old
  // file was kept as it was.
  EXPECT_EQ(R.Code, 13) << R.Output;
  EXPECT_NE(FHome.LogText().find(std::string("\tERROR\tFailed to save profile: ")), std::string::npos) << FHome.LogText();
  EXPECT_EQ(ReadFileText(File), Before);
}

}  // namespace
