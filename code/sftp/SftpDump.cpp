/*
 * Collects timestamped trace records in one process-wide state guarded by a single mutex and
 * appends them to a user-only file in batches of FlushEvery. Configure drains and closes any
 * earlier file before opening the new one, and Close drains and closes it; both then call
 * RefreshLibraryLogLevel after releasing the lock. Record drops text while no file is open.
 * Library lines pass through FilterSecrets, which withholds lines naming secrets and redacts long
 * key-like runs, while Packet logs only type, id, length, status and round trip.
 */
#include "sftp/SftpDump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <sys/syscall.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/uUtils.h"
#include "sftp/SshTransport.h"

namespace ferrodisk::sftp {

namespace {

struct DumpState {
  std::mutex Lock;  // guards everything below; nothing else is taken while held
  FILE* File = nullptr;
  std::string Path;
  // Number of records held in memory before a write; Configure keeps it at least 1.
  int FlushEvery = 100;
  std::vector<std::string> Pending;
};

// Function-local static: built on first use and shared by every thread.
DumpState& State() {
  static DumpState s;
  return s;
}

// Caller must hold Lock.
void WritePending(DumpState& s) {
  if (!s.File) return;
  for (const auto& r : s.Pending) std::fputs(r.c_str(), s.File);
  s.Pending.clear();
  std::fflush(s.File);
}

// Milliseconds come from microseconds (123456 us gives 123); the thread is the kernel thread id in
// hex.
std::string Stamp() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  tm local{};
  ::localtime_r(&tv.tv_sec, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d\t%lx\t", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(tv.tv_usec / 1000), static_cast<long>(::syscall(SYS_gettid)));
  return buf;
}

// Characters of hex and base64 runs, plus ':'.
bool IsKeyChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=' || c == ':';
}

bool ContainsNoCase(const std::string& s, const char* word) {
  return LowerAscii(s).find(word) != std::string::npos;
}

}  // namespace

void SftpDump::Configure(const std::string& path, int flushEvery) {
  {
    auto& s = State();
    std::lock_guard<std::mutex> g(s.Lock);
    if (s.File) {
      WritePending(s);
      std::fclose(s.File);
      s.File = nullptr;
    }
    // The dump holds names, paths and file data: the user's alone, also an older file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    // On success the FILE owns fd; on failure fd is closed here.
    FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "a");
    if (!f) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("Cannot open the dump file " + path);
    }
    ::fchmod(fd, 0600);
    s.File = f;
    s.Path = path;
    s.FlushEvery = flushEvery > 0 ? flushEvery : 1;
  }
  // Called after the lock is released, keeping the rule that nothing else is taken under Lock.
  RefreshLibraryLogLevel();
}

bool SftpDump::Enabled() {
  auto& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  return s.File != nullptr;
}

std::string SftpDump::FileName() {
  auto& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  return s.Path;
}

void SftpDump::Flush() {
  auto& s = State();
  std::lock_guard<std::mutex> g(s.Lock);
  WritePending(s);
}

void SftpDump::Close() {
  {
    auto& s = State();
    std::lock_guard<std::mutex> g(s.Lock);
    WritePending(s);
    if (s.File) std::fclose(s.File);
    s.File = nullptr;
  }
  RefreshLibraryLogLevel();
}

void SftpDump::Record(const std::string& text) {
  auto& s = State();
  // The stamp is built before locking, so the lock covers only the push and the write.
  std::string rec = Stamp() + text + "\n";
  std::lock_guard<std::mutex> g(s.Lock);
  if (!s.File) return;
  s.Pending.push_back(std::move(rec));
  // With FlushEvery 100, 99 records wait in memory and the 100th writes them all.
  if (static_cast<int>(s.Pending.size()) >= s.FlushEvery) WritePending(s);
}

std::string SftpDump::FilterSecrets(const std::string& text) {
  // Lines about secrets are dropped whole; a word is not enough to know where a secret ends.
  for (const char* word : {"password", "passphrase", "passwd", " pin", "secret", "private key", "privkey", "answer"}) {
    if (ContainsNoCase(text, word)) {
      // Method lists and the key loader's yes/no notice name secrets without holding one.
      if (ContainsNoCase(text, "trying to decode privkey") || ContainsNoCase(text, "can continue:")) break;
      return "[line withheld: may hold a secret]";
    }
  }
  // Long runs of hex or base64 may be key material (session keys, key files): redact them.
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && IsKeyChar(text[j])) ++j;
    // A run of 64 or more key characters becomes its count, e.g. an 88-character run gives "[88
    // chars redacted]"; the delimiter after it is kept.
    if (j - i >= 64) {
      out += "[" + std::to_string(j - i) + " chars redacted]";
    } else {
      out.append(text, i, j - i);
    }
    if (j < text.size()) out += text[j];
    i = j + 1;
  }
  return out;
}

void SftpDump::LibraryRecord(int priority, const std::string& line) {
  std::string text = line;
  // libssh prefixes "function: "; the dump carries no module or function names.
  auto colon = text.find(": ");
  // The prefix is cut only when no space comes before the colon: "ssh_connect: socket" becomes
  // "socket", but "Trying to connect: x" stays whole.
  if (colon != std::string::npos && colon < 64 && text.find(' ') > colon) text = text.substr(colon + 2);
  Record("SSH" + std::to_string(priority) + "\t" + FilterSecrets(text));
}

void SftpDump::Packet(const TSftpTrace& t) {
  // Checked first so no text is built while the dump is off; Record checks again under the lock.
  if (!Enabled()) return;
  std::string text = std::string("SFTP\t") + (t.Outgoing ? "> " : "< ") + PacketTypeName(t.Type) +
                     " id=" + std::to_string(t.Id) + " len=" + std::to_string(t.Length);
  // Type 101 is STATUS, the only type whose trace carries a status.
  if (t.Type == 101) text += " status=" + std::to_string(t.Status);
  if (!t.Outgoing && t.RoundTripUs) text += " rtt=" + std::to_string(t.RoundTripUs) + "us";
  Record(text);
}

}  // namespace ferrodisk::sftp
