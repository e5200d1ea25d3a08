// The SSH transport against real servers: OpenSSH sshd, a scriptable paramiko server, ProFTPD.
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "FakeSshdFixture.h"
#include "FreePort.h"
#include "ProftpdFixture.h"
#include "SshdFixture.h"
#include "sftp/SftpErrors.h"
#include "sftp/SshTransport.h"

using namespace ferrodisk::sftp;
using namespace ferrodisk::test;

namespace {

// No passphrase is given, so the key file must be unencrypted; the deleter frees the libssh key
// once the last copy of the pointer is dropped.
std::shared_ptr<ssh_key_struct> LoadKey(const std::string& file) {
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_file(file.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
    throw std::runtime_error("cannot load test key " + file);
  }
  return std::shared_ptr<ssh_key_struct>(key, ssh_key_free);
}

// Records every event of a connect as one line.
struct Recorder {
  std::vector<std::string> Lines;
  std::vector<THostKeyInfo> Keys;
  std::vector<TKbdRequest> Kbd;
  // This is the answer given to the host key check; false makes Connect refuse the server's key.
  bool TrustKey = true;
  std::vector<std::vector<std::string>> KbdAnswers;  // one set per round
  // Holds the method bits the server offered when authentication started.
  int ServerMethods = 0;

  // Each callback captures this, so the Recorder must outlive any transport built with these
  // events.
  TSshEvents Events() {
    TSshEvents e;
    e.OnAuthenticationStart = [this](int m) {
      ServerMethods = m;
      Lines.push_back("start " + AuthTypesText(m));
    };
    e.OnAuthenticationAttempt = [this](int m) { Lines.push_back("attempt " + AuthTypesText(m)); };
    e.OnAuthenticationFailed = [this](int m) { Lines.push_back("failed " + AuthTypesText(m)); };
    e.OnAuthenticationSuccess = [this](int m) { Lines.push_back("success " + AuthTypesText(m)); };
    e.OnValidateServerKey = [this](const THostKeyInfo& k) {
      Keys.push_back(k);
      return TrustKey;
    };
    // Answer sets are used front first, one per round; when none are left the callback returns
    // false and gives no answers.
    e.OnKeyboardInteractive = [this](const TKbdRequest& r, std::vector<std::string>& out) {
      Kbd.push_back(r);
      if (KbdAnswers.empty()) return false;
      out = KbdAnswers.front();
      KbdAnswers.erase(KbdAnswers.begin());
      return true;
    };
    e.OnError = [this](int code, const std::string&) { Lines.push_back("error " + std::to_string(code)); };
    return e;
  }
  bool Has(const std::string& line) const {
    for (const auto& l : Lines) {
      if (l == line) return true;
    }
    return false;
  }
  // Joins the lines, one per row, for failure messages.
  std::string All() const {
    std::string s;
    for (const auto& l : Lines) s += l + "\n";
    return s;
  }
};

// The 15 s socket time-out is also the value the connector test expects its connector to receive.
TSshOptions OptionsFor(const std::string& host, int port, const std::string& user) {
  TSshOptions o;
  o.Address = host;
  o.Port = port;
  o.UserName = user;
  o.SocketTimeoutMs = 15000;
  return o;
}

}  // namespace

TEST(SshTransport, PublicKeyLoginReportsKeyNamesAndCounters) {
  SshdFixture sshd;
  Recorder rec;
  TSshOptions o = OptionsFor(sshd.Host(), sshd.Port(), sshd.User());
  o.AuthTypes = kAuthPublicKey;
  o.UserKeys = {LoadKey(sshd.UserKey())};
  TSshTransport t(o, rec.Events());
  ASSERT_NO_THROW(t.Connect()) << rec.All() << sshd.Log();
  EXPECT_TRUE(t.IsConnected());
  EXPECT_EQ(t.AuthenticatedWith(), kAuthPublicKey);
  EXPECT_TRUE(rec.Has("attempt PUBLIC KEY")) << rec.All();
  EXPECT_TRUE(rec.Has("success PUBLIC KEY")) << rec.All();
  EXPECT_TRUE(rec.ServerMethods & kAuthPublicKey);
  EXPECT_NE(sshd.Log().find("Accepted publickey for " + sshd.User()), std::string::npos) << sshd.Log();

  // The key the check saw is the server's own, with matching fingerprints.
  ASSERT_EQ(rec.Keys.size(), 1u);
  const auto& k = rec.Keys[0];
  // The blob must match the server's host key byte for byte, and the fingerprints must match what
  // ssh-keygen computes from its public key file.
  std::string blob = sshd.HostKeyBlob();
  EXPECT_EQ(std::string(k.Blob.begin(), k.Blob.end()), blob);
  EXPECT_EQ(k.KeyType, "ssh-ed25519");
  std::string fp = RunOrThrow({"ssh-keygen", "-l", "-E", "sha256", "-f", sshd.HostKeyPub()});
  EXPECT_NE(fp.find("SHA256:" + k.Sha256Base64), std::string::npos) << fp;
  std::string md5 = RunOrThrow({"ssh-keygen", "-l", "-E", "md5", "-f", sshd.HostKeyPub()});
  EXPECT_NE(md5.find("MD5:" + k.Md5Hex), std::string::npos) << md5;
  // SHA-1 gives 20 bytes, which is 40 hex digits.
  EXPECT_EQ(k.Sha1Hex.size(), 40u);

  // rfind with position 0 only matches at the start, so this is a prefix test.
  EXPECT_EQ(t.ServerSoftware().rfind("OpenSSH_", 0), 0u) << t.ServerSoftware();
  // The identification is the protocol prefix followed by the software part, e.g.
  // "SSH-2.0-OpenSSH_9.6".
  EXPECT_EQ(t.ServerIdentification(), "SSH-2.0-" + t.ServerSoftware());
  EXPECT_EQ(t.ClientIdentification().rfind("SSH-2.0-", 0), 0u) << t.ClientIdentification();
  EXPECT_FALSE(t.KexAlgorithm().empty());
  EXPECT_EQ(t.HostKeyAlgorithm(), "ssh-ed25519");
  EXPECT_FALSE(t.CipherClientToServer().empty());
  EXPECT_FALSE(t.MacClientToServer().empty());
  EXPECT_EQ(t.CompressionClientToServer(), "none");
  const auto sent = t.BytesSent(), received = t.BytesReceived();
  EXPECT_GT(sent, 0u);
  EXPECT_GT(received, 0u);
  // A keep-alive puts a packet on the wire, so the byte counter must grow past the value read
  // before it.
  t.SendKeepAlive();
  EXPECT_GT(t.BytesSent(), sent);
  t.Close();
  EXPECT_FALSE(t.IsConnected());
}

TEST(SshTransport, RefusedHostKeyFailsBeforeAuthentication) {
  SshdFixture sshd;
  Recorder rec;
  rec.TrustKey = false;
  TSshOptions o = OptionsFor(sshd.Host(), sshd.Port(), sshd.User());
  o.UserKeys = {LoadKey(sshd.UserKey())};
  TSshTransport t(o, rec.Events());
  try {
    t.Connect();
    FAIL() << "connected with a refused host key";
  } catch (const ESshError& e) {
    EXPECT_EQ(e.Code(), kSshErrHostKeyNotVerified) << e.what();
  }
  EXPECT_EQ(rec.Keys.size(), 1u);
  EXPECT_TRUE(rec.Has("error 109")) << rec.All();
  EXPECT_FALSE(rec.Has("attempt PUBLIC KEY")) << rec.All();
  EXPECT_FALSE(t.IsConnected());
  // The server logged no accepted login: the refused key ended the connect before authentication.
  EXPECT_EQ(sshd.Log().find("Accepted"), std::string::npos);
}

TEST(SshTransport, PasswordAndKeyboardThroughPam) {
  SshdOptions so;
  so.PasswordAuth = true;
  so.KbdInteractiveAuth = true;
  // With public keys off on the server, only the two PAM methods remain.
  so.PubkeyAuth = false;
  SshdFixture sshd(so);
  struct Case {
    int Methods;
    bool RightSecret;
    bool Ok;
    const char* Method;
  } cases[] = {
      {kAuthPassword, true, true, "PASSWORD"},
      {kAuthPassword, false, false, "PASSWORD"},
      {kAuthKeyboard, true, true, "KEYBOARD"},
      {kAuthKeyboard, false, false, "KEYBOARD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Method) + (c.RightSecret ? " right" : " wrong"));
    const std::string secret = c.RightSecret ? sshd.Password() : "not-" + sshd.Password();
    Recorder rec;
    // Three answer sets, so each keyboard round the server starts gets the secret.
    rec.KbdAnswers = {{secret}, {secret}, {secret}};
    TSshOptions o = OptionsFor(sshd.Host(), sshd.Port(), sshd.User());
    o.AuthTypes = c.Methods;
    o.Password = secret;
    TSshTransport t(o, rec.Events());
    if (c.Ok) {
      ASSERT_NO_THROW(t.Connect()) << rec.All() << sshd.Log();
      EXPECT_TRUE(rec.Has(std::string("success ") + c.Method)) << rec.All();
      EXPECT_TRUE(t.IsConnected());
    } else {
      try {
        t.Connect();
        FAIL() << "connected with a wrong secret";
      } catch (const ESftpClientError& e) {
        EXPECT_TRUE(rec.Has(std::string("failed ") + c.Method)) << rec.All() << e.what();
      }
      EXPECT_FALSE(t.IsConnected());
    }
    EXPECT_TRUE(rec.Has(std::string("attempt ") + c.Method)) << rec.All();
    if (c.Methods == kAuthKeyboard) {
      ASSERT_FALSE(rec.Kbd.empty());
      // PAM asks a single password prompt with echo off.
      ASSERT_EQ(rec.Kbd[0].Prompts.size(), 1u);
      EXPECT_FALSE(rec.Kbd[0].Prompts[0].Echo);
    }
  }
}

TEST(SshTransport, KeyboardInteractivePromptsWithEchoFlags) {
  FakeSshdOptions fo;
  fo.Auth = "keyboard-interactive";
  fo.User = "alice";
  // The first prompt echoes, the second does not; the client must report each flag as sent.
  fo.KbdPrompts = {{"Login code: ", true}, {"Password: ", false}};
  fo.KbdAnswers = {"1234", "s3cret"};
  fo.KbdName = "Two-step";
  fo.KbdInstruction = "Two prompts";
  FakeSshdFixture fake(fo);
  for (bool right : {true, false}) {
    SCOPED_TRACE(right ? "right answers" : "wrong answers");
    Recorder rec;
    // The login code is always right; only the second answer decides the outcome.
    rec.KbdAnswers = {{"1234", right ? "s3cret" : "nope"}};
    TSshOptions o = OptionsFor(fake.Host(), fake.Port(), "alice");
    o.AuthTypes = kAuthKeyboard;
    TSshTransport t(o, rec.Events());
    if (right) {
      ASSERT_NO_THROW(t.Connect()) << rec.All() << fake.Log();
      EXPECT_EQ(t.AuthenticatedWith(), kAuthKeyboard);
    } else {
      EXPECT_THROW(t.Connect(), ESftpClientError);
      EXPECT_TRUE(rec.Has("failed KEYBOARD")) << rec.All();
    }
    // The fake server offers keyboard-interactive alone, so the offered mask is exactly that one
    // bit.
    EXPECT_EQ(rec.ServerMethods, kAuthKeyboard);
    ASSERT_GE(rec.Kbd.size(), 1u);
    const auto& r = rec.Kbd[0];
    EXPECT_EQ(r.Name, "Two-step");
    EXPECT_EQ(r.Instruction, "Two prompts");
    ASSERT_EQ(r.Prompts.size(), 2u);
    EXPECT_EQ(r.Prompts[0].Text, "Login code: ");
    EXPECT_TRUE(r.Prompts[0].Echo);
    EXPECT_EQ(r.Prompts[1].Text, "Password: ");
    EXPECT_FALSE(r.Prompts[1].Echo);
  }
}

// Client allows only password and server only public key: Connect fails with no attempt made.
TEST(SshTransport, NoCommonMethodIsAuthTypeUnsupported) {
  FakeSshdOptions fo;
  fo.Auth = "publickey";
  FakeSshdFixture fake(fo);
  Recorder rec;
  TSshOptions o = OptionsFor(fake.Host(), fake.Port(), fake.User());
  o.AuthTypes = kAuthPassword;
  o.Password = fake.Password();
  TSshTransport t(o, rec.Events());
  try {
    t.Connect();
    FAIL() << "connected without a common method";
  } catch (const ESshError& e) {
    EXPECT_EQ(e.Code(), kSshErrAuthUnsupported) << e.what();
  }
  // The server's single publickey method is reported as both the public key and the key agent
  // bits.
  EXPECT_TRUE(rec.Has("start PUBLIC KEY, KEY AGENT")) << rec.All();
  EXPECT_FALSE(rec.Has("attempt PASSWORD")) << rec.All();
}

// The software name is everything after "SSH-2.0-", spaces and all.
TEST(SshTransport, ServerSoftwareIsTheWholeRestOfItsIdentification) {
  for (std::string ident : {"FortressSSH 5.0.9.2840", "WS_FTP-SSH_8.6"}) {
    FakeSshdOptions fo;
    fo.Ident = ident;
    fo.Auth = "password";
    FakeSshdFixture fake(fo);
    Recorder rec;
    TSshOptions o = OptionsFor(fake.Host(), fake.Port(), fake.User());
    o.AuthTypes = kAuthPassword;
    o.Password = fake.Password();
    TSshTransport t(o, rec.Events());
    ASSERT_NO_THROW(t.Connect()) << rec.All() << fake.Log();
    EXPECT_EQ(t.ServerSoftware(), ident);
    ASSERT_EQ(rec.Keys.size(), 1u);
    EXPECT_EQ(rec.Keys[0].KeyType, "ssh-rsa");
    EXPECT_EQ(std::string(rec.Keys[0].Blob.begin(), rec.Keys[0].Blob.end()),
              PublicKeyBlobFromFile(fake.HostKeyPub()));
  }
}

TEST(SshTransport, ProftpdPasswordLoginAndItsSoftwareName) {
  ProftpdFixture ftp;
  Recorder rec;
  TSshOptions o = OptionsFor(ftp.Host(), ftp.Port(), ftp.User());
  o.AuthTypes = kAuthPassword | kAuthPublicKey;
  o.Password = ftp.Password();
  TSshTransport t(o, rec.Events());
  ASSERT_NO_THROW(t.Connect()) << rec.All() << ftp.Log();
  EXPECT_EQ(t.ServerSoftware(), "mod_sftp");
  // No user key is set, so password is the method that succeeds.
  EXPECT_EQ(t.AuthenticatedWith(), kAuthPassword);
}

TEST(SshTransport, AlgorithmListsAreHonoured) {
  struct Case {
    const char* Name;
    std::string ServerLine;
    std::function<void(TSshOptions&)> Client;
    // For a failing case, Got stays null and Want empty; only ErrorCode is checked.
    int ErrorCode;  // 0 = must connect
    std::function<std::string(const TSshTransport&)> Got;
    std::string Want;
  } cases[] = {
      {"cipher chosen", "Ciphers aes128-ctr,aes256-ctr",
       [](TSshOptions& o) {
         // The client offers by priority, highest first: aes256-ctr at 50 comes before aes128-ctr
         // at 10, and SSH takes the client's first algorithm the server also has, although the
         // server lists aes128-ctr first.
         o.Cipher.DisableAll();
         o.Cipher.Set("aes256-ctr", true, 50);
         o.Cipher.Set("aes128-ctr", true, 10);
       },
       0, [](const TSshTransport& t) { return t.CipherClientToServer() + "/" + t.CipherServerToClient(); },
       "aes256-ctr/aes256-ctr"},
      {"priority decides", "Ciphers aes128-ctr,aes256-ctr",
       [](TSshOptions& o) {
         o.Cipher.DisableAll();
         // Priorities swapped, so aes128-ctr is offered first and chosen.
         o.Cipher.Set("aes256-ctr", true, 10);
         o.Cipher.Set("aes128-ctr", true, 50);
       },
       0, [](const TSshTransport& t) { return t.CipherClientToServer(); }, "aes128-ctr"},
      {"group exchange kex name", "KexAlgorithms diffie-hellman-group-exchange-sha256",
       [](TSshOptions&) {}, 0, [](const TSshTransport& t) { return t.KexAlgorithm(); },
       "diffie-hellman-group-exchange-sha256"},
      {"mac chosen", "MACs hmac-sha1",
       [](TSshOptions& o) {
         // Limiting ciphers to aes128-ctr, which has no built-in integrity, makes a separate MAC
         // be negotiated, and hmac-sha1 is the only one the server allows.
         o.Cipher.DisableAll();
         o.Cipher.Set("aes128-ctr", true, 10);
         o.Mac.Set("hmac-sha1", true, 24);
       },
       0, [](const TSshTransport& t) { return t.MacClientToServer(); }, "hmac-sha1"},
      {"compression", "Compression yes",
       [](TSshOptions& o) {
         o.Compression.Set("zlib@openssh.com", true, 20);
         o.CompressionForced = true;
       },
       0, [](const TSshTransport& t) { return t.CompressionClientToServer(); }, "zlib@openssh.com"},
      {"no common cipher", "Ciphers aes128-ctr",
       [](TSshOptions& o) {
         o.Cipher.DisableAll();
         // The client's only cipher is absent from the server's list, so negotiation finds no
         // match.
         o.Cipher.Set("aes256-gcm@openssh.com", true, 10);
       },
       kSshErrNoCommonCipher, nullptr, ""},
      {"no common kex", "KexAlgorithms diffie-hellman-group14-sha256",
       [](TSshOptions& o) {
         o.Kex.DisableAll();
         // Likewise the only key exchange on each side differs.
         o.Kex.Set("curve25519-sha256", true, 10);
       },
       kSshErrKexFailed, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    SshdOptions so;
    so.ExtraConfig = {c.ServerLine};
    SshdFixture sshd(so);
    Recorder rec;
    TSshOptions o = OptionsFor(sshd.Host(), sshd.Port(), sshd.User());
    o.AuthTypes = kAuthPublicKey;
    o.UserKeys = {LoadKey(sshd.UserKey())};
    // The case's own settings are applied over the common options before the transport is built.
    c.Client(o);
    std::vector<std::string> serverLists;
    TSshEvents ev = rec.Events();
    // Keeps the algorithm lists from the server's key exchange init, which arrive before any
    // algorithm is agreed.
    ev.OnKexInitReceived = [&](const std::string& sw, const std::vector<std::string>& lines) { serverLists = lines; };
    TSshTransport t(o, ev);
    if (c.ErrorCode == 0) {
      ASSERT_NO_THROW(t.Connect()) << rec.All() << sshd.Log();
      EXPECT_EQ(c.Got(t), c.Want);
    } else {
      try {
        t.Connect();
        FAIL() << "connected without a common algorithm";
      } catch (const ESshError& e) {
        EXPECT_EQ(e.Code(), c.ErrorCode) << e.what();
      }
      EXPECT_TRUE(rec.Has("error " + std::to_string(c.ErrorCode))) << rec.All();
    }
    // The server's own lists arrive either way; its restricted family shows exactly.
    ASSERT_FALSE(serverLists.empty());
    std::string all;
    for (const auto& l : serverLists) all += l + "\n";
    // The value is the part after the first space, e.g. "aes128-ctr,aes256-ctr".
    std::string value = c.ServerLine.substr(c.ServerLine.find(' ') + 1);
    // Only cipher restrictions are checked against the listed lines; other families must just
    // arrive.
    if (c.ServerLine.rfind("Ciphers", 0) == 0) {
      EXPECT_NE(all.find("encryption client->server: " + value + "\n"), std::string::npos) << all;
    }
  }
}

TEST(SshTransport, AlgorithmListOrdersByPriority) {
  TSshAlgorithmList mac(TSshAlgorithmFamily::Mac);
  mac.DisableAll();
  mac.Set("hmac-sha1", true, 24);
  mac.Set("hmac-sha2-256", true, 28);
  mac.Set("user@example.com", true, 25);
  // Priorities 28, 25 and 24 give this order, highest first.
  EXPECT_EQ(mac.Offer(), "hmac-sha2-256,user@example.com,hmac-sha1");
  // Disabling drops the name from the offer and leaves the others in order.
  mac.SetEnabled("user@example.com", false);
  EXPECT_EQ(mac.Offer(), "hmac-sha2-256,hmac-sha1");
  TSshAlgorithmList comp(TSshAlgorithmFamily::Compression);
  // A new compression list offers only "none".
  EXPECT_EQ(comp.Offer(), "none");
  EXPECT_EQ(AuthTypesText(kAuthPublicKey | kAuthPassword | kAuthAgent), "PUBLIC KEY, PASSWORD, KEY AGENT");
  EXPECT_EQ(AuthTypesText(0), "NONE");
  // A bit with no name is shown as its number in brackets.
  EXPECT_EQ(AuthTypesText(4096), "[4096]");
}

TEST(SshTransport, AgentLogin) {
  SshdFixture sshd;
  TempDir dir("fdagent");
  const std::string sock = (dir / "agent.sock").string();
  Process agent;
  // -D keeps the agent in the foreground so the test owns the process, and -a puts its socket in
  // the temporary folder.
  agent.Start({{"ssh-agent", "-D", "-a", sock}, {}, {}, (dir / "agent.out").string(), {}, {}});
  // The agent prints SSH_AUTH_SOCK once ready; adding the key before that could fail.
  ASSERT_TRUE(WaitForTextInFile((dir / "agent.out").string(), "SSH_AUTH_SOCK", 10000, &agent)) << agent.Output();
  std::string out;
  // ssh-add finds this agent through the SSH_AUTH_SOCK variable.
  ASSERT_EQ(RunCommand({"ssh-add", sshd.UserKey()}, &out, 20000, {{"SSH_AUTH_SOCK", sock}}), 0) << out;

  Recorder rec;
  TSshOptions o = OptionsFor(sshd.Host(), sshd.Port(), sshd.User());
  o.AuthTypes = kAuthAgent;
  o.AgentSocket = sock;
  TSshTransport t(o, rec.Events());
  ASSERT_NO_THROW(t.Connect()) << rec.All() << sshd.Log();
  EXPECT_EQ(t.AuthenticatedWith(), kAuthAgent);
  EXPECT_TRUE(rec.Has("success KEY AGENT")) << rec.All();
  t.Close();
  agent.Stop();
}

TEST(SshTransport, DeadOrAbsentServerFailsPromptly) {
  SilentListener silent;
  const int closedPort = FreePort();
  struct Case {
    const char* Name;
    int Port;
    int Errno;
  } cases[] = {{"never answers", silent.Port(), ETIMEDOUT}, {"nothing listens", closedPort, ECONNREFUSED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TSshOptions o = OptionsFor("127.0.0.1", c.Port, "nobody");
    o.SocketTimeoutMs = 1500;
    Recorder rec;
    // Runs the connect on another thread so the wait below can bound it.
    auto run = std::async(std::launch::async, [&] {
      TSshTransport t(o, rec.Events());
      try {
        t.Connect();
      } catch (const ESocketError& e) {
        return e.Code();
      }
      // -1 when Connect returns without throwing; other exceptions reach the caller through get.
      return -1;
    });
    // A hang guard, not a speed check: the socket time-out is 1.5 s.
    ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(run.get(), c.Errno);
  }
}

TEST(SshTransport, ConnectorSuppliesTheSocket) {
  SshdFixture sshd;
  int calls = 0;
  // The name and port can never work as given, so a login proves the connector made the socket.
  TSshOptions o = OptionsFor("server.invalid", 1, sshd.User());
  o.UserKeys = {LoadKey(sshd.UserKey())};
  o.AuthTypes = kAuthPublicKey;
  // A proxy would connect elsewhere than the address the session names.
  o.Connector = [&](const std::string& host, int port, bool v6, int timeoutMs) {
    ++calls;
    EXPECT_EQ(host, "server.invalid");
    EXPECT_EQ(timeoutMs, 15000);
    // The connector ignores the name and port it is given and dials the local sshd.
    return ConnectTcpSocket("127.0.0.1", sshd.Port(), false, timeoutMs);
  };
  Recorder rec;
  TSshTransport t(o, rec.Events());
  ASSERT_NO_THROW(t.Connect()) << rec.All() << sshd.Log();
  EXPECT_EQ(calls, 1);
  // Names under .invalid never resolve, so the lookup fails with a socket error.
  EXPECT_THROW(ConnectTcpSocket("nonexistent.invalid", 22, false, 2000), ESocketError);
  EXPECT_THROW(ConnectTcpSocket("b\xC3\xBC" "cher.invalid", 22, true, 2000), ESocketError);
  // 0xFF is not valid UTF-8; this name fails with a connection error instead of a socket error.
  EXPECT_THROW(ConnectTcpSocket("bad\xFF" "name", 22, false, 2000), EConnectionError);
}

// A host name that is not ASCII: the session names it in its "xn--" form (the SSH library takes
// ASCII only), and the connector still gets it as the profile holds it.
TEST(SshTransport, InternationalHostNameConnects) {
  SshdFixture sshd;
  const std::string host = "b\xC3\xBC" "cher.example";
  TSshOptions o = OptionsFor(host, sshd.Port(), sshd.User());
  o.UserKeys = {LoadKey(sshd.UserKey())};
  o.AuthTypes = kAuthPublicKey;
  std::string asked;
  o.Connector = [&](const std::string& name, int port, bool, int timeoutMs) {
    asked = name;
    // The port is passed through unchanged; only the name is ignored, having been kept for the
    // check below.
    return ConnectTcpSocket("127.0.0.1", port, false, timeoutMs);
  };
  Recorder rec;
  TSshTransport t(o, rec.Events());
  ASSERT_NO_THROW(t.Connect()) << rec.All() << sshd.Log();
  EXPECT_TRUE(t.IsConnected());
  EXPECT_EQ(asked, host);
}
