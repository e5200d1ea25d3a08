// PKCS#11 key storage: loads the module a profile names, lists the slots that hold a token,
// opens sessions, logs in with the PIN, lists the token's private keys with their public keys
// and certificates, and signs with a key for SSH public-key authentication (served to libssh by
// the in-process agent of AgentServer.h). Slot monitoring reports inserted and removed tokens.
//
// Threads: a module is initialised with OS locking, so one library object may be used by the
// monitoring thread and one other thread at a time; sessions are used by one thread at a time.
#pragma once

#include <p11-kit-1/p11-kit/pkcs11.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sftp/PublicKey.h"
#include "sftp/SftpErrors.h"

namespace ferrodisk::sftp {

// Failures of the module, the token, the session or the login. Code() is the CK_RV, or -1 when
// the module itself cannot be loaded. The message names the call and the PKCS#11 return value.
class EPkcs11Error : public ESftpClientError {
 public:
  using ESftpClientError::ESftpClientError;
};

// "CKR_PIN_INCORRECT" and the like; "CKR_0x%08lX" for values without a name.
std::string Pkcs11ResultName(CK_RV rv);

struct TTokenSlot {
  CK_SLOT_ID SlotId = 0;
  int SlotIndex = 0;  // position in the module's list of all slots
  std::string Label, Model, Serial, Manufacturer;  // trailing blanks removed
  bool LoginRequired = true;
  // "label (model, s/n: serial, manufacturer)", the token description of the dialogs.
  std::string Description() const;
};

struct TTokenKey {
  std::vector<std::uint8_t> Id;     // CKA_ID
  std::string Label;                // of the private-key object
  std::string PublicLabel;          // of the public-key object with the same id, if any
  std::string CertSubjectCN;        // of a certificate with the same id, if any
  std::string CertIssuerCN;
  CK_KEY_TYPE KeyType = 0;          // CKK_RSA, CKK_EC
  int Bits = 0;
  PublicKey Public;                 // the SSH public key (blob, MD5 fingerprint)
  CK_OBJECT_HANDLE PrivateHandle = CK_INVALID_HANDLE;
  // The identifier as upper-case hexadecimal without separators (the profile's TokenKeyID).
  std::string IdHex() const;
};

// One loaded module. Open fails with EPkcs11Error; closing finalises the module when no other
// library object of this process still uses it.
class TPkcs11Library {
 public:
  TPkcs11Library() = default;
  ~TPkcs11Library();
  TPkcs11Library(const TPkcs11Library&) = delete;
  TPkcs11Library& operator=(const TPkcs11Library&) = delete;

  void Open(const std::string& modulePath);
  void Close();
  bool IsOpen() const { return FFunctions != nullptr; }
  const std::string& ModulePath() const { return FPath; }
  // The slots that hold an initialised token, in the module's slot order (an empty reader, or a
  // blank token that cannot hold keys yet, is left out).
  std::vector<TTokenSlot> TokenSlots() const;
  // Ids of TokenSlots() (what the monitor compares).
  std::vector<CK_SLOT_ID> PresentSlotIds() const;
  CK_FUNCTION_LIST* Functions() const { return FFunctions; }
  // Throws EPkcs11Error "<call> failed: <name>" unless rv is CKR_OK.
  static void Check(CK_RV rv, const char* call);

 private:
  std::string FPath;
  void* FHandle = nullptr;
  CK_FUNCTION_LIST* FFunctions = nullptr;
};

// A session on one slot; logs out and closes on destruction.
class TPkcs11Session {
 public:
  TPkcs11Session(std::shared_ptr<TPkcs11Library> library, CK_SLOT_ID slot);
  ~TPkcs11Session();
  TPkcs11Session(const TPkcs11Session&) = delete;
  TPkcs11Session& operator=(const TPkcs11Session&) = delete;

  // Logs in as the normal user; an already logged-in session is fine.
  void Login(const std::string& pin);
  void Logout();
  bool LoggedIn() const { return FLoggedIn; }
  // Private keys with their public halves (from the key, its public-key object or its
  // certificate) and certificate names. Keys of other types (DSA, ...) are left out.
  std::vector<TTokenKey> PrivateKeys();
  // C_Sign with the mechanism over data.
  std::vector<std::uint8_t> Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism,
                                 const std::vector<std::uint8_t>& data);
  CK_SESSION_HANDLE Handle() const { return FSession; }

 private:
  std::vector<CK_OBJECT_HANDLE> Find(CK_OBJECT_CLASS cls);
  std::vector<std::uint8_t> Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);
  std::shared_ptr<TPkcs11Library> FLibrary;
  CK_SESSION_HANDLE FSession = CK_INVALID_HANDLE;
  bool FLoggedIn = false;
};

// Polls the module's token slots every intervalMs and reports inserted and removed tokens.
// Events are handed to post, which queues them for the thread the caller wants (the engine passes
// its main-thread dispatcher) and must not wait for that thread: Stop joins the polling thread.
// An event still queued when Stop returns is dropped.
class TSlotMonitor {
 public:
  using TSlotEvent = std::function<void(CK_SLOT_ID slot, bool inserted)>;
  using TPoster = std::function<void(std::function<void()> call)>;
  TSlotMonitor(std::shared_ptr<TPkcs11Library> library, TPoster post, TSlotEvent onEvent, int intervalMs = 500);
  ~TSlotMonitor();
  TSlotMonitor(const TSlotMonitor&) = delete;
  TSlotMonitor& operator=(const TSlotMonitor&) = delete;
  void Stop();

 private:
  void Run();
  std::shared_ptr<TPkcs11Library> FLibrary;
  TPoster FPost;
  std::shared_ptr<const TSlotEvent> FOnEvent;
  std::shared_ptr<std::atomic<bool>> FActive;  // cleared by Stop; checked by each queued event
  int FIntervalMs;
  std::set<CK_SLOT_ID> FKnown;
  std::mutex FLock;  // guards FStop, with FWake
  std::condition_variable FWake;
  bool FStop = false;
  std::thread FThread;
};

// SSH signature of data with a token key, as an agent returns it: RSA with rsa-sha2-512,
// rsa-sha2-256 (or ssh-rsa when neither flag is set) through CKM_RSA_PKCS over a DigestInfo;
// ECDSA through CKM_ECDSA over the curve's hash. flags are the agent's SSH_AGENT_RSA_* bits.
std::vector<std::uint8_t> SignWithTokenKey(TPkcs11Session& session, const TTokenKey& key,
                                           const std::vector<std::uint8_t>& data, std::uint32_t flags);

}  // namespace ferrodisk::sftp
