// An in-process SSH agent (the standard agent protocol: identities and sign requests) serving
// keys that libssh cannot load itself, such as keys on a PKCS#11 token. libssh gets one end of a
// socket pair (ssh_set_agent_socket), so no socket file exists that another process could reach.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sftp/Pkcs11.h"

namespace ferrodisk::sftp {

// A key the agent offers. Sign returns the SSH signature blob (string algorithm, string
// signature) or throws; flags are the request's SSH_AGENT_RSA_SHA2_* bits.
class IAgentKey {
 public:
  virtual ~IAgentKey() = default;
  virtual std::vector<std::uint8_t> PublicBlob() const = 0;
  virtual std::string Comment() const = 0;
  virtual std::vector<std::uint8_t> Sign(const std::vector<std::uint8_t>& data, std::uint32_t flags) = 0;
};

// A token key, signing through a logged-in session that it keeps alive.
class TTokenAgentKey : public IAgentKey {
 public:
  TTokenAgentKey(std::shared_ptr<TPkcs11Session> session, TTokenKey key)
      : FSession(std::move(session)), FKey(std::move(key)) {}
  std::vector<std::uint8_t> PublicBlob() const override { return FKey.Public.Blob(); }
  std::string Comment() const override { return FKey.Label; }
  std::vector<std::uint8_t> Sign(const std::vector<std::uint8_t>& data, std::uint32_t flags) override {
    return SignWithTokenKey(*FSession, FKey, data, flags);
  }

 private:
  std::shared_ptr<TPkcs11Session> FSession;
  TTokenKey FKey;
};

class TAgentServer {
 public:
  TAgentServer() = default;
  ~TAgentServer();
  TAgentServer(const TAgentServer&) = delete;
  TAgentServer& operator=(const TAgentServer&) = delete;

  void AddKey(std::shared_ptr<IAgentKey> key);
  void ClearKeys();
  int KeyCount() const;
  // A connected socket for one client; the caller (libssh) owns and closes it. A thread of the
  // server answers on the other end until the client closes its end or Stop.
  [[nodiscard]] int NewClientSocket();
  // Serves a socket connected by someone else (taken over, closed by the server).
  void ServeClient(int fd);
  // Client connections still being served.
  int ClientCount() const;
  // Ends every connection and waits for the threads.
  void Stop();

  // One request (type byte and body) to its answer; public for the protocol tests.
  std::vector<std::uint8_t> Answer(const std::vector<std::uint8_t>& request);

 private:
  void Serve(int fd);

  mutable std::mutex FKeysLock;  // guards FKeys; signing is serialised by FSignLock
  std::vector<std::shared_ptr<IAgentKey>> FKeys;
  std::mutex FSignLock;          // one token operation at a time
  mutable std::mutex FLock;      // guards the fields below; never held while serving
  std::vector<std::thread> FThreads;
  std::vector<int> FOpenFds;
  bool FStopped = false;
};

// Token authentication for one connect: the module, the token found by model and serial, a
// logged-in session, the chosen key, and an agent serving that key. Each step throws its own
// EPkcs11Error (or returns false when nothing matches) so the caller can word each failure.
class TTokenAgent {
 public:
  TTokenAgent() = default;
  ~TTokenAgent() { Close(); }
  TTokenAgent(const TTokenAgent&) = delete;
  TTokenAgent& operator=(const TTokenAgent&) = delete;

  void OpenLibrary(const std::string& modulePath);
  // The first slot, in slot order, whose token has this model and serial; opens a session on it.
  [[nodiscard]] bool OpenToken(const std::string& model, const std::string& serial);
  void Login(const std::string& pin);
  // The first private key with this identifier (upper-case hex) and MD5 digest of its public key.
  [[nodiscard]] bool SelectKey(const std::string& idHex, const std::array<std::uint8_t, 16>& md5);
  const TTokenKey& Key() const { return FKey; }
  // A socket pair end serving the selected key (for ssh_set_agent_socket); the caller owns it.
  [[nodiscard]] int ServeOnSocket();
  // Client connections of the agent still being served.
  int ClientCount() const { return FAgent ? FAgent->ClientCount() : 0; }
  // Stops the agent, logs out and unloads the module.
  void Close();

 private:
  void StartAgent();
  std::shared_ptr<TPkcs11Library> FLibrary;
  std::shared_ptr<TPkcs11Session> FSession;
  TTokenKey FKey;
  bool FKeySelected = false;
  std::unique_ptr<TAgentServer> FAgent;
};

}  // namespace ferrodisk::sftp
