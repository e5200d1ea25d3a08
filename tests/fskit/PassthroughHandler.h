// A handler of the kit's events over a local folder, so the kit can be proved by itself.
// Contexts follow the Windows rules the drive handler also follows: one context per open object
// with a counter of opens, freed at the last close unless the object is to be deleted, in which
// case OnDeleteFile removes it and frees the context.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "fskit/FsKit.h"

namespace ferrodisk::test {

class PassthroughHandler {
 public:
  explicit PassthroughHandler(std::string root);
  // Assigns every event of the kit to this handler.
  void Attach(fskit::TFsKit& kit);

  // One line per event, e.g. "Open \a.txt ctx=0 access=0x..." (thread-safe copy).
  std::vector<std::string> Trace() const;
  void ClearTrace();
  // The processes named by GetOriginatorProcessName, in event order.
  std::vector<std::string> Originators() const;
  // Control codes seen by OnFsctl and whether they ran on the thread of the other events.
  std::vector<uint32_t> ControlCodes() const;
  bool AllOnOneThread() const;
  int OpenContexts() const;
  int OpenEnumerations() const;

  static constexpr uint32_t kKnownControlCode = 0x00092588;

 private:
  struct Context;
  std::string Real(const std::string& volumePath) const;
  void Record(const std::string& line);
  void NoteThread();

  std::string FRoot;
  mutable std::mutex FLock;  // guards the fields below (read by the test thread)
  std::vector<std::string> FTrace;
  std::vector<std::string> FOriginators;
  std::vector<uint32_t> FCodes;
  std::vector<size_t> FThreads;
  int FOpenContexts = 0;
  int FOpenEnumerations = 0;
};

}  // namespace ferrodisk::test
