// The HTTP proxy authentication schemes: Basic, Digest (RFC 7616) and NTLM (NTLMv2 responses).
// Pure functions over text and bytes so that each can be checked against known vectors.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sftp/PublicKey.h"

namespace ferrodisk::sftp {

using TBytes = std::vector<std::uint8_t>;

// "Basic <base64(user:password)>"
std::string BasicAuthorization(const std::string& user, const std::string& password);

// One challenge of a Proxy-Authenticate header: the scheme ("Digest") and its parameters with
// lower-case names; Token68 holds a bare token (NTLM's base64 message).
struct TAuthChallenge {
  std::string Scheme;
  std::map<std::string, std::string> Params;
  std::string Token68;
};
// Parses one header value; several comma-separated challenges in one value are split.
std::vector<TAuthChallenge> ParseAuthChallenges(const std::string& headerValue);

// The Authorization value for a Digest challenge (qop "auth" or none; MD5, SHA-256,
// SHA-512-256 and their -sess variants; userhash). Throws std::invalid_argument for an
// algorithm or qop it cannot answer. cnonce empty = a random one.
std::string DigestAuthorization(const TAuthChallenge& challenge, const std::string& user,
                                const std::string& password, const std::string& method,
                                const std::string& uri, const std::string& cnonce = {},
                                unsigned nonceCount = 1);

// NTLM: the NEGOTIATE message, and the AUTHENTICATE message answering a CHALLENGE message.
TBytes NtlmNegotiateMessage();
struct TNtlmChallenge {
  std::uint32_t Flags = 0;
  std::uint8_t ServerChallenge[8] = {};
  TBytes TargetInfo;
  std::string TargetName;  // as sent (UTF-16LE bytes converted to UTF-8)
};
// Throws std::invalid_argument for a malformed message.
TNtlmChallenge ParseNtlmChallenge(const TBytes& message);
// user may be "DOMAIN\user" or "user@DOMAIN". clientChallenge/timestamp are for tests; when
// empty, random bytes and the server's (or the current) time are used.
TBytes NtlmAuthenticateMessage(const TNtlmChallenge& challenge, const std::string& user,
                               const std::string& password, const TBytes& clientChallenge = {},
                               std::uint64_t timestamp = 0);

// NTOWFv2 (the response key) and the LMv2 response, exposed for the known-answer tests.
TBytes NtlmV2ResponseKey(const std::string& user, const std::string& domain, const std::string& password);
TBytes NtlmLmV2Response(const TBytes& responseKey, const std::uint8_t serverChallenge[8],
                        const TBytes& clientChallenge);
TBytes NtlmNtProof(const TBytes& responseKey, const std::uint8_t serverChallenge[8], const TBytes& blob);

}  // namespace ferrodisk::sftp
