// The library's diagnostic dump: trace records of the SSH transport (libssh's own log) and of
// the SFTP engine (packet types, ids, lengths, statuses; never payloads) in one file, written
// each time a batch of records has been collected. Process-wide; safe from any thread.
// Secrets never reach it: passwords and answers are not logged by the transport, and lines
// that could carry key material are redacted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sftp/SftpTypes.h"

namespace ferrodisk::sftp {

class SftpDump {
 public:
  // Starts the dump into path (appended), writing every flushEvery records. Throws
  // std::runtime_error when the file cannot be opened.
  static void Configure(const std::string& path, int flushEvery = 100);
  static bool Enabled();
  static std::string FileName();
  // Writes what is collected, then stops.
  static void Close();
  static void Flush();

  // One record: "hh:mm:ss.zzz<TAB>thread<TAB>text".
  static void Record(const std::string& text);
  // A libssh log line ("function: text"): function name dropped, secrets filtered.
  static void LibraryRecord(int priority, const std::string& line);
  // The SFTP engine's hook (TSftpSessionOptions::OnTrace): one packet sent or received.
  static void Packet(const TSftpTrace& trace);

  // The filter applied to every library line (exposed for tests).
  static std::string FilterSecrets(const std::string& text);
};

}  // namespace ferrodisk::sftp
