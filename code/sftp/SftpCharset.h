// File-name character sets: server bytes <-> UTF-8 through iconv.
#pragma once

#include <iconv.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ferrodisk::sftp {

// How names travel on the wire.
enum class TSftpNameEncoding {
  Raw,      // bytes passed unchanged (v3 without UTF-8 and without a remote charset)
  Utf8,     // UTF-8, validated both ways
  Charset,  // the remote charset, converted by iconv
};

class TSftpCharset {
 public:
  TSftpCharset() = default;
  // Converts names between UTF-8 and charset (an iconv name such as "ISO-8859-1").
  // Throws std::invalid_argument when iconv does not know it.
  explicit TSftpCharset(const std::string& charset);
  static TSftpCharset Utf8();

  TSftpNameEncoding Encoding() const { return FEncoding; }
  const std::string& Name() const { return FName; }

  // A server name in UTF-8; EProtocolError when the bytes are not valid in the charset.
  std::string FromServer(std::string_view bytes) const;
  // A UTF-8 name in the server's charset; ESftpStatusError(SSH_FX_INVALID_FILENAME) when it
  // cannot be expressed there.
  std::string ToServer(std::string_view utf8) const;

 private:
  struct IconvCloser {
    void operator()(void* cd) const;
  };
  using IconvPtr = std::shared_ptr<void>;
  TSftpNameEncoding FEncoding = TSftpNameEncoding::Raw;
  std::string FName;
  // iconv descriptors keep shift state; each conversion resets it first. Shared between copies:
  // one thread uses a session at a time.
  IconvPtr FFromServer, FToServer;
};

struct TSftpCharsetInfo {
  std::string Name;         // iconv name, stored in profiles
  std::string Description;  // shown in the advanced dialog
};
// Character sets offered for file names, only those this system's iconv can convert.
const std::vector<TSftpCharsetInfo>& AvailableCharsets();

}  // namespace ferrodisk::sftp
