// Sequential read and write throughput of the SFTP library, with the client's CPU time.
//   bench_sftp pipe read|write MIB [SERVER]            local sftp-server over a socket pair
//   bench_sftp ssh HOST PORT USER KEY read|write MIB REMOTE_FILE [CHANNELS]
//     CHANNELS 1 (default): one SFTP session, 4 MiB per call; N > 1: the file spread over N
//     SFTP channels of one connection (TSftpSpreadFile, reads spread whatever the round trip);
//     "auto": TSftpSpreadFile with the library's defaults ("ours")
// Settings: FD_BENCH_BLOCK (KiB) / FD_BENCH_DEPTH fixed block size and pipeline length;
// FD_BENCH_ONE_CALL_MIB the call size of the one-session line (4); FD_BENCH_CALL_MIB that of the
// spread lines (16); FD_BENCH_READ_RTT_MS the round trip below which "auto" reads stay on one
// channel (the library's default otherwise).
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
#include "sftp/SftpClient.h"
#include "sftp/SftpSession.h"
#include "sftp/SftpSpread.h"

using namespace ferrodisk::sftp;

namespace {

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

constexpr std::size_t kChunk = 4 * 1024 * 1024;  // what one call asks for, like a large FUSE read

void Run(TSftpSession& s, const std::string& path, bool write, std::uint64_t total, const char* label) {
  // FD_BENCH_ONE_CALL_MIB: another call size for the one-session line.
  std::size_t chunk = kChunk;
  if (const char* m = std::getenv("FD_BENCH_ONE_CALL_MIB")) chunk = std::size_t(std::atoi(m)) << 20;
  std::vector<std::uint8_t> buf(chunk, 0x5A);
  auto modes = write ? (TSftpOpenMode::Write | TSftpOpenMode::Create) | OpenMode(TSftpOpenMode::Truncate)
                     : OpenMode(TSftpOpenMode::Read);
  TBytes h = s.OpenFile(path, modes);
  double cpu0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::uint64_t done = 0;
  while (done < total) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total - done));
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

// One file spread over several SFTP channels of the connection by the library (channels 0 =
// the library's own choice, which may keep reads on one channel on a short round trip). Calls
// of FD_BENCH_CALL_MIB (default 16) MiB: a spread write returns only once stored, so the call
// size bounds what is in flight; reads continue with read-ahead between calls.
void RunSpread(TSftpClient& c, const std::string& path, bool write, std::uint64_t total, std::size_t channels) {
  std::size_t call = kChunk * 4;
  if (const char* m = std::getenv("FD_BENCH_CALL_MIB")) call = std::size_t(std::atoi(m)) << 20;
  std::vector<std::uint8_t> buf(call, 0x5A);
  auto modes = write ? (TSftpOpenMode::Write | TSftpOpenMode::Create) | OpenMode(TSftpOpenMode::Truncate)
                     : OpenMode(TSftpOpenMode::Read);
  // Timed from the first transfer, like the one-channel line (sessions stay with the client).
  TSftpSpreadFile f(c, path, modes, nullptr, channels);
  double cpu0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::uint64_t done = 0;
  while (done < total) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(call, total - done));
    if (write) {
      f.Write(done, buf.data(), n);
    } else {
      std::size_t got = f.Read(done, buf.data(), n);
      if (got == 0) break;
      n = got;
    }
    done += n;
  }
  f.Close();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = CpuSeconds() - cpu0;
  std::printf("ssh %s %s channels=%zu read_channels=%zu open_rtt_ms=%.2f bytes=%llu seconds=%.3f MB/s=%.1f cpu_s_per_GiB=%.2f call_MiB=%zu\n",
              channels ? "spread" : "ours", write ? "write" : "read", f.Channels(), f.ReadChannels(), f.OpenRoundTripMs(),
              static_cast<unsigned long long>(done), secs, done / secs / 1e6, cpu / (done / 1073741824.0), call >> 20);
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
      std::string channels = argc > 9 ? argv[9] : "1";
      if (channels == "auto") {
        // FD_BENCH_READ_RTT_MS: the round trip below which reads stay on one channel.
        if (const char* r = std::getenv("FD_BENCH_READ_RTT_MS")) c.Options().SpreadReadMinRttMs = std::atof(r);
        RunSpread(c, argv[8], write, total, 0);
      } else if (std::atoi(channels.c_str()) > 1) {
        c.Options().SpreadReadMinRttMs = 0;  // spread reads too, whatever the round trip
        RunSpread(c, argv[8], write, total, std::size_t(std::atoi(channels.c_str())));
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
