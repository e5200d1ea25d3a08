// XML value helpers for the profile and settings files (over pugixml), and whole-file reading
// and crash-safe writing of those documents. Booleans are written "Yes" and "No".
#pragma once

#include <cstdint>
#include <pugixml.hpp>
#include <stdexcept>
#include <string>

namespace ferrodisk {

// Text of the first child element named Name (exact name): its text and CDATA children joined,
// as they stand; Default when there is no such child.
std::string ReadXmlText(const pugi::xml_node& Parent, const std::string& Name, const std::string& Default);
// ReadXmlText parsed as a decimal integer; Default when missing or unreadable.
int ReadXmlInteger(const pugi::xml_node& Parent, const std::string& Name, int Default);
std::int64_t ReadXmlInt64(const pugi::xml_node& Parent, const std::string& Name, std::int64_t Default);
// ParseYesNo of ReadXmlText.
bool ReadXmlBoolean(const pugi::xml_node& Parent, const std::string& Name, bool Default);
// ParseYesNo of the attribute of the first child element ElementName; Default when missing.
bool ReadXmlBooleanAttribute(const pugi::xml_node& Parent, const std::string& ElementName,
                             const std::string& AttributeName, bool Default);
// "Yes" -> true, "No" -> false (ignoring case); anything else gives Default.
bool ParseYesNo(const std::string& Text, bool Default);
// A strict decimal integer: optional sign and digits only, within the type's range.
bool TryParseInteger(const std::string& Text, std::int64_t& Value);

// The text of a node itself (its text and CDATA children joined).
std::string XmlNodeText(const pugi::xml_node& Node);

// Appends a child element Name holding one text node Value (possibly empty) and returns it.
pugi::xml_node AddXmlText(pugi::xml_node Parent, const std::string& Name, const std::string& Value);
pugi::xml_node AddXmlInteger(pugi::xml_node Parent, const std::string& Name, std::int64_t Value);
pugi::xml_node AddXmlBoolean(pugi::xml_node Parent, const std::string& Name, bool Value);
const char* YesNo(bool Value);

// Failures of reading or writing a whole document file. errno-style cause in Code.
class EXmlFileError : public std::runtime_error {
 public:
  EXmlFileError(const std::string& message, int code) : std::runtime_error(message), FCode(code) {}
  int Code() const noexcept { return FCode; }

 private:
  int FCode;
};

// Files larger than this are not parsed (they are not ours).
inline constexpr std::uintmax_t kMaxXmlFileSize = 16 * 1024 * 1024;

// Parses a document from a file's bytes. Returns false with a readable Error for bad XML or a
// file that is too large; throws EXmlFileError when the file cannot be opened or read.
bool LoadXmlFile(const std::string& Path, pugi::xml_document& Document, std::string& Error);
// Writes the document as UTF-8 with a byte-order mark and an XML declaration, to a temporary
// file beside Path that then replaces Path: a crash or a failed write never leaves a partial
// file, and the old file stays as it was on failure. Throws EXmlFileError.
void SaveXmlFile(const pugi::xml_document& Document, const std::string& Path, unsigned Mode = 0600);

}  // namespace ferrodisk
