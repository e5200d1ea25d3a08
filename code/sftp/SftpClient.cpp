/*
 * Owns one SSH transport and a list of SFTP sessions, each paired with the channel it runs on; the
 * first entry is the main session. Connect replaces the transport, connects it and opens the main
 * session. More sessions are added one by one with AddSession, or in batches: StartSessions parks
 * half-open sessions in FOpening, and PollSessions or FinishSessions step them without blocking.
 * Close, a failed Connect and the destructor drop sessions before their channels, and all of them
 * before the transport closes.
 */
#include "sftp/SftpClient.h"

#include <libssh/libssh.h>
#include <openssl/crypto.h>
#include <poll.h>

#include <algorithm>

#include "sftp/SftpDump.h"
#include "sftp/SftpErrors.h"

namespace ferrodisk::sftp {

TSftpClient::TSftpClient(TSftpClientOptions options, TSshEvents events)
    : FOptions(std::move(options)),
      FEvents(std::move(events)),
      // A transport exists from the start so its figures can be read before a connect.
      FTransport(std::make_unique<TSshTransport>(FOptions.Ssh, FEvents)) {}

TSftpClient::~TSftpClient() {
  try {
    // Silent close sends no goodbye, and anything it throws is swallowed because a destructor must
    // not throw.
    Close(true);
  } catch (...) {
  }
  // Zeroes the stored password once the connection is gone, using a wipe the compiler cannot
  // optimise away.
  OPENSSL_cleanse(FOptions.Ssh.Password.data(), FOptions.Ssh.Password.size());
}

std::unique_ptr<TSftpSession> TSftpClient::MakeSession(TSshChannel& channel) const {
  TSftpSessionOptions so = FOptions.Sftp;
  // Packet dumping is added only when the caller set no trace hook of its own.
  if (!so.OnTrace && SftpDump::Enabled()) so.OnTrace = [](const TSftpTrace& t) { SftpDump::Packet(t); };
  // The default captures the channel by pointer, so the session must die before its channel;
  // DropSessions resets Session first for that reason.
  if (!so.WriteRoom) so.WriteRoom = [ch = &channel] { return ch->WriteRoom(); };
  return std::make_unique<TSftpSession>(channel, so);
}

TSftpClient::TChannelSession TSftpClient::OpenSession() {
  TChannelSession cs;
  cs.Channel = std::make_unique<TSshChannel>(*FTransport, FOptions.ServerPaths);
  cs.Session = MakeSession(*cs.Channel);
  // If Open throws, cs is destroyed on the way out, and its Session member goes before its Channel
  // because members are destroyed in reverse order.
  cs.Session->Open();
  return cs;
}

void TSftpClient::Connect() {
  // Old sessions are dropped silently before the old transport is replaced below.
  Close(true);
  // A fresh transport per connect: channels of an old session never outlive it.
  FTransport = std::make_unique<TSshTransport>(FOptions.Ssh, FEvents);
  try {
    FTransport->Connect();
    FSessions.push_back(OpenSession());
  } catch (...) {
    // No goodbye on failure: sessions and transport are dropped silently, then the original error
    // is rethrown.
    DropSessions(false);
    FTransport->Close(true);
    throw;
  }
}

void TSftpClient::DropSessions(bool graceful) {
  // Pending openings hold channel starts on this transport, so they go first.
  FOpening.clear();
  // Sessions first (they use the channels), then the channels, newest first.
  while (!FSessions.empty()) {
    auto& cs = FSessions.back();
    cs.Session.reset();
    if (cs.Channel && graceful) {
      try {
        cs.Channel->Close();
      } catch (...) {
      }
    }
    cs.Channel.reset();
    FSessions.pop_back();
  }
}

void TSftpClient::Close(bool silent) {
  if (!FTransport) return;
  // A goodbye is only attempted on a live connection; errors from closing a channel are ignored so
  // every pair is still released.
  DropSessions(!silent && FTransport->IsConnected());
  FTransport->Close(silent);
}

void TSftpClient::Interrupt() {
  if (FTransport) FTransport->Interrupt();
}

bool TSftpClient::IsConnected() const { return FTransport && FTransport->IsConnected(); }

bool TSftpClient::Active() const {
  return IsConnected() && !FSessions.empty() && FSessions.front().Session->IsUsable() &&
         FSessions.front().Channel->IsOpen();
}

TSftpSession& TSftpClient::Session() {
  if (FSessions.empty() || !FTransport) {
    throw ESftpStatusError(kSftpClosedByLowerLayer, "Connection closed by the lower-level protocol");
  }
  return *FSessions.front().Session;
}

TSftpSession& TSftpClient::AddSession() {
  if (FSessions.empty() || !IsConnected()) {
    throw ESftpStatusError(kSftpClosedByLowerLayer, "Connection closed by the lower-level protocol");
  }
  FSessions.push_back(OpenSession());
  return *FSessions.back().Session;
}

std::size_t TSftpClient::AddSessions(std::size_t count) {
  if (FSessions.empty() || !IsConnected()) {
    throw ESftpStatusError(kSftpClosedByLowerLayer, "Connection closed by the lower-level protocol");
  }
  const std::size_t before = FSessions.size();
  // Only openings still inside OpeningLimit count. For example, with count 3 and one still
  // opening, two more are started.
  const std::size_t opening = OpeningSessions();
  if (count > opening) StartSessions(count - opening);
  FinishSessions();
  // The growth can include sessions started by an earlier StartSessions, hence the cap. For
  // example, count 2 and growth 3 returns 2.
  return std::min(count, FSessions.size() - before);
}

void TSftpClient::FinishSessions() {
  // Each step goes out on every channel before any answer is waited for.
  while (PollSessions() > 0) {
    // Waits up to 10 ms for data on the SSH socket, then steps again. The loop ends once no
    // opening is inside its time limit; timed-out entries stay in FOpening.
    pollfd pfd{ssh_get_fd(FTransport->Session()), POLLIN, 0};
    ::poll(&pfd, 1, 10);
  }
}

void TSftpClient::StartSessions(std::size_t count) {
  if (FSessions.empty() || !IsConnected()) {
    throw ESftpStatusError(kSftpClosedByLowerLayer, "Connection closed by the lower-level protocol");
  }
  // A server reached through a command: each channel tries in turn what the first one did.
  if (StartedWith() != "subsystem sftp") {
    for (std::size_t added = 0; added < count; ++added) {
      try {
        AddSession();
      } catch (const std::exception&) {
        // Any error other than a lost connection just stops adding; the sessions already added
        // stay.
        if (!IsConnected()) throw;
        break;
      }
    }
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    TOpening o;
    try {
      o.Start = std::make_unique<TSshSubsystemStart>(*FTransport);
    } catch (const std::exception&) {
      if (!IsConnected()) throw;
      // A failed start ends this batch; the starts made so far go on being polled.
      break;
    }
    o.Since = std::chrono::steady_clock::now();
    FOpening.push_back(std::move(o));
  }
  // The first poll sends each channel's opening step at once.
  PollSessions();
}

bool TSftpClient::StepOpening(TOpening& o) {
  try {
    if (!o.Opened.Channel) {
      const auto state = o.Start->Step();
      if (state == TSshSubsystemStart::TState::Waiting) return false;
      if (state == TSshSubsystemStart::TState::Failed) return true;  // refused: closed with o
      o.Opened.Channel = o.Start->Take();
      o.Opened.Session = MakeSession(*o.Opened.Channel);
      o.Opened.Session->SendInit();
    }
    // False keeps o for a later poll.
    if (!o.Opened.Session->TryOpen(FSessions.front().Session.get())) return false;
  } catch (const std::exception&) {
    if (!IsConnected()) throw;
    // Other errors give up on this opening only.
    return true;
  }
  FSessions.push_back(std::move(o.Opened));
  return true;
}

std::size_t TSftpClient::PollSessions() {
  if (FOpening.empty()) return 0;
  if (FSessions.empty() || !IsConnected()) {
    FOpening.clear();
    throw ESftpStatusError(kSftpClosedByLowerLayer, "Connection closed by the lower-level protocol");
  }
  for (auto it = FOpening.begin(); it != FOpening.end();) {
    if (StepOpening(*it))
      it = FOpening.erase(it);
    else
      ++it;
  }
  return OpeningSessions();
}

std::chrono::milliseconds TSftpClient::OpeningLimit() const {
  // A socket timeout of zero or less falls back to 60 s.
  const int ms = FOptions.Ssh.SocketTimeoutMs > 0 ? FOptions.Ssh.SocketTimeoutMs : 60000;
  return std::chrono::milliseconds(ms);
}

std::size_t TSftpClient::OpeningSessions() const {
  const auto now = std::chrono::steady_clock::now();
  std::size_t n = 0;
  for (const auto& o : FOpening)
    if (now - o.Since < OpeningLimit()) ++n;
  return n;
}

TSftpSession& TSftpClient::SessionAt(std::size_t i) {
  if (i >= FSessions.size()) throw std::out_of_range("no SFTP session " + std::to_string(i));
  return *FSessions[i].Session;
}

void TSftpClient::ProcessPending() {
  for (auto& cs : FSessions) cs.Session->ProcessPending();
}

void TSftpClient::SendKeepAlive() {
  if (!FTransport) throw ESftpStatusError(kSftpClosedByLowerLayer, "Connection closed by the lower-level protocol");
  FTransport->SendKeepAlive();
}

std::string TSftpClient::StartedWith() const {
  return FSessions.empty() ? std::string() : FSessions.front().Channel->StartedWith();
}

}  // namespace ferrodisk::sftp
