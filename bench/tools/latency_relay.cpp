// Latency-adding TCP relay for the benchmarks: one thread, epoll, loopback only.
//
//   latency_relay --listen [HOST:]PORT --target [HOST:]PORT [--delay-ms D] [-v]
//
// Every chunk read in either direction is stamped with arrival + D and written to the
// other side once that time has come, in order. Many chunks are in flight at once, so
// the delay adds latency without capping throughput at chunk / delay. A direction stops
// reading while more than 64 MiB waits in its queue. A half-close is passed on after
// the same delay. SIGTERM / SIGINT close everything and exit 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t kChunk = 256 * 1024;
constexpr size_t kMaxQueued = 64u << 20;
constexpr int kReadsPerWake = 8;  // bounded so one busy direction cannot starve the others
constexpr int kMaxIov = 64;
constexpr size_t kMaxSpare = 64;

int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "relay: %s\n", msg.c_str());
  std::exit(2);
}

struct Chunk {
  int64_t due;
  std::vector<char> bytes;  // empty: end of stream
  size_t done = 0;
};

struct Conn;

// One direction: bytes read from `from` wait in `queue` until due, then go to `to`.
struct Pipe {
  int from = -1;
  int to = -1;
  std::deque<Chunk> queue;
  size_t queued = 0;
  bool readDone = false;    // end of stream (or error) seen on `from`
  bool paused = false;      // back-pressure
  bool blocked = false;     // `to` returned EAGAIN, waiting for EPOLLOUT
  bool finished = false;    // end of stream passed on
  uint64_t bytes = 0;
};

// What epoll hands back for a socket: its connection and which side it is.
struct Endpoint {
  Conn* conn;
  int side;  // 0 client, 1 server
};

struct Conn {
  int fd[2] = {-1, -1};
  uint32_t armed[2] = {0, 0};  // epoll interest registered; 0: not in epoll at all
  Pipe pipe[2];                // [0] client -> server, [1] server -> client
  Endpoint ep[2];
  bool dead = false;
};

struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  std::string text;
};

bool isLoopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    return (a >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6)
    return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  return false;
}

Addr parseAddr(const std::string& s) {
  std::string host = "127.0.0.1", port = s;
  if (auto colon = s.rfind(':'); colon != std::string::npos) {
    if (colon > 0) host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end || p < 0 || p > 65535) die("bad port in '" + s + "'");
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) die("cannot resolve " + host);
  Addr a;
  std::memcpy(&a.ss, res->ai_addr, res->ai_addrlen);
  a.len = res->ai_addrlen;
  a.text = host + ":" + port;
  freeaddrinfo(res);
  if (!isLoopback(reinterpret_cast<sockaddr*>(&a.ss))) die("refusing non-loopback address " + host);
  return a;
}

class Relay {
 public:
  Relay(const Addr& listen, const Addr& target, double delayMs, bool verbose)
      : target_(target), delayNs_(int64_t(std::llround(delayMs * 1e6))), verbose_(verbose) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    sig_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    signal(SIGPIPE, SIG_IGN);

    lsn_ = socket(listen.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lsn_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(lsn_, reinterpret_cast<const sockaddr*>(&listen.ss), listen.len) != 0 || ::listen(lsn_, 128) != 0)
      die("listen on " + listen.text + ": " + std::strerror(errno));
    if (ep_ < 0 || timer_ < 0 || sig_ < 0) die(std::string("setup: ") + std::strerror(errno));
    add(lsn_, EPOLLIN, &lsnTag_);
    add(timer_, EPOLLIN, &timerTag_);
    add(sig_, EPOLLIN, &sigTag_);
    std::fprintf(stderr, "relay: %s -> %s delay %.1f ms each way\n", listen.text.c_str(), target.text.c_str(),
                 delayMs);
  }

  void run() {
    epoll_event evs[64];
    bool stop = false;
    while (!stop) {
      int n = epoll_wait(ep_, evs, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        die(std::string("epoll_wait: ") + std::strerror(errno));
      }
      for (int i = 0; i < n; ++i) {
        void* tag = evs[i].data.ptr;
        if (tag == &lsnTag_) {
          acceptAll();
        } else if (tag == &timerTag_) {
          uint64_t ticks;
          while (read(timer_, &ticks, sizeof ticks) > 0) {}
        } else if (tag == &sigTag_) {
          stop = true;
        } else {
          auto* e = static_cast<Endpoint*>(tag);
          if (e->conn->dead) continue;
          uint32_t ev = evs[i].events;
          if (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) e->conn->pipe[1 - e->side].blocked = false;
          if (ev & (EPOLLIN | EPOLLERR | EPOLLHUP)) readSide(*e->conn, e->side);
        }
      }
      service();
    }
    for (auto& c : conns_) closeConn(*c);
    conns_.clear();
    close(lsn_);
    std::fprintf(stderr, "relay: stopped\n");
  }

 private:
  void add(int fd, uint32_t ev, void* tag) {
    epoll_event e{};
    e.events = ev;
    e.data.ptr = tag;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
  }

  void acceptAll() {
    for (;;) {
      int c = accept4(lsn_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) return;
      // A loopback connect completes at once or is refused, so a blocking connect is fine.
      int s = socket(target_.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (s < 0 || connect(s, reinterpret_cast<const sockaddr*>(&target_.ss), target_.len) != 0) {
        std::fprintf(stderr, "relay: connect %s failed: %s\n", target_.text.c_str(), std::strerror(errno));
        if (s >= 0) close(s);
        close(c);
        continue;
      }
      fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto conn = std::make_unique<Conn>();
      conn->fd[0] = c;
      conn->fd[1] = s;
      for (int side = 0; side < 2; ++side) {
        conn->ep[side] = Endpoint{conn.get(), side};
        conn->pipe[side].from = conn->fd[side];
        conn->pipe[side].to = conn->fd[1 - side];
      }
      conns_.push_back(std::move(conn));
      updateInterest(*conns_.back());
    }
  }

  // Read buffers are reused: fresh 256 KiB blocks from the heap cost page faults on every read.
  std::vector<char> takeBuffer() {
    if (spare_.empty()) return std::vector<char>(kChunk);
    std::vector<char> b = std::move(spare_.back());
    spare_.pop_back();
    b.resize(kChunk);
    return b;
  }

  void giveBack(std::vector<char>&& b) {
    if (b.capacity() == kChunk && spare_.size() < kMaxSpare) spare_.push_back(std::move(b));
  }

  void readSide(Conn& c, int side) {
    Pipe& p = c.pipe[side];
    for (int i = 0; i < kReadsPerWake && !p.readDone && !p.paused; ++i) {
      std::vector<char> buf = takeBuffer();
      ssize_t r = read(p.from, buf.data(), buf.size());
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
        spare_.push_back(std::move(buf));
        return;
      }
      int64_t due = nowNs() + delayNs_;
      if (r <= 0) {  // end of stream; a reset ends it too, and the write side will notice
        spare_.push_back(std::move(buf));
        p.readDone = true;
        p.queue.push_back(Chunk{due, {}});
        return;
      }
      if (size_t(r) < kChunk / 8) {  // a small read keeps the big buffer for the next one
        p.queue.push_back(Chunk{due, std::vector<char>(buf.data(), buf.data() + r)});
        spare_.push_back(std::move(buf));
      } else {
        buf.resize(size_t(r));
        p.queue.push_back(Chunk{due, std::move(buf)});
      }
      p.queued += size_t(r);
      if (p.queued > kMaxQueued) p.paused = true;
    }
  }

  // Writes what is due on one direction; false when the connection must go.
  bool flush(Pipe& p, int64_t now) {
    while (!p.blocked && !p.queue.empty() && p.queue.front().due <= now) {
      if (p.queue.front().bytes.empty()) {
        shutdown(p.to, SHUT_WR);
        p.queue.pop_front();
        p.finished = true;
        return true;
      }
      iovec iov[kMaxIov];
      int n = 0;
      for (auto it = p.queue.begin(); it != p.queue.end() && n < kMaxIov && it->due <= now && !it->bytes.empty();
           ++it, ++n)
        iov[n] = iovec{it->bytes.data() + it->done, it->bytes.size() - it->done};
      ssize_t w = writev(p.to, iov, n);
      if (w < 0) {
        if (errno == EAGAIN || errno == EINTR) {
          p.blocked = errno == EAGAIN;
          continue;
        }
        return false;
      }
      p.bytes += uint64_t(w);
      p.queued -= size_t(w);
      size_t left = size_t(w);
      while (left > 0) {
        Chunk& f = p.queue.front();
        size_t take = std::min(left, f.bytes.size() - f.done);
        f.done += take;
        left -= take;
        if (f.done == f.bytes.size()) {
          giveBack(std::move(f.bytes));
          p.queue.pop_front();
        }
      }
      if (!p.queue.empty() && p.queue.front().done > 0) p.blocked = true;  // short write: socket full
    }
    if (p.paused && p.queued <= kMaxQueued / 2) p.paused = false;
    return true;
  }

  void updateInterest(Conn& c) {
    for (int side = 0; side < 2; ++side) {
      const Pipe& in = c.pipe[side];
      const Pipe& out = c.pipe[1 - side];
      uint32_t want = 0;
      if (!in.readDone && !in.paused) want |= EPOLLIN;
      if (out.blocked) want |= EPOLLOUT;
      if (want == c.armed[side]) continue;
      // An idle socket leaves epoll: a hung-up peer would otherwise report EPOLLHUP in a loop.
      epoll_event e{};
      e.events = want;
      e.data.ptr = &c.ep[side];
      int op = want == 0 ? EPOLL_CTL_DEL : c.armed[side] == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
      epoll_ctl(ep_, op, c.fd[side], &e);
      c.armed[side] = want;
    }
  }

  void closeConn(Conn& c) {
    if (verbose_)
      std::fprintf(stderr, "relay: conn closed up=%llu down=%llu\n", (unsigned long long)c.pipe[0].bytes,
                   (unsigned long long)c.pipe[1].bytes);
    for (int fd : c.fd) close(fd);  // closing drops the epoll registrations
    c.dead = true;
  }

  // Writes what is due everywhere, drops finished connections, arms the timer for the next release.
  void service() {
    int64_t now = nowNs();
    int64_t next = INT64_MAX;
    for (size_t i = 0; i < conns_.size();) {
      Conn& c = *conns_[i];
      bool ok = flush(c.pipe[0], now) && flush(c.pipe[1], now);
      if (!ok || (c.pipe[0].finished && c.pipe[1].finished)) {
        closeConn(c);  // after the event round, so no pending event points at it
        conns_[i] = std::move(conns_.back());
        conns_.pop_back();
        continue;
      }
      updateInterest(c);
      for (const Pipe& p : c.pipe)
        if (!p.blocked && !p.queue.empty()) next = std::min(next, p.queue.front().due);
      ++i;
    }
    if (next != armedAt_) {
      itimerspec its{};
      if (next != INT64_MAX) {
        int64_t at = std::max<int64_t>(next, 1);
        its.it_value = timespec{time_t(at / 1000000000), long(at % 1000000000)};
      }
      timerfd_settime(timer_, TFD_TIMER_ABSTIME, &its, nullptr);
      armedAt_ = next;
    }
  }

  Addr target_;
  int64_t delayNs_;
  bool verbose_;
  int ep_ = -1, timer_ = -1, sig_ = -1, lsn_ = -1;
  char lsnTag_ = 0, timerTag_ = 0, sigTag_ = 0;
  int64_t armedAt_ = INT64_MAX;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<std::vector<char>> spare_;
};

void usage() {
  std::fprintf(stderr, "usage: latency_relay --listen [HOST:]PORT --target [HOST:]PORT [--delay-ms D] [-v]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen, target;
  double delayMs = 0;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (auto eq = a.find('='); eq != std::string::npos) return a.substr(eq + 1);
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "-v" || a == "--verbose") verbose = true;
    else if (a.rfind("--listen", 0) == 0) listen = value();
    else if (a.rfind("--target", 0) == 0) target = value();
    else if (a.rfind("--delay-ms", 0) == 0) {
      std::string v = value();
      char* end = nullptr;
      delayMs = std::strtod(v.c_str(), &end);
      if (v.empty() || *end || !std::isfinite(delayMs) || delayMs < 0) die("--delay-ms must be a number >= 0");
    } else usage();
  }
  if (listen.empty() || target.empty()) usage();
  auto relay = std::make_unique<Relay>(parseAddr(listen), parseAddr(target), delayMs, verbose);
  relay->run();
  return 0;
}
