#include "sftp/SftpClient.h"

#include <openssl/crypto.h>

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
    Close(true);
  } catch (...) {
  }
  OPENSSL_cleanse(FOptions.Ssh.Password.data(), FOptions.Ssh.Password.size());
}

std::unique_ptr<TSftpSession> TSftpClient::MakeSession(TSshChannel& channel) const {
  TSftpSessionOptions so = FOptions.Sftp;
  if (!so.OnTrace && SftpDump::Enabled()) so.OnTrace = [](const TSftpTrace& t) { SftpDump::Packet(t); };
  if (!so.WriteRoom) so.WriteRoom = [ch = &channel] { return ch->WriteRoom(); };
  return std::make_unique<TSftpSession>(channel, so);
}

TSftpClient::TChannelSession TSftpClient::OpenSession() {
  TChannelSession cs;
  cs.Channel = std::make_unique<TSshChannel>(*FTransport, FOptions.ServerPaths);
  cs.Session = MakeSession(*cs.Channel);
  cs.Session->Open();
  return cs;
}

void TSftpClient::Connect() {
  Close(true);
  // A fresh transport per connect: channels of an old session never outlive it.
  FTransport = std::make_unique<TSshTransport>(FOptions.Ssh, FEvents);
  try {
    FTransport->Connect();
    FSessions.push_back(OpenSession());
  } catch (...) {
    DropSessions(false);
    FTransport->Close(true);
    throw;
  }
}

void TSftpClient::DropSessions(bool graceful) {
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
  if (count == 0) return 0;
  std::size_t added = 0;
  // A server reached through a command: each channel tries in turn what the first one did.
  if (StartedWith() != "subsystem sftp") {
    for (; added < count; ++added) {
      try {
        AddSession();
      } catch (const std::exception&) {
        if (!IsConnected()) throw;
        break;
      }
    }
    return added;
  }
  std::vector<TChannelSession> opening;
  for (auto& channel : TSshChannel::OpenSubsystems(*FTransport, count)) {
    TChannelSession cs;
    cs.Channel = std::move(channel);
    cs.Session = MakeSession(*cs.Channel);
    cs.Session->SendInit();
    opening.push_back(std::move(cs));
  }
  for (auto& cs : opening) {
    try {
      cs.Session->Open(FSessions.front().Session.get());
    } catch (const std::exception&) {
      if (!IsConnected()) throw;
      continue;  // that channel is closed with the others left over
    }
    FSessions.push_back(std::move(cs));
    ++added;
  }
  return added;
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
