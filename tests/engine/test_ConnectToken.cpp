// Token authentication against sshd with a SoftHSM2 token: the PIN prompt when the stored PIN
// fails, the key found by id and fingerprint, and the settings errors; token insert and remove
// events on the main thread.
#include <thread>

#include "ConnectFixture.h"
#include "PeerFixtures.h"
#include "SshdFixture.h"
#include "base/uUtils.h"
#include "engine/uMainThread.h"
#include "sftp/Pkcs11.h"

namespace ferrodisk::test {
namespace {

// The token is first read directly through PKCS#11 to learn its slot and the "eckey" key; the
// profile is then filled from these with a wrong stored PIN.
TEST_F(ConnectTest, TokenKeyLogsInAfterThePinPrompt) {
  SoftHsmPeer hsm;
  sftp::TTokenSlot slot;
  sftp::TTokenKey key;
  {
    // The library, session and login exist only inside this block; only slot and key leave it.
    auto library = std::make_shared<sftp::TPkcs11Library>();
    library->Open(SoftHsmPeer::ModulePath());
    const auto slots = library->TokenSlots();
    // The single slot is the one the profile must name by model and serial.
    ASSERT_EQ(slots.size(), 1u);
    slot = slots[0];
    sftp::TPkcs11Session session(library, slot.SlotId);
    session.Login(SoftHsmPeer::kPin);
    // If no key is labelled "eckey", key keeps its default and Public stays empty, which the
    // assertion after the block catches.
    for (const auto& k : session.PrivateKeys())
      if (k.Label == "eckey") key = k;
    session.Logout();
  }
  ASSERT_FALSE(key.Public.IsEmpty());
  SshdFixture sshd;
  // sshd authorizes only the token's eckey public key.
  WriteFileText(sshd.Dir() / "authorized_keys", hsm.PublicKey("eckey"), 0600);
  FProfile.SetServer(sshd.Host());
  FProfile.SetPort(static_cast<std::uint16_t>(sshd.Port()));
  FProfile.SetUserName(sshd.User());
  FProfile.SetServerKeyPolicy(skpAcceptAny);
  FProfile.SetAuthentications({daToken});
  FProfile.SetTokenLibrary(SoftHsmPeer::ModulePath());
  FProfile.SetTokenModel(slot.Model);
  FProfile.SetTokenSerial(slot.Serial);
  FProfile.SetTokenKeyID(key.IdHex());
  // The MD5 fingerprint text is what the PIN prompt shows as KeyID and what the log prints.
  const std::string fingerprint = KeyFingerprintText(key.Public.Md5());
  FProfile.SetTokenKeyFingerpring(fingerprint);
  FProfile.SetTokenKeyLabel("eckey");
  FProfile.SetTokenPIN("0000");  // wrong: the prompt follows

  int prompts = 0;
  std::string shownKeyId;
  FConnect->OnTokenPINRequest = [&](TDriveHandler*, const std::string&, const std::string&, const std::string& Library,
                                    const std::string& Model, const std::string&, const std::string& KeyID,
                                    const std::string& KeyLabel, std::string&, std::string& PIN, bool& Save,
                                    bool& Done) {
    ++prompts;
    EXPECT_EQ(Library, SoftHsmPeer::ModulePath());
    EXPECT_EQ(Model, slot.Model);
    EXPECT_EQ(KeyLabel, "eckey");
    // KeyID given to the handler is the fingerprint, not the hex id set through SetTokenKeyID.
    shownKeyId = KeyID;
    PIN = SoftHsmPeer::kPin;
    Save = true;
    Done = true;
  };
  ASSERT_TRUE(Connect());
  ASSERT_EQ(FConnect->State(), dsOnline) << FConnect->Error() << "\n" << sshd.Log();
  EXPECT_EQ(prompts, 1);
  EXPECT_EQ(shownKeyId, fingerprint);
  EXPECT_EQ(FProfile.TokenPIN(), SoftHsmPeer::kPin);
  // The token key is logged as a KEY AGENT attempt before authentication succeeds.
  EXPECT_TRUE(LogInOrder({"\tauthentication: key based", "Loading key from security token or smart card",
                          "\tkey fingerprint: " + fingerprint, "Authentication attempt: KEY AGENT",
                          "Authentication succeeded", "Client connected and authenticated"}));
  // The PIN must not appear in the log as a tab-prefixed value ending in a carriage return.
  EXPECT_EQ(LogFileText().find(std::string("\t") + SoftHsmPeer::kPin + "\r"), std::string::npos);
  Disconnect();

  // With the PIN stored, nothing is asked.
  ASSERT_TRUE(Connect());
  EXPECT_EQ(FConnect->State(), dsOnline) << FConnect->Error();
  // Still one prompt: the PIN saved by the first prompt now works.
  EXPECT_EQ(prompts, 1);
  Disconnect();

  // A key the token does not hold: the silent try asks again, the connect names the key.
  FProfile.SetTokenKeyID("7F");
  // Connect still returns true; the failure shows in State() and Error(), after the handler was
  // called a second time.
  ASSERT_TRUE(Connect());
  EXPECT_EQ(FConnect->State(), dsError);
  EXPECT_EQ(FConnect->Error(), "The SSH key \"eckey\" could not be found on the token");
  EXPECT_EQ(prompts, 2);

  // Settings that cannot work fail in Start with their own texts.
  struct Case {
    std::function<void()> Change;
    std::string Error;
  };
  // Changes accumulate because no case is undone: the second case also has an empty fingerprint
  // yet expects the token error, and the last has a missing token too; so Start must test the
  // library name before the library file, that before the token, and the token before the key.
  const std::vector<Case> cases = {
      {[&] { FProfile.SetTokenKeyFingerpring(""); }, "No SSH key specified"},
      {[&] { FProfile.SetTokenModel(""), FProfile.SetTokenSerial(""); }, "No security token or smart card specified"},
      {[&] { FProfile.SetTokenLibrary(FDir->Str() + "/none.so"); },
       "PKCS#11 library file not found:\r\n" + FDir->Str() + "/none.so"},
      {[&] { FProfile.SetTokenLibrary(""); }, "PKCS#11 library file name not specified"}};
  for (const Case& c : cases) {
    c.Change();
    try {
      // Start must throw EDriveHandlerError for every case; returning counts as a failure.
      FConnect->Start();
      ADD_FAILURE() << "no error: " << c.Error;
    } catch (const EDriveHandlerError& E) {
      EXPECT_EQ(std::string(E.what()), c.Error);
    }
  }
  // No settings error reaches the PIN prompt.
  EXPECT_EQ(prompts, 2);
}

using TokenSlotTest = EngineTest;

TEST_F(TokenSlotTest, InsertAndRemoveEventsRunOnTheMainThread) {
  SoftHsmPeer hsm;
  // Calling Loop() here makes this thread the dispatcher, so calls given to PostToMainThread run
  // on it while RunUntil pumps.
  Loop();  // this thread runs the dispatcher
  auto library = std::make_shared<sftp::TPkcs11Library>();
  library->Open(SoftHsmPeer::ModulePath());
  const std::thread::id mainThread = std::this_thread::get_id();
  std::vector<std::pair<CK_SLOT_ID, bool>> events;
  bool allOnMain = true;
  std::atomic<bool> postedFromMain{false};
  // The monitor reports each event through the post function, so the event callback runs wherever
  // the posted call runs.
  sftp::TSlotMonitor monitor(
      library,
      [&](std::function<void()> call) {
        // Any post made from the main thread would mean the polling runs there; the test expects
        // none.
        if (std::this_thread::get_id() == mainThread) postedFromMain = true;
        PostToMainThread(std::move(call));
      },
      [&](CK_SLOT_ID slot, bool inserted) {
        allOnMain = allOnMain && std::this_thread::get_id() == mainThread;
        events.emplace_back(slot, inserted);
      });
  // A token created in a free slot should be reported as inserted for that slot.
  const CK_SLOT_ID slot = SoftHsmPeer::InitTokenInFreeSlot(library->Functions(), "inserted");
  ASSERT_TRUE(RunUntil([&] { return !events.empty(); }, 10)) << "no insert event";
  // Deleting the token by its label should produce the removal event for the same slot.
  RunOrThrow({"softhsm2-util", "--delete-token", "--token", "inserted"});
  ASSERT_TRUE(RunUntil([&] { return events.size() >= 2; }, 10)) << "no remove event";
  monitor.Stop();
  const std::vector<std::pair<CK_SLOT_ID, bool>> expected = {{slot, true}, {slot, false}};
  // Exactly one insert followed by one remove is expected, with no repeated events.
  EXPECT_EQ(events, expected);
  EXPECT_TRUE(allOnMain);
  EXPECT_FALSE(postedFromMain);  // the polling itself stays off the main thread
}

}  // namespace
}  // namespace ferrodisk::test
