// Sequential read and write throughput of the SFTP library, with the client's CPU time.
//   bench_sftp pipe read|write MIB [SERVER]            local sftp-server over a socket pair
//   bench_sftp ssh HOST PORT USER KEY read|write MIB REMOTE_FILE [SESSIONS]
//     (SESSIONS > 1 spreads the transfer over that many SFTP channels of one connection)
// Prints one line: mode, bytes, seconds, MB/s, CPU seconds per GiB.
#include <libssh/libssh.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "PipeChannel.h"
#include "SftpClient.h"
#include "SftpSession.h"

using namespace ferrodisk::sftp;

namespace {

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

constexpr std::size_t kChunk = 4 * 1024 * 1024;  // what one call asks for, like a large FUSE read

void Run(TSftpSession& s, const std::string& path, bool write, std::uint64_t total, const char* label) {
  std::vector<std::uint8_t> buf(kChunk, 0x5A);
  auto modes = write ? (TSftpOpenMode::Write | TSftpOpenMode::Create) | OpenMode(TSftpOpenMode::Truncate)
                     : OpenMode(TSftpOpenMode::Read);
  TBytes h = s.OpenFile(path, modes);
  double cpu0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::uint64_t done = 0;
  while (done < total) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, total - done));
    if (write) {
      s.Write(h, done, buf.data(), n);
    } else {
      std::size_t got = s.Read(h, done, buf.data(), n);
      if (got == 0) break;
      n = got;
    }
    done += n;
  }
  s.Close(h);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = CpuSeconds() - cpu0;
  std::printf("%s %s bytes=%llu seconds=%.3f MB/s=%.1f cpu_s_per_GiB=%.2f block=%u/%u depth=%u/%u\n", label,
              write ? "write" : "read", static_cast<unsigned long long>(done), secs, done / secs / 1e6,
              cpu / (done / 1073741824.0), s.DownloadBlockSize(), s.UploadBlockSize(), s.PipelineLength(), s.WritePipelineLength());
}

// Reads through several SFTP sessions of one connection: each channel's receive window caps
// what one session can have in flight, so chunks go round-robin with one read-ahead per session.
void RunSpread(std::vector<TSftpSession*> ss, const std::string& path, std::uint64_t total) {
  std::vector<TBytes> handles;
  for (auto* s : ss) handles.push_back(s->OpenFile(path, OpenMode(TSftpOpenMode::Read)));
  std::vector<std::uint8_t> buf(kChunk);
  double cpu0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::vector<TSftpSession::TAsyncRead> jobs(ss.size());
  std::uint64_t issued = 0, done = 0;
  std::size_t next = 0;
  auto issue = [&](std::size_t i) {
    if (issued >= total) return;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, total - issued));
    jobs[i] = ss[i]->StartRead(handles[i], issued, n);
    issued += n;
  };
  for (std::size_t i = 0; i < ss.size(); ++i) issue(i);
  while (done < total) {
    std::size_t i = next;
    next = (next + 1) % ss.size();
    if (!jobs[i]) break;
    std::size_t got = ss[i]->FinishRead(jobs[i], buf.data());
    jobs[i].reset();
    done += got;
    if (got == 0) break;
    issue(i);
    // Let the other sessions drain their windows while this one waits.
    for (auto* s : ss) s->ProcessPending();
  }
  for (std::size_t i = 0; i < ss.size(); ++i) ss[i]->Close(handles[i]);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = CpuSeconds() - cpu0;
  std::printf("ssh read sessions=%zu bytes=%llu seconds=%.3f MB/s=%.1f cpu_s_per_GiB=%.2f block=%u depth=%u\n", ss.size(),
              static_cast<unsigned long long>(done), secs, done / secs / 1e6, cpu / (done / 1073741824.0),
              ss[0]->DownloadBlockSize(), ss[0]->PipelineLength());
}

// Writes through several SFTP sessions of one connection: the server grants each channel its
// own window (2 MiB for OpenSSH), so chunks go round-robin with one write-behind per session.
void RunSpreadWrite(std::vector<TSftpSession*> ss, const std::string& path, std::uint64_t total) {
  std::vector<TBytes> handles;
  auto create = (TSftpOpenMode::Write | TSftpOpenMode::Create) | OpenMode(TSftpOpenMode::Truncate);
  handles.push_back(ss[0]->OpenFile(path, create));
  for (std::size_t i = 1; i < ss.size(); ++i) handles.push_back(ss[i]->OpenFile(path, OpenMode(TSftpOpenMode::Write)));
  std::vector<std::vector<std::uint8_t>> bufs(ss.size(), std::vector<std::uint8_t>(kChunk, 0x5A));
  double cpu0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::vector<TSftpSession::TAsyncWrite> jobs(ss.size());
  std::uint64_t issued = 0;
  auto issue = [&](std::size_t i) {
    if (issued >= total) return;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, total - issued));
    jobs[i] = ss[i]->StartWrite(handles[i], issued, bufs[i].data(), n);
    issued += n;
  };
  for (std::size_t i = 0; i < ss.size(); ++i) issue(i);
  for (std::size_t i = 0; jobs[i]; i = (i + 1) % ss.size()) {
    ss[i]->FinishWrite(jobs[i]);
    jobs[i].reset();
    issue(i);
    for (auto* s : ss) s->ProcessPending();
  }
  for (std::size_t i = 0; i < ss.size(); ++i) ss[i]->Close(handles[i]);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = CpuSeconds() - cpu0;
  std::printf("ssh write sessions=%zu bytes=%llu seconds=%.3f MB/s=%.1f cpu_s_per_GiB=%.2f block=%u depth=%u\n", ss.size(),
              static_cast<unsigned long long>(issued), secs, issued / secs / 1e6, cpu / (issued / 1073741824.0),
              ss[0]->UploadBlockSize(), ss[0]->WritePipelineLength());
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "pipe" && argc >= 4) {
      bool write = std::string(argv[2]) == "write";
      std::uint64_t total = std::strtoull(argv[3], nullptr, 10) << 20;
      std::string server = argc > 4 ? argv[4] : "/usr/lib/openssh/sftp-server";
      char tmpl[] = "/tmp/fdbench.XXXXXX";
      if (!mkdtemp(tmpl)) return 2;
      std::string file = std::string(tmpl) + "/data";
      TPipeChannel ch({server});
      TSftpSession s(ch);
      s.Open();
      if (!write) Run(s, file, true, total, "pipe(prepare)");
      Run(s, file, write, total, "pipe");
      s.RemoveFile(file);
      rmdir(tmpl);
      return 0;
    }
    if (mode == "ssh" && argc >= 9) {
      TSftpClientOptions o;
      o.Ssh.Address = argv[2];
      o.Ssh.Port = std::atoi(argv[3]);
      o.Ssh.UserName = argv[4];
      o.Ssh.AuthTypes = kAuthPublicKey;
      ssh_key key = nullptr;
      if (ssh_pki_import_privkey_file(argv[5], nullptr, nullptr, nullptr, &key) != SSH_OK) {
        std::fprintf(stderr, "cannot load key %s\n", argv[5]);
        return 2;
      }
      o.Ssh.UserKeys = {std::shared_ptr<ssh_key_struct>(key, ssh_key_free)};
      // FD_BENCH_BLOCK (KiB) / FD_BENCH_DEPTH: fixed transfer settings instead of the defaults.
      if (const char* b = std::getenv("FD_BENCH_BLOCK")) {
        o.Sftp.AutoAdjustTransfer = false;
        o.Sftp.DownloadBlockSize = o.Sftp.UploadBlockSize = std::atoi(b) * 1024;
        if (const char* d = std::getenv("FD_BENCH_DEPTH")) o.Sftp.PipelineLength = std::atoi(d);
      }
      TSshEvents e;
      e.OnValidateServerKey = [](const THostKeyInfo&) { return true; };
      TSftpClient c(o, e);
      c.Connect();
      bool write = std::string(argv[6]) == "write";
      std::uint64_t total = std::strtoull(argv[7], nullptr, 10) << 20;
      int sessions = argc > 9 ? std::atoi(argv[9]) : 1;
      if (sessions > 1) {
        std::vector<TSftpSession*> ss{&c.Session()};
        for (int i = 1; i < sessions; ++i) ss.push_back(&c.AddSession());
        if (write)
          RunSpreadWrite(ss, argv[8], total);
        else
          RunSpread(ss, argv[8], total);
      } else {
        Run(c.Session(), argv[8], write, total, "ssh");
      }
      c.Close();
      return 0;
    }
    std::fprintf(stderr, "usage: see the head of bench_sftp.cpp\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
