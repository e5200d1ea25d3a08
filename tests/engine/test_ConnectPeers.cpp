// Connecting to the scriptable paramiko server: several keyboard-interactive prompts with their
// echo flags, and a server whose key changed under the trusted-only policy. Compatibility mode
// against an sshd limited to old algorithms, naming those this libssh cannot offer.
#include "ConnectFixture.h"
#include "FakeSshdFixture.h"
#include "SshdFixture.h"

namespace ferrodisk::test {
namespace {

// The fake server sends both prompts in one round; the handler must see them one call each, in the
// order given, with the echo flag of each.
TEST_F(ConnectTest, EveryKeyboardInteractivePromptReachesTheMainThreadInOrder) {
  FakeSshdFixture fake({.Ident = "OpenSSH_9.9", .Auth = "keyboard-interactive",
                        .KbdPrompts = {{"Token code: ", true}, {"Secret PIN: ", false}},
                        .KbdAnswers = {"314159", "Pin-2718"}});
  FProfile.SetServer(fake.Host());
  FProfile.SetPort(static_cast<std::uint16_t>(fake.Port()));
  FProfile.SetUserName(fake.User());
  FProfile.SetAuthentications({daKeyboard});
  FProfile.SetServerKeyPolicy(skpAcceptAny);
  struct Seen {
    int Attempt, Attempts;
    std::string Prompt, Profile, Server;
    bool Show;
    bool OnMain;
  };
  std::vector<Seen> seen;
  // These are the same values the fake is given as KbdAnswers, so the connect reaches dsOnline
  // only if each answer goes to its own prompt.
  const std::vector<std::string> answers = {"314159", "Pin-2718"};
  // Setting Done to true returns the dialog with a result, which the log records as "returned from
  // the dialog with result: True" for each attempt.
  FConnect->OnKeyboardInteractive = [&](TDriveHandler*, TKeyboardInteractiveContext& Context, bool& Done) {
    seen.push_back({Context.Attempt(), Context.Attempts(), Context.Prompt(), Context.Profile(), Context.Server(),
                    Context.ShowResponse(), Loop().IsMainThread()});
    // Response starts empty for every prompt, so the first answer is not carried into the second
    // call.
    EXPECT_EQ(Context.Response(), "");
    // seen.size() - 1 is the index of the prompt just recorded: 0 gives "314159", 1 gives
    // "Pin-2718"; at() throws if a third prompt ever arrives.
    Context.SetResponse(answers.at(seen.size() - 1));
    Done = true;
  };
  ASSERT_TRUE(Connect());
  // The fake's log is printed on failure to show what the server received.
  ASSERT_EQ(FConnect->State(), dsOnline) << FConnect->Error() << "\n" << fake.Log();
  ASSERT_EQ(seen.size(), 2u);
  // Attempt counts from 1 while the log numbers attempts from 0; Profile and Server both carry the
  // fake's host, 127.0.0.1.
  const Seen expected[] = {{1, 2, "Token code: ", "127.0.0.1", "127.0.0.1", true, true},
                           {2, 2, "Secret PIN: ", "127.0.0.1", "127.0.0.1", false, true}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(seen[i].Attempt, expected[i].Attempt);
    EXPECT_EQ(seen[i].Attempts, expected[i].Attempts);
    EXPECT_EQ(seen[i].Prompt, expected[i].Prompt);
    EXPECT_EQ(seen[i].Profile, expected[i].Profile);
    EXPECT_EQ(seen[i].Server, expected[i].Server);
    EXPECT_EQ(seen[i].Show, expected[i].Show);
    EXPECT_TRUE(seen[i].OnMain);
  }
  EXPECT_TRUE(LogInOrder({"Server: OpenSSH_9.9", "Server supported algorithms:",
                          "Server supported authentications: KEYBOARD", "Keyboard-interactive authentication",
                          "\ttotal prompts: 2", "\tkeyboard-interactive attempt #0",
                          "\t\treturned from the dialog with result: True", "\tkeyboard-interactive attempt #1",
                          "\t\treturned from the dialog with result: True", "Authentication succeeded"}));
  // "Pin-2718" is the answer to the prompt with echo off, and it must never reach the log file.
  EXPECT_EQ(LogFileText().find("Pin-2718"), std::string::npos);
}

// Each round starts a new fake server, so the first connect has no stored key and the second meets
// a key unlike the stored one; under skpTrustedOnly both are asked about, and KeyQuestions reaches
// 1 and then 2.
TEST_F(ConnectTest, AChangedServerKeyIsAskedAboutUnderTrustedOnly) {
  FProfile.SetAuthentications({daPassword});
  FProfile.SetServerKeyPolicy(skpTrustedOnly);
  TrustKey = true;
  std::vector<std::string> keys;
  for (int round = 0; round < 2; ++round) {
    // A fresh fake per round is what gives round 1 a different host key, which the final check
    // keys[0] != keys[1] depends on.
    FakeSshdFixture fake({.Ident = "OpenSSH_9.9", .Auth = "password"});  // a new host key each time
    FProfile.SetServer(fake.Host());
    FProfile.SetPort(static_cast<std::uint16_t>(fake.Port()));
    FProfile.SetUserName(fake.User());
    FProfile.SetPassword(fake.Password());
    ASSERT_TRUE(Connect());
    ASSERT_EQ(FConnect->State(), dsOnline) << FConnect->Error();
    EXPECT_EQ(KeyQuestions, round + 1);
    // After round 1 the profile still holds a single key, so accepting the changed key replaces
    // the stored one instead of adding to it.
    ASSERT_EQ(FProfile.ServerKey().Count(), 1);  // the new key replaces the old one
    keys.push_back(FProfile.ServerKey().Key(0).ToOpenSsh(false));
    Disconnect();
  }
  EXPECT_NE(keys[0], keys[1]);
}

TEST_F(ConnectTest, CompatibilityModeNamesTheAlgorithmsItCannotOffer) {
  // The sshd allows only one old cipher, MAC, key exchange and RSA host key, so the connect can
  // succeed only if compatibility mode offers these.
  SshdFixture sshd({.HostKeyType = "rsa",
                    .ExtraConfig = {"Ciphers 3des-cbc", "MACs hmac-sha1", "KexAlgorithms diffie-hellman-group1-sha1",
                                    "HostKeyAlgorithms ssh-rsa"}});
  UseKeyLogin(sshd);
  FProfile.SetCompatibilityMode(true);
  ASSERT_TRUE(Connect());
  EXPECT_EQ(FConnect->State(), dsOnline) << FConnect->Error() << "\n" << sshd.Log();
  // Debian's libssh 0.10 has no hmac-md5, ssh-dss or des-cbc; what it has is offered and used.
  EXPECT_TRUE(HasLine("WARN", "Algorithms not available and not offered: hmac-md5, ssh-dss, des-cbc"));
  // The warning comes before "Enabled algorithms", and the negotiated key exchange, cipher and MAC
  // are the server's only choices.
  EXPECT_TRUE(LogInOrder({"Using compatibility mode", "Algorithms not available and not offered: hmac-md5, ssh-dss, "
                          "des-cbc", "Enabled algorithms", "KEX Algorithm:", "\tdiffie-hellman-group1-sha1",
                          "Encryption:", "\tC->S = 3des-cbc", "MAC Algorithm:", "\tC->S = hmac-sha1"}));
  Disconnect();
  // Outside compatibility mode every enabled default is one the library has: no such warning.
  sftp::TSftpClientOptions defaults;
  // Each default list is checked on its own; Offer() is printed on failure to show what would have
  // been sent.
  for (const sftp::TSshAlgorithmList* list : {&defaults.Ssh.Kex, &defaults.Ssh.Mac, &defaults.Ssh.HostKey,
                                              &defaults.Ssh.Cipher, &defaults.Ssh.Compression})
    EXPECT_TRUE(list->Unavailable().empty()) << list->Offer();
}

}  // namespace
}  // namespace ferrodisk::test
