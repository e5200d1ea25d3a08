// The process's diagnostic log: one UTF-8 file, written only with the "log" switch.
// Every routine is safe to call from any thread; writes while the log is closed are dropped.
#pragma once

#include <functional>
#include <string>

namespace ferrodisk {

enum TLogLevel : int { llInfo = 0, llWarning = 1, llError = 2 };

// Opens the log for Name (empty = "Ferrodisk") and writes the session banner.
void LogOpen(const std::string& Name = {});
// Writes "Session finished" and closes the log.
void LogClose();
void LogWrite(int Level, const std::string& Text, bool WithHeader = true);
void LogInfo(const std::string& Text, bool WithHeader = true);
void LogWarning(const std::string& Text, bool WithHeader = true);
void LogError(const std::string& Text, bool WithHeader = true);
bool LogIsOpen();
// Information lines a thread logs while it holds a TLogBatch wait in memory and reach the file
// together: when the batch ends, when LogFlush is called (before waiting for a server), with
// a warning or error, or with a line of another thread. A process killed meanwhile loses them.
void LogFlush();
class TLogBatch {
 public:
  TLogBatch();
  ~TLogBatch();
  TLogBatch(const TLogBatch&) = delete;
  TLogBatch& operator=(const TLogBatch&) = delete;
};
std::string LogFileName(const std::string& Name = {});
std::string DumpFileName(const std::string& Name = {});
// Points the diagnostic dump at DumpFileName(Name) when "dump" was given, once per process.
void ConfigureDump(const std::string& Name = {});
// Sets up the process-wide dump into the file FileName; false on failure. The program installs
// the SSH/SFTP library's dump at start (the log sits below that library and does not know it);
// tests may put another in its place. Without one, ConfigureDump warns that it failed.
// Installing one forgets an earlier configuration, so ConfigureDump works once more.
using TDumpConfigurer = std::function<bool(const std::string& FileName)>;
void SetDumpConfigurer(TDumpConfigurer Configurer);
// Full path of the open log; empty while closed.
std::string CurrentLogFileName();
void LogCpuInfo();
std::string OsVersionText();

}  // namespace ferrodisk
