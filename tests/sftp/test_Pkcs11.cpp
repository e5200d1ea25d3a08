// PKCS#11 key storage on a real SoftHSM2 token: module loading, token info, PIN login, the
// keys with their public halves and certificates, and slot monitoring.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <condition_variable>
#include <mutex>

#include "PeerFixtures.h"
#include "sftp/Pkcs11.h"

namespace ferrodisk::test {
namespace {

using sftp::EPkcs11Error;
using sftp::TPkcs11Library;
using sftp::TPkcs11Session;

std::shared_ptr<TPkcs11Library> OpenModule() {
  auto lib = std::make_shared<TPkcs11Library>();
  lib->Open(SoftHsmPeer::ModulePath());
  return lib;
}

TEST(Pkcs11Test, ModuleThatCannotBeLoaded) {
  TPkcs11Library lib;
  struct Case {
    std::string Path;
    std::string Text;
  };
  for (const Case& c : {Case{"/nonexistent/libnothing.so", "libnothing.so"},
                        Case{"/usr/lib/x86_64-linux-gnu/libz.so.1", "not a PKCS#11 library"}}) {
    try {
      lib.Open(c.Path);
      ADD_FAILURE() << c.Path;
    } catch (const EPkcs11Error& e) {
      EXPECT_EQ(e.Code(), -1);
      EXPECT_NE(std::string(e.what()).find(c.Text), std::string::npos) << e.what();
    }
    EXPECT_FALSE(lib.IsOpen());
  }
}

TEST(Pkcs11Test, TokenInfoLoginAndKeys) {
  SoftHsmPeer hsm;
  // A certificate chain for the RSA key's id: "Alice" issued by "Test CA".
  const auto d = hsm.Dir().Str();
  RunOrThrow({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out",
              d + "/ca.crt", "-subj", "/CN=Test CA", "-days", "2"});
  RunOrThrow({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/alice.key", "-out", d + "/alice.csr",
              "-subj", "/O=Example/CN=Alice"});
  RunOrThrow({"openssl", "x509", "-req", "-in", d + "/alice.csr", "-CA", d + "/ca.crt", "-CAkey", d + "/ca.key",
              "-CAcreateserial", "-out", d + "/alice.der", "-outform", "DER", "-days", "2"});
  RunOrThrow({"pkcs11-tool", "--module", SoftHsmPeer::ModulePath(), "--token-label", SoftHsmPeer::kLabel, "--login",
              "--pin", SoftHsmPeer::kPin, "--write-object", d + "/alice.der", "--type", "cert", "--id", "01",
              "--label", "alicecert"});

  auto lib = OpenModule();
  const auto slots = lib->TokenSlots();
  ASSERT_EQ(slots.size(), 1u);
  const auto& slot = slots[0];
  EXPECT_EQ(slot.Label, SoftHsmPeer::kLabel);
  EXPECT_EQ(slot.Model, "SoftHSM v2");
  EXPECT_EQ(slot.Manufacturer, "SoftHSM project");
  EXPECT_FALSE(slot.Serial.empty());
  EXPECT_EQ(slot.Description(), "testtoken (SoftHSM v2, s/n: " + slot.Serial + ", SoftHSM project)");
  EXPECT_EQ(lib->PresentSlotIds(), std::vector<CK_SLOT_ID>{slot.SlotId});

  {
    TPkcs11Session session(lib, slot.SlotId);
    try {
      session.Login("9999");
      ADD_FAILURE() << "wrong PIN accepted";
    } catch (const EPkcs11Error& e) {
      EXPECT_EQ(e.Code(), static_cast<int>(CKR_PIN_INCORRECT));
      EXPECT_NE(std::string(e.what()).find("CKR_PIN_INCORRECT"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("9999"), std::string::npos);
    }
    EXPECT_FALSE(session.LoggedIn());
  }

  TPkcs11Session session(lib, slot.SlotId);
  session.Login(SoftHsmPeer::kPin);
  const auto keys = session.PrivateKeys();
  ASSERT_EQ(keys.size(), 2u);
  struct Expect {
    const char* IdHex;
    const char* Label;
    CK_KEY_TYPE Type;
    int Bits;
    const char* CertSubject;
    const char* CertIssuer;
  };
  for (const Expect& x : {Expect{"01", "rsakey", CKK_RSA, 2048, "Alice", "Test CA"},
                          Expect{"02", "eckey", CKK_EC, 256, "", ""}}) {
    SCOPED_TRACE(x.Label);
    const auto it = std::find_if(keys.begin(), keys.end(), [&](const sftp::TTokenKey& k) { return k.IdHex() == x.IdHex; });
    ASSERT_NE(it, keys.end());
    EXPECT_EQ(it->Label, x.Label);
    EXPECT_EQ(it->PublicLabel, x.Label);
    EXPECT_EQ(it->KeyType, x.Type);
    EXPECT_EQ(it->Bits, x.Bits);
    EXPECT_EQ(it->CertSubjectCN, x.CertSubject);
    EXPECT_EQ(it->CertIssuerCN, x.CertIssuer);
    // The public key and its MD5 fingerprint match what OpenSSH reads from the token.
    const auto fromOpenSsh = sftp::PublicKey::Parse(hsm.PublicKey(x.Label));
    EXPECT_EQ(it->Public.Blob(), fromOpenSsh.Blob());
    EXPECT_EQ(it->Public.Md5(), fromOpenSsh.Md5());
  }
}

// Events pass through the poster into a queue this thread runs, as a main loop would.
class TEventQueue {
 public:
  void Post(std::function<void()> call) {
    std::lock_guard<std::mutex> g(FLock);
    FCalls.push_back(std::move(call));
    ++FTotal;
    FPosted.notify_all();
  }
  // Waits until n calls were posted in all, without running them.
  bool WaitPosted(int n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(FLock);
    return FPosted.wait_for(g, timeout, [&] { return FTotal >= n; });
  }
  // Waits up to timeout for a queued call, then runs all queued ones; returns how many ran.
  int Run(std::chrono::milliseconds timeout) {
    std::vector<std::function<void()>> calls;
    {
      std::unique_lock<std::mutex> g(FLock);
      FPosted.wait_for(g, timeout, [&] { return !FCalls.empty(); });
      calls.swap(FCalls);
    }
    for (auto& c : calls) c();
    return static_cast<int>(calls.size());
  }

 private:
  std::mutex FLock;
  std::condition_variable FPosted;
  std::vector<std::function<void()>> FCalls;
  int FTotal = 0;
};

// A token initialised through the monitored module is an insertion; deleting its files with
// softhsm2-util is a removal.
TEST(Pkcs11Test, SlotMonitorReportsInsertedAndRemovedTokens) {
  SoftHsmPeer hsm;
  auto lib = OpenModule();
  ASSERT_EQ(lib->TokenSlots().size(), 1u);

  TEventQueue queue;
  std::vector<std::pair<CK_SLOT_ID, bool>> events;
  auto monitor = std::make_unique<sftp::TSlotMonitor>(
      lib, [&](std::function<void()> call) { queue.Post(std::move(call)); },
      [&](CK_SLOT_ID slot, bool inserted) { events.emplace_back(slot, inserted); });
  EXPECT_EQ(queue.Run(std::chrono::milliseconds(1200)), 0) << "event without a change";

  const CK_SLOT_ID freeSlot = SoftHsmPeer::InitTokenInFreeSlot(lib->Functions(), "second");
  ASSERT_EQ(queue.Run(std::chrono::seconds(10)), 1) << "no insert event";
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], std::make_pair(freeSlot, true));
  const auto slots = lib->TokenSlots();
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0].Label == "second" ? slots[0].SlotId : slots[1].SlotId, freeSlot);

  RunOrThrow({"softhsm2-util", "--delete-token", "--token", "second"});
  ASSERT_EQ(queue.Run(std::chrono::seconds(10)), 1) << "no remove event";
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], std::make_pair(freeSlot, false));
  EXPECT_EQ(lib->TokenSlots().size(), 1u);

  // An event still queued when the monitor stops is not delivered.
  RunOrThrow({"softhsm2-util", "--delete-token", "--token", SoftHsmPeer::kLabel});
  ASSERT_TRUE(queue.WaitPosted(3, std::chrono::seconds(10))) << "no remove event";
  monitor.reset();
  EXPECT_EQ(queue.Run(std::chrono::milliseconds(0)), 1);
  EXPECT_EQ(events.size(), 2u);
}

}  // namespace
}  // namespace ferrodisk::test
