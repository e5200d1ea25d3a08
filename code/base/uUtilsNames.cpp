// File-name tokens, server paths and text helpers.
#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/uUtils.h"

namespace ferrodisk {

namespace {

// Pairs each character that a file name may not hold with a four-character "$xx$" token.
// EncodeFileName, DecodeFileName and TokenVolumePath all read this one table, so a pair added here
// changes all three.
struct TToken {
  char Char;
  const char* Text;
};
constexpr TToken kTokens[] = {{'"', "$qt$"}, {'*', "$ak$"}, {'/', "$fs$"},
                              {':', "$cl$"}, {'<', "$lt$"}, {'>', "$gt$"},
                              {'?', "$qn$"}, {'\\', "$bs$"}, {'|', "$pp$"}};

// Searches the nine pairs in order; nullptr means the character passes through unchanged.
const char* TokenFor(char C) {
  for (const auto& T : kTokens)
    if (T.Char == C) return T.Text;
  return nullptr;
}

// "::1", "fe80::1%eth0": host names hold no ":", so such a text is an address or nothing.
bool IsIPv6Literal(const std::string& Text) {
  in6_addr Address{};
  return inet_pton(AF_INET6, Text.substr(0, Text.find('%')).c_str(), &Address) == 1;
}

}  // namespace

// Replaces each listed character by its token and copies every other byte, so "a:b?" becomes
// "a$cl$b$qn$". '$' itself is not escaped.
std::string EncodeFileName(const std::string& Name) {
  std::string Out;
  Out.reserve(Name.size());
  for (char C : Name) {
    if (const char* Token = TokenFor(C))
      Out += Token;
    else
      Out += C;
  }
  return Out;
}

// Reverses EncodeFileName. At each '$' with at least four bytes left, those four bytes are
// compared case-insensitively against every token, so "$CL$" also yields ':'. A '$' that starts no
// token, as in "$x$" or a trailing "$ab", is copied as a plain byte.
std::string DecodeFileName(const std::string& Text) {
  std::string Out;
  Out.reserve(Text.size());
  size_t I = 0;
  while (I < Text.size()) {
    if (Text[I] == '$' && I + 3 < Text.size()) {
      const TToken* Match = nullptr;
      for (const auto& T : kTokens)
        if (strncasecmp(Text.c_str() + I, T.Text, 4) == 0) Match = &T;
      if (Match) {
        Out += Match->Char;
        I += 4;
        continue;
      }
    }
    Out += Text[I++];
  }
  return Out;
}

// Exchanges the two slash kinds in one pass, so "a/b\c" becomes "a\b/c"; applying it twice
// restores the input.
std::string SwapSlashes(const std::string& Path) {
  std::string Out = Path;
  for (char& C : Out) {
    if (C == '\\')
      C = '/';
    else if (C == '/')
      C = '\\';
  }
  return Out;
}

// Works like EncodeFileName, except that backslashes stay as they are and each '/' becomes the
// backslash token. For example, "C:/x" gives "C$cl$$bs$x".
std::string TokenVolumePath(const std::string& VolumePath) {
  std::string Out;
  Out.reserve(VolumePath.size());
  for (char C : VolumePath) {
    if (C == '\\')
      Out += C;
    else if (C == '/')
      Out += TokenFor('\\');
    else if (const char* Token = TokenFor(C))
      Out += Token;
    else
      Out += C;
  }
  return Out;
}

// Accepts "host", "host:port", "[v6]" or "[v6]:port". "[::1]:2222" gives host "::1" and port 2222,
// and "::1" has two colons, so the whole text is the host. "[::1" and "[h]x" set BadForm; "h:0",
// "h:" and "h:70000" set BadPort. An empty text yields an empty host with no flag set.
TServerAddress SplitServerAddress(const std::string& Text) {
  TServerAddress Out;
  std::string PortText;
  bool HasPort = false;
  if (!Text.empty() && Text.front() == '[') {
    const size_t Close = Text.find(']');
    if (Close == std::string::npos) {
      Out.BadForm = true;
      return Out;
    }
    Out.Host = Text.substr(1, Close - 1);
    const std::string Rest = Text.substr(Close + 1);
    if (!Rest.empty()) {
      if (Rest.front() != ':') {
        Out.BadForm = true;
        return Out;
      }
      HasPort = true;
      PortText = Rest.substr(1);
    }
  } else {
    const size_t Colon = Text.find(':');
    // Two colons or more: an IPv6 literal, which takes a port only in brackets.
    if (Colon != std::string::npos && Text.find(':', Colon + 1) == std::string::npos) {
      Out.Host = Text.substr(0, Colon);
      HasPort = true;
      PortText = Text.substr(Colon + 1);
    } else {
      Out.Host = Text;
    }
  }
  // Rejects an empty host taken from a non-empty text, such as "[]" or ":22". It also rejects any
  // host with a colon that inet_pton does not accept as IPv6, such as "[a:b]".
  if ((Out.Host.empty() && !Text.empty()) || (Out.Host.find(':') != std::string::npos && !IsIPv6Literal(Out.Host))) {
    Out.BadForm = true;
    return Out;
  }
  if (HasPort) {
    int Port = 0;
    // Allowing at most five digits keeps std::stoi from throwing on long digit runs; the range
    // check below then covers 65536 to 99999.
    const bool Digits = !PortText.empty() && PortText.size() <= 5 &&
                        PortText.find_first_not_of("0123456789") == std::string::npos;
    if (Digits) Port = std::stoi(PortText);
    if (!Digits || Port < 1 || Port > 65535)
      Out.BadPort = true;
    else
      Out.Port = Port;
  }
  return Out;
}

// Inverse of SplitServerAddress: port 22 is left out, and a host with a colon is bracketed, so
// ("::1", 2222) gives "[::1]:2222".
std::string JoinServerAddress(const std::string& Host, int Port) {
  if (Port == 22) return Host;
  const bool V6 = Host.find(':') != std::string::npos;
  return (V6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
}

std::string IncludeTrailingSlash(const std::string& Path) {
  if (!Path.empty() && Path.back() == '/') return Path;
  return Path + "/";
}

// "/a/b" gives "b", "/a/" gives "", and a text without '/' comes back whole.
std::string ExtractServerFileName(const std::string& Path) {
  size_t P = Path.rfind('/');
  return P == std::string::npos ? Path : Path.substr(P + 1);
}

// "/a/b" gives "/a", "/a" gives "/", and "b" gives an empty text.
std::string ExtractServerParent(const std::string& Path) {
  size_t P = Path.rfind('/');
  if (P == std::string::npos) return {};
  if (P == 0) return "/";
  return Path.substr(0, P);
}

// TDateTime counts days, so multiplying by 86400 gives seconds. Truncating drops the fraction of a
// second, toward zero for negative values.
TDateTime ClearMilliseconds(TDateTime Time) {
  return std::trunc(Time * 86400.0) / 86400.0;
}

std::chrono::system_clock::time_point ClearMilliseconds(std::chrono::system_clock::time_point Time) {
  // Truncation towards zero, like the day-count form, also before 1970.
  auto Since = Time.time_since_epoch();
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration_cast<std::chrono::seconds>(Since)));
}

std::string MakeShareName(const std::string& Name) {
  static constexpr char kReplaced[] = "\"*+,/:;<=>?[\\]|";
  std::string Out = Name;
  // The '\0' test is needed because strchr finds the terminator when asked for '\0', which would
  // turn NUL bytes into '_'.
  for (char& C : Out)
    if (C != '\0' && std::strchr(kReplaced, C)) C = '_';
  return Out;
}

std::string ReplaceChar(const std::string& Text, char Old, char New) {
  std::string Out = Text;
  for (char& C : Out)
    if (C == Old) C = New;
  return Out;
}

std::string FormatByteSize(std::int64_t Size) {
  // Negative sizes are shown as bare numbers without a unit.
  if (Size < 0) return std::to_string(Size);
  if (Size < 1024) return std::to_string(Size) + " bytes";
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  // The unit that keeps the number below 1000, as the shell's text does ("0.97 MB").
  using U128 = unsigned __int128;
  // Uses 128 bits because Bytes * Scale below can exceed 64 bits for sizes near the int64 maximum.
  const U128 Bytes = static_cast<U128>(Size);
  int Unit = 0;
  U128 Divisor = 1024;
  while (Bytes / Divisor >= 1000 && Unit < 5) {
    Divisor *= 1024;
    ++Unit;
  }
  // Three significant digits, cut rather than rounded; integers keep it exact.
  const U128 Whole = Bytes / Divisor;
  const int Decimals = Whole < 10 ? 2 : Whole < 100 ? 1 : 0;
  const unsigned Scale = Decimals == 2 ? 100 : Decimals == 1 ? 10 : 1;
  // For 1,058,000 bytes: 1,058,000 / 1024 = 1033 is at least 1000, so the unit is MB. Whole is 1,
  // which gives two decimals. Scaled = 105,800,000 / 1,048,576 = 100, printed as "1" with fraction
  // "0" padded to "00", so the result is "1.00 MB".
  const U128 Scaled = Bytes * Scale / Divisor;
  std::string Text = std::to_string(static_cast<unsigned long long>(Scaled / Scale));
  if (Decimals > 0) {
    std::string Frac = std::to_string(static_cast<unsigned long long>(Scaled % Scale));
    Text += "." + std::string(Decimals - Frac.size(), '0') + Frac;
  }
  return Text + " " + kUnits[Unit];
}

// "%s" takes the next argument in order and becomes nothing once the list runs out; "%%" yields
// "%". Any other '%' pair and a final '%' are copied, so ("%s of %s (%d%%)", {"1","2"}) gives "1
// of 2 (%d%)". Surplus arguments are ignored.
std::string FormatText(const std::string& Format, std::initializer_list<std::string> Args) {
  std::string Out;
  auto Next = Args.begin();
  for (size_t I = 0; I < Format.size(); ++I) {
    if (Format[I] == '%' && I + 1 < Format.size()) {
      if (Format[I + 1] == 's') {
        if (Next != Args.end()) Out += *Next++;
        ++I;
        continue;
      }
      if (Format[I + 1] == '%') {
        Out += '%';
        ++I;
        continue;
      }
    }
    Out += Format[I];
  }
  return Out;
}

// Byte by byte: a name from a server may hold a NUL, and the locale must not fold other bytes.
bool SameText(const std::string& A, const std::string& B) {
  return A.size() == B.size() &&
         std::equal(A.begin(), A.end(), B.begin(), [](char a, char b) { return LowerAscii(a) == LowerAscii(b); });
}

bool StartsWithText(const std::string& Text, const std::string& Prefix) {
  // The size check comes first, so substr never cuts a prefix longer than Text.
  return Text.size() >= Prefix.size() && SameText(Text.substr(0, Prefix.size()), Prefix);
}

// Folds only 'A' to 'Z'; bytes above 127 stay as they are.
char LowerAscii(char C) noexcept { return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C; }

std::string LowerAscii(std::string Text) {
  for (char& C : Text) C = LowerAscii(C);
  return Text;
}

}  // namespace ferrodisk
