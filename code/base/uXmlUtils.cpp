// XML value helpers and document files.
#include "base/uXmlUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <sstream>

namespace ferrodisk {

namespace {

// b must be NUL-terminated. Only 'A' to 'Z' are folded, so non-ASCII bytes must match exactly.
bool SameAsciiNoCase(const std::string& a, const char* b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Writes all of Data to fd, retrying short writes.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may accept fewer bytes than asked; the loop advances past those and writes the rest.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Joins only the direct text and CDATA children and skips text inside child elements, so
// <a>x<b>y</b>z</a> gives "xz".
std::string XmlNodeText(const pugi::xml_node& Node) {
  std::string text;
  for (pugi::xml_node child = Node.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  return text;
}

std::string ReadXmlText(const pugi::xml_node& Parent, const std::string& Name, const std::string& Default) {
  const pugi::xml_node child = Parent.child(Name.c_str());
  // A missing element yields Default, while a present but empty element yields an empty text.
  return child ? XmlNodeText(child) : Default;
}

// Accepts an optional sign and at least one decimal digit, with nothing else such as spaces; on
// false, Value is left untouched. The limit allows 2^63 only for negatives, so
// "-9223372036854775808" parses and "9223372036854775808" fails.
bool TryParseInteger(const std::string& Text, std::int64_t& Value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < Text.size() && (Text[i] == '-' || Text[i] == '+')) negative = Text[i++] == '-';
  if (i == Text.size()) return false;
  std::uint64_t v = 0;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (; i < Text.size(); ++i) {
    if (Text[i] < '0' || Text[i] > '9') return false;
    const unsigned d = static_cast<unsigned>(Text[i] - '0');
    // v * 10 + d stays within limit exactly when v is at most (limit - d) / 10, so the check stops
    // overflow before it happens.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  // 0 - v in unsigned arithmetic gives the two's-complement pattern, so v = 2^63 becomes the int64
  // minimum.
  Value = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

// Returns Default for a missing element, non-numeric text or a value outside int.
int ReadXmlInteger(const pugi::xml_node& Parent, const std::string& Name, int Default) {
  std::int64_t v = 0;
  if (!TryParseInteger(ReadXmlText(Parent, Name, {}), v) || v < std::numeric_limits<int>::min() ||
      v > std::numeric_limits<int>::max())
    return Default;
  return static_cast<int>(v);
}

std::int64_t ReadXmlInt64(const pugi::xml_node& Parent, const std::string& Name, std::int64_t Default) {
  std::int64_t v = 0;
  return TryParseInteger(ReadXmlText(Parent, Name, {}), v) ? v : Default;
}

// Accepts only "yes" or "no" in any case; other text, such as "true" or "1", gives Default.
bool ParseYesNo(const std::string& Text, bool Default) {
  if (SameAsciiNoCase(Text, "yes")) return true;
  if (SameAsciiNoCase(Text, "no")) return false;
  return Default;
}

bool ReadXmlBoolean(const pugi::xml_node& Parent, const std::string& Name, bool Default) {
  return ParseYesNo(ReadXmlText(Parent, Name, {}), Default);
}

bool ReadXmlBooleanAttribute(const pugi::xml_node& Parent, const std::string& ElementName,
                             const std::string& AttributeName, bool Default) {
  // A missing element gives pugixml's empty node, whose attribute lookup is also empty, so the
  // result falls to Default.
  const pugi::xml_attribute a = Parent.child(ElementName.c_str()).attribute(AttributeName.c_str());
  return a ? ParseYesNo(a.value(), Default) : Default;
}

// Written with a capital letter, which ParseYesNo reads back case-insensitively.
const char* YesNo(bool Value) { return Value ? "Yes" : "No"; }

// Returns the new element so callers can add attributes or children to it.
pugi::xml_node AddXmlText(pugi::xml_node Parent, const std::string& Name, const std::string& Value) {
  pugi::xml_node e = Parent.append_child(Name.c_str());
  e.append_child(pugi::node_pcdata).set_value(Value.c_str());
  return e;
}

pugi::xml_node AddXmlInteger(pugi::xml_node Parent, const std::string& Name, std::int64_t Value) {
  return AddXmlText(Parent, Name, std::to_string(Value));
}

pugi::xml_node AddXmlBoolean(pugi::xml_node Parent, const std::string& Name, bool Value) {
  return AddXmlText(Parent, Name, YesNo(Value));
}

// Failures to open, inspect or read the file throw EXmlFileError carrying errno. A file that is
// too large or does not parse returns false with Error set; true means Document holds the parsed
// file.
bool LoadXmlFile(const std::string& Path, pugi::xml_document& Document, std::string& Error) {
  // Non-blocking open: a FIFO or device in the file's place must not hang us.
  const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw EXmlFileError(std::strerror(errno), errno);
  struct stat st {};
  // Anything but a regular file is refused, and a directory reports EISDIR.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = S_ISDIR(st.st_mode) ? EISDIR : S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    throw EXmlFileError(std::strerror(e), e);
  }
  // The size is checked before reading and again while reading, since the file may grow in
  // between.
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxXmlFileSize) {
    ::close(fd);
    Error = "The file is too large (" + std::to_string(st.st_size) + " bytes)";
    return false;
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      throw EXmlFileError(std::strerror(e), e);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxXmlFileSize) {  // grew while we read
      ::close(fd);
      Error = "The file is too large";
      return false;
    }
  }
  ::close(fd);
  // Whitespace-only text is kept when it is an element's only content (texts are not trimmed).
  const pugi::xml_parse_result r =
      Document.load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_auto);
  if (!r) {
    // The offset locates the parse error within the file's bytes.
    Error = std::string(r.description()) + " at offset " + std::to_string(r.offset);
    return false;
  }
  return true;
}

void SaveXmlFile(const pugi::xml_document& Document, const std::string& Path, unsigned Mode) {
  std::ostringstream out;
  // The UTF-8 byte order mark and the declaration are written here; format_no_declaration keeps
  // pugixml from adding a second declaration.
  out << "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  Document.save(out, "  ", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
  const std::string bytes = out.str();

  // The temp file lies in the same folder, so the rename below replaces Path in one step on the
  // same file system, leaving either the old file or the new one.
  std::string temp = Path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw EXmlFileError(std::strerror(errno), errno);
  int err = 0;
  // fchmod applies Mode because mkstemp creates the file for the owner only. fsync puts the data
  // on disk before the rename makes it visible.
  if (::fchmod(fd, Mode) != 0 || !WriteAll(fd, bytes.data(), bytes.size()) || ::fsync(fd) != 0) err = errno ? errno : EIO;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), Path.c_str()) != 0) err = errno;
  // On any failure the temp file is removed before throwing, so Path keeps its old content.
  if (err != 0) {
    ::unlink(temp.c_str());
    throw EXmlFileError(std::strerror(err), err);
  }
  // Make the rename itself durable.
  const auto slash = Path.rfind('/');
  // "a.xml" gives ".", "/a.xml" gives "/" and "/x/a.xml" gives "/x". Errors opening or syncing the
  // folder are ignored.
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : Path.substr(0, slash));
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace ferrodisk
