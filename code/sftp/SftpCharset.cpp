/*
 * Converts SFTP file names between the server's bytes and UTF-8 in one of three modes. Raw passes
 * bytes through unchanged, Utf8 only validates them, and Charset converts them with two iconv
 * descriptors opened by the constructor. Each descriptor is owned through IconvPtr and closed by
 * IconvCloser. Convert, shared by both directions, resets the descriptor, converts through a fixed
 * buffer and flushes the shift state. AvailableCharsets offers only the listed character sets that
 * this iconv can open from.
 */
#include "sftp/SftpCharset.h"

#include <cerrno>
#include <stdexcept>

#include "sftp/SftpCodec.h"
#include "sftp/SftpErrors.h"
#include "sftp/SftpTypes.h"

namespace ferrodisk::sftp {

namespace {

void* OpenIconv(const std::string& to, const std::string& from) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
  return cd;
}

// Converts all of in; returns false on a sequence that is invalid or cannot be expressed.
bool Convert(void* cd, std::string_view in, std::string& out) {
  auto* h = static_cast<iconv_t>(cd);
  // Returning the descriptor to its initial state ensures that a previous failed call cannot
  // affect this one.
  iconv(h, nullptr, nullptr, nullptr, nullptr);
  out.clear();
  char* src = const_cast<char*>(in.data());
  std::size_t srcLeft = in.size();
  char buf[1024];
  while (true) {
    char* dst = buf;
    std::size_t dstLeft = sizeof buf;
    // Empty input takes the flush form of the call, so it ends below with an empty result and
    // true.
    std::size_t rc = srcLeft ? iconv(h, &src, &srcLeft, &dst, &dstLeft) : iconv(h, nullptr, nullptr, &dst, &dstLeft);
    out.append(buf, dst - buf);
    if (rc == static_cast<std::size_t>(-1)) {
      // E2BIG means the buffer is full; its contents have already been appended, so converting
      // simply resumes with an empty buffer.
      if (errno == E2BIG) continue;
      return false;  // EILSEQ, EINVAL (truncated sequence)
    }
    // glibc counts irreversible conversions (substitutions) in rc: refuse them.
    if (rc != 0 && srcLeft == 0) return false;
    // Flushing writes any bytes needed to return a stateful encoding to its initial state.
    if (srcLeft == 0) {
      dst = buf;
      dstLeft = sizeof buf;
      iconv(h, nullptr, nullptr, &dst, &dstLeft);
      out.append(buf, dst - buf);
      return true;
    }
  }
}

}  // namespace

void TSftpCharset::IconvCloser::operator()(void* cd) const {
  if (cd) iconv_close(static_cast<iconv_t>(cd));
}

TSftpCharset::TSftpCharset(const std::string& charset) : FEncoding(TSftpNameEncoding::Charset), FName(charset) {
  void* from = OpenIconv("UTF-8", charset);
  void* to = from ? OpenIconv(charset, "UTF-8") : nullptr;
  // When only the second open fails, the first descriptor is closed here because nothing owns it
  // yet.
  if (!from || !to) {
    if (from) iconv_close(static_cast<iconv_t>(from));
    throw std::invalid_argument("Unknown character set: " + charset);
  }
  FFromServer = IconvPtr(from, IconvCloser{});
  FToServer = IconvPtr(to, IconvCloser{});
}

TSftpCharset TSftpCharset::Utf8() {
  TSftpCharset c;
  c.FEncoding = TSftpNameEncoding::Utf8;
  c.FName = "utf-8";
  return c;
}

std::string TSftpCharset::FromServer(std::string_view bytes) const {
  switch (FEncoding) {
    case TSftpNameEncoding::Raw:
      return std::string(bytes);
    case TSftpNameEncoding::Utf8:
      // Bad names from the server are protocol errors; names refused in ToServer are reported as
      // SSH_FX_INVALID_FILENAME status errors instead.
      if (!IsValidUtf8(bytes)) throw EProtocolError("The server sent a file name that is not valid UTF-8");
      return std::string(bytes);
    case TSftpNameEncoding::Charset: {
      std::string out;
      if (!Convert(FFromServer.get(), bytes, out))
        throw EProtocolError("The server sent a file name that is not valid in " + FName);
      return out;
    }
  }
  // Reached only if FEncoding holds none of the values handled above.
  return std::string(bytes);
}

std::string TSftpCharset::ToServer(std::string_view utf8) const {
  switch (FEncoding) {
    case TSftpNameEncoding::Raw:
      return std::string(utf8);
    case TSftpNameEncoding::Utf8:
      if (!IsValidUtf8(utf8)) throw ESftpStatusError(SSH_FX_INVALID_FILENAME, "File name is not valid UTF-8");
      return std::string(utf8);
    case TSftpNameEncoding::Charset: {
      std::string out;
      if (!Convert(FToServer.get(), utf8, out))
        throw ESftpStatusError(SSH_FX_INVALID_FILENAME, "File name cannot be expressed in " + FName);
      return out;
    }
  }
  return std::string(utf8);
}

const std::vector<TSftpCharsetInfo>& AvailableCharsets() {
  // The static local is built on the first call; C++ makes that initialization thread-safe, and
  // later calls return the same list.
  static const std::vector<TSftpCharsetInfo> list = [] {
    static const TSftpCharsetInfo kAll[] = {
        {"UTF-8", "Unicode (UTF-8)"},
        {"ISO-8859-1", "Western European (ISO-8859-1)"},
        {"ISO-8859-15", "Western European (ISO-8859-15)"},
        {"WINDOWS-1252", "Western European (Windows-1252)"},
        {"ISO-8859-2", "Central European (ISO-8859-2)"},
        {"WINDOWS-1250", "Central European (Windows-1250)"},
        {"ISO-8859-5", "Cyrillic (ISO-8859-5)"},
        {"WINDOWS-1251", "Cyrillic (Windows-1251)"},
        {"KOI8-R", "Cyrillic (KOI8-R)"},
        {"KOI8-U", "Cyrillic (KOI8-U)"},
        {"CP866", "Cyrillic (DOS 866)"},
        {"ISO-8859-7", "Greek (ISO-8859-7)"},
        {"WINDOWS-1253", "Greek (Windows-1253)"},
        {"ISO-8859-9", "Turkish (ISO-8859-9)"},
        {"WINDOWS-1254", "Turkish (Windows-1254)"},
        {"ISO-8859-8", "Hebrew (ISO-8859-8)"},
        {"WINDOWS-1255", "Hebrew (Windows-1255)"},
        {"ISO-8859-6", "Arabic (ISO-8859-6)"},
        {"WINDOWS-1256", "Arabic (Windows-1256)"},
        {"ISO-8859-13", "Baltic (ISO-8859-13)"},
        {"WINDOWS-1257", "Baltic (Windows-1257)"},
        {"WINDOWS-1258", "Vietnamese (Windows-1258)"},
        {"TIS-620", "Thai (TIS-620)"},
        {"SHIFT_JIS", "Japanese (Shift_JIS)"},
        {"EUC-JP", "Japanese (EUC-JP)"},
        {"GB18030", "Chinese Simplified (GB18030)"},
        {"GBK", "Chinese Simplified (GBK)"},
        {"BIG5", "Chinese Traditional (Big5)"},
        {"EUC-KR", "Korean (EUC-KR)"},
        {"CP437", "OEM United States (DOS 437)"},
        {"CP850", "Western European (DOS 850)"},
    };
    std::vector<TSftpCharsetInfo> out;
    for (auto& c : kAll) {
      // Only conversion from the character set to UTF-8 is tried, so an entry is kept when that
      // direction opens.
      iconv_t cd = iconv_open("UTF-8", c.Name.c_str());
      if (cd == reinterpret_cast<iconv_t>(-1)) continue;
      iconv_close(cd);
      out.push_back(c);
    }
    return out;
  }();
  return list;
}

}  // namespace ferrodisk::sftp
