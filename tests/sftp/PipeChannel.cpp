/*
 * Runs a server program as a child process and trades bytes with it over one end of a Unix socket
 * pair that is the child's stdin and stdout. The constructor spawns the child and keeps the
 * parent's end in FFd. Write and Read move bytes; when the stream fails or ends they clear FOpen,
 * so later calls throw a closed-connection status error. Close, which the destructor also runs,
 * closes the descriptor so the child sees EOF, then reaps the child and kills it if it has not
 * ended after about a second.
 */
#include "PipeChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "sftp/SftpErrors.h"

extern char** environ;

namespace ferrodisk::sftp {

namespace {

// Builds text such as "socketpair: " followed by the system's message for err. err is passed in
// because posix_spawn returns its error code instead of setting errno.
std::string ErrnoText(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

}  // namespace

TPipeChannel::TPipeChannel(const std::vector<std::string>& argv, const std::string& stderrFile) {
  if (argv.empty()) throw EConnectionError(10000, "No server program given");
  // A socket pair rather than pipes: send() with MSG_NOSIGNAL turns a dead child into EPIPE
  // instead of a SIGPIPE that would end the whole process.
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw EConnectionError(10000, ErrnoText("socketpair", errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 copies do not carry the close-on-exec flag, so fds 0 and 1 survive the exec while sv[0]
  // and sv[1] are closed in the child.
  posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
  // The child opens stderr itself, in append mode, creating the file with mode 0600 if it is
  // missing.
  posix_spawn_file_actions_addopen(&fa, 2, stderrFile.empty() ? "/dev/null" : stderrFile.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // posix_spawn does no PATH search, so argv[0] must name the program by its path.
  int rc = posix_spawn(&FPid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's end whether or not the spawn worked; if it kept it, the child's
  // exit would never show as end of stream on sv[0].
  close(sv[1]);
  if (rc != 0) {
    close(sv[0]);
    FPid = -1;
    throw EConnectionError(10000, ErrnoText(("cannot start " + argv[0]).c_str(), rc));
  }
  FFd = sv[0];
  FOpen = true;
}

TPipeChannel::~TPipeChannel() { Close(); }

void TPipeChannel::Close() {
  FOpen = false;
  if (FFd >= 0) close(FFd);
  FFd = -1;
  if (FPid > 0) {
    // sftp-server ends on EOF of its stdin; give it a moment before forcing it.
    for (int i = 0; i < 100; ++i) {
      int st;
      // Polls without blocking 100 times, 10 ms apart, for about one second in all. ECHILD means
      // the child is already reaped, so there is nothing left to wait for.
      pid_t r = waitpid(FPid, &st, WNOHANG);
      if (r == FPid || (r < 0 && errno == ECHILD)) {
        FPid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still running after the grace period, the child is forced to end and waited for; the wait is
    // retried only when a signal interrupts it.
    kill(FPid, SIGKILL);
    int st;
    while (waitpid(FPid, &st, 0) < 0 && errno == EINTR) {
    }
    FPid = -1;
  }
}

void TPipeChannel::Write(const std::uint8_t* data, std::size_t len) {
  if (!FOpen) throw ESftpStatusError(kSftpClosedByLowerLayer, "Connection closed");
  while (len > 0) {
    // send may accept fewer bytes than asked. The loop moves past each accepted part: if 100 of
    // 300 bytes go out, the next call sends the other 200.
    ssize_t n = ::send(FFd, data, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      // Any failure leaves the channel unusable, so later calls throw the plain closed error
      // without touching the descriptor.
      FOpen = false;
      if (e == EPIPE || e == ECONNRESET) throw ESftpStatusError(kSftpClosedByLowerLayer, "Connection closed by the server program");
      throw ESocketError(e, ErrnoText("write to the server program", e));
    }
    data += n;
    len -= std::size_t(n);
  }
}

std::size_t TPipeChannel::Read(std::uint8_t* data, std::size_t len, int timeoutMs) {
  if (!FOpen) throw ESftpStatusError(kSftpClosedByLowerLayer, "Connection closed");
  pollfd p{FFd, POLLIN, 0};
  int rc;
  do {
    // A negative timeoutMs makes poll wait without limit. A return of 0 from Read always means the
    // wait timed out, because end of stream throws below.
    rc = poll(&p, 1, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) throw ESocketError(errno, ErrnoText("poll", errno));
  if (rc == 0) return 0;
  ssize_t n;
  do {
    // Returns whatever is available up to len, which may be less than a whole SFTP packet.
    n = ::recv(FFd, data, len, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int e = errno;
    FOpen = false;
    if (e == ECONNRESET) throw ESftpStatusError(kSftpClosedByLowerLayer, "Connection closed by the server program");
    throw ESocketError(e, ErrnoText("read from the server program", e));
  }
  // Zero bytes from recv is end of stream: the child closed its stdout or exited.
  if (n == 0) {
    FOpen = false;
    throw ESftpStatusError(kSftpClosedByLowerLayer, "Connection closed by the server program");
  }
  return std::size_t(n);
}

}  // namespace ferrodisk::sftp
