// What the client tests over a real sshd share: the fixture's key, connect options and test data.
#pragma once

#include <libssh/libssh.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "SshdFixture.h"
#include "TempDir.h"
#include "sftp/SftpClient.h"
#include "sftp/SftpErrors.h"

namespace ferrodisk::test {

inline std::shared_ptr<ssh_key_struct> LoadKey(const std::string& file) {
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_file(file.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
    throw std::runtime_error("cannot load test key " + file);
  }
  return std::shared_ptr<ssh_key_struct>(key, ssh_key_free);
}

// Key login to the fixture, with time-outs long enough for a loaded machine.
inline sftp::TSftpClientOptions KeyOptions(const SshdFixture& sshd) {
  sftp::TSftpClientOptions o;
  o.Ssh.Address = sshd.Host();
  o.Ssh.Port = sshd.Port();
  o.Ssh.UserName = sshd.User();
  o.Ssh.SocketTimeoutMs = 15000;
  o.Ssh.AuthTypes = sftp::kAuthPublicKey;
  o.Ssh.UserKeys = {LoadKey(sshd.UserKey())};
  o.Sftp.TimeoutMs = 20000;
  return o;
}

inline sftp::TSshEvents TrustAll() {
  sftp::TSshEvents e;
  e.OnValidateServerKey = [](const sftp::THostKeyInfo&) { return true; };
  return e;
}

inline std::vector<std::uint8_t> RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(gen());
  return v;
}

inline std::vector<std::uint8_t> FileBytes(const std::string& path) {
  std::string s = ReadFileText(path);
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

// Runs a transfer while the server's session processes are stopped, then resumes them. How it
// ended: 0 no error, 1 the request time-out, 2 another connection error, 3 another client error,
// -1 still running after a minute.
inline int OutcomeWithServerFrozen(SshdFixture& sshd, const std::function<void()>& transfer) {
  sshd.SignalSessions(SIGSTOP);
  auto run = std::async(std::launch::async, [&]() -> int {
    try {
      transfer();
    } catch (const sftp::EConnectionError& e) {
      return e.Code() == sftp::kSftpRequestTimedOut ? 1 : 2;
    } catch (const sftp::ESftpClientError&) {
      return 3;
    }
    return 0;
  });
  const bool ready = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;  // hang guard
  sshd.SignalSessions(SIGCONT);
  return ready ? run.get() : -1;
}

}  // namespace ferrodisk::test
