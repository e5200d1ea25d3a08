// Per-user data protection: bytes in, opaque bytes out; only the same user on the same machine
// gets them back. Used for the secrets kept in profile files.
//
// The key is derived (HKDF-SHA256) from a random per-user master key, the machine id and the
// user id; the bytes are sealed with AES-256-GCM. The master key lives in a private folder
// outside the profile folder ($XDG_DATA_HOME/Ferrodisk/master.key, else
// ~/.local/share/Ferrodisk/master.key), created once with mode 0600. It is never logged.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace ferrodisk {

class EDataProtectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Who and where: the inputs of the key derivation besides the master key.
struct TDataProtectionIdentity {
  std::string MachineId;      // /etc/machine-id, else /var/lib/dbus/machine-id, else empty
  uid_t Uid = 0;              // getuid()
  std::string MasterKeyFile;  // see above
};

// The identity of this process (environment read at each call).
TDataProtectionIdentity CurrentDataProtectionIdentity();
// Replaces the identity used by ProtectData/UnprotectData (tests: another user or machine);
// std::nullopt goes back to the real one.
void SetDataProtectionIdentity(std::optional<TDataProtectionIdentity> Identity);

// Seals Data. Throws EDataProtectionError when the master key cannot be read or created.
[[nodiscard]] std::vector<std::uint8_t> ProtectData(std::span<const std::uint8_t> Data);
// Opens what ProtectData sealed. False (Data untouched) for anything else: another user,
// machine or master key, damaged or foreign bytes, a missing master key.
[[nodiscard]] bool UnprotectData(std::span<const std::uint8_t> Protected, std::vector<std::uint8_t>& Data);

}  // namespace ferrodisk
