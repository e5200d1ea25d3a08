// Test helpers: a real SSH login over a socket we connected ourselves (through a proxy, after
// knocking, with a key or an agent), done with libssh directly so the connection options are
// proven end to end against a real sshd.
#pragma once

#include <libssh/libssh.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <string>

namespace ferrodisk::test {

struct SshSessionDeleter {
  void operator()(ssh_session s) const {
    if (ssh_is_connected(s)) ssh_disconnect(s);
    ssh_free(s);
  }
};
using SshSessionPtr = std::unique_ptr<ssh_session_struct, SshSessionDeleter>;

// Key exchange over fd (owned from here on); returns the session or sets error.
// pubkeyTypes (e.g. "rsa-sha2-256") narrows the signature algorithms this client offers.
inline SshSessionPtr SshHandshake(int fd, const std::string& user, std::string& error,
                                  const std::string& pubkeyTypes = {}) {
  SshSessionPtr s(ssh_new());
  if (!pubkeyTypes.empty()) ssh_options_set(s.get(), SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, pubkeyTypes.c_str());
  ssh_options_set(s.get(), SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s.get(), SSH_OPTIONS_USER, user.c_str());
  ssh_options_set(s.get(), SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  const long timeout = 15;
  ssh_options_set(s.get(), SSH_OPTIONS_TIMEOUT, &timeout);
  socket_t sock = fd;
  ssh_options_set(s.get(), SSH_OPTIONS_FD, &sock);
  if (ssh_connect(s.get()) != SSH_OK) {
    error = std::string("connect: ") + ssh_get_error(s.get());
    return nullptr;
  }
  return s;
}

// Public-key login with key; "" on success, else the reason.
inline std::string SshLoginWithKey(int fd, const std::string& user, ssh_key key) {
  std::string error;
  auto s = SshHandshake(fd, user, error);
  if (!s) return error;
  const int rc = ssh_userauth_publickey(s.get(), nullptr, key);
  return rc == SSH_AUTH_SUCCESS ? "" : std::string("auth rc ") + std::to_string(rc) + ": " + ssh_get_error(s.get());
}

// Login with the keys of the agent reachable at agentFd (a socket libssh takes for the session).
inline std::string SshLoginWithAgentFd(int fd, const std::string& user, int agentFd,
                                       const std::string& pubkeyTypes = {}) {
  std::string error;
  auto s = SshHandshake(fd, user, error, pubkeyTypes);
  if (!s) return error;
  ssh_set_agent_socket(s.get(), agentFd);
  const int rc = ssh_userauth_agent(s.get(), nullptr);
  return rc == SSH_AUTH_SUCCESS ? "" : std::string("agent auth rc ") + std::to_string(rc) + ": " + ssh_get_error(s.get());
}

// The server's identification line read from fd ("SSH-2.0-OpenSSH_..."), or "".
inline std::string ReadSshBanner(int fd) {
  std::string line;
  char c;
  while (line.size() < 255) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0 || recv(fd, &c, 1, 0) != 1) break;
    if (c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace ferrodisk::test
