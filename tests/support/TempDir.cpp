/*
 * Makes a uniquely named folder under TMPDIR (or /tmp) and deletes the whole tree when the TempDir
 * object is destroyed, errors ignored. The free functions read and write whole files and copy a
 * program into a folder with mode 0755.
 */
#include "TempDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace ferrodisk::test {

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; prefix fdsshd gives /tmp/fdsshd.XXXXXX.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
  // mkdtemp rewrites the six X's in place, so it needs a writable, null-terminated copy of the
  // template.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + templ);
  }
  FPath = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(FPath, ec);
}

std::string ReadFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file reads as an empty string, with no error.
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFileText(const std::filesystem::path& path, const std::string& text, int mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
  }
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    throw std::system_error(errno, std::generic_category(), "chmod " + path.string());
  }
}

std::string CopyProgramForAnyUser(const std::string& program, const std::filesystem::path& folder) {
  const std::filesystem::path copy = folder / std::filesystem::path(program).filename();
  // overwrite_existing lets the same program be copied into the folder more than once.
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
  if (::chmod(copy.c_str(), 0755) != 0) throw std::system_error(errno, std::generic_category(), "chmod " + copy.string());
  return copy.string();
}

}  // namespace ferrodisk::test
