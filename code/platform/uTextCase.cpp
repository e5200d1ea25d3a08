/*
 * Compares two UTF-8 strings letter by letter with case ignored. Each side is decoded one code
 * point at a time, and both code points are mapped to upper case before the comparison. ASCII
 * letters are mapped by a fixed offset. Other code points go through a C.UTF-8 locale that is
 * created once and kept for the life of the process.
 */
#include "platform/uTextCase.h"

#include <locale.h>

#include <cstdint>
#include <cwctype>

namespace ferrodisk {
namespace {

// Case folding without touching the process's locale.
locale_t FoldLocale() {
  // The static is initialised once, also across threads; if the locale cannot be created it stays
  // null, and Fold then leaves non-ASCII code points unchanged.
  static locale_t L = [] {
    locale_t X = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return X;
  }();
  return L;
}

// Decodes one UTF-8 sequence; an invalid byte comes back as itself with a high marker.
std::uint32_t NextCodePoint(const std::string& S, std::size_t& I) {
  auto Byte = [&](std::size_t K) { return static_cast<unsigned char>(S[K]); };
  unsigned char C = Byte(I);
  // The length comes from the lead byte. For 0xC3 0xA9: 0xC3>>5 is 6, so Len is 2; V = 0xC3 & 0x1F
  // = 3, then (3<<6)|0x29 = 0xE9.
  int Len = C < 0x80 ? 1 : (C >> 5) == 6 ? 2 : (C >> 4) == 14 ? 3 : (C >> 3) == 30 ? 4 : 0;
  if (Len == 0 || I + Len > S.size()) {
    ++I;
    // The high bit keeps a bad byte from equalling any decoded code point; only one byte is
    // consumed, so the bytes after it are decoded afresh.
    return 0x80000000u | C;
  }
  std::uint32_t V = Len == 1 ? C : C & (0x7F >> Len);
  for (int K = 1; K < Len; ++K) {
    unsigned char N = Byte(I + K);
    if ((N & 0xC0) != 0x80) {
      ++I;
      return 0x80000000u | C;
    }
    V = (V << 6) | (N & 0x3F);
  }
  I += Len;
  return V;
}

std::uint32_t Fold(std::uint32_t C) {
  if (C & 0x80000000u) return C;
  if (C < 0x80) return (C >= 'a' && C <= 'z') ? C - 32 : C;
  locale_t L = FoldLocale();
  if (L == static_cast<locale_t>(0)) return C;
  return static_cast<std::uint32_t>(::towupper_l(static_cast<wint_t>(C), L));
}

}  // namespace

bool SameTextIgnoringCase(const std::string& A, const std::string& B) {
  std::size_t I = 0, J = 0;
  while (I < A.size() && J < B.size())
    if (Fold(NextCodePoint(A, I)) != Fold(NextCodePoint(B, J))) return false;
  // Both strings must be used up, so "ab" against "abc" is false.
  return I == A.size() && J == B.size();
}

}  // namespace ferrodisk
