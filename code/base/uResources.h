// The program's string table: every user-visible text that more than one unit shares.
#pragma once

namespace ferrodisk {

// Caption of the main window, every message box and balloon, the SSH software name and the
// name of the startup entry.
inline constexpr char SAppTitle[] = "Ferrodisk 2017";
// Base name of the log, the dump and the settings file when no profile names them.
inline constexpr char SDefaultBaseName[] = "Ferrodisk";
inline constexpr char SNotAvailable[] = "n/a";
inline constexpr char SAppDescription[] = "Maps a folder on a SFTP server as a local drive";

// Command line.
inline constexpr char SInvalidCommand[] = "Invalid command in command line: %s";
inline constexpr char SParameterMissing[] = "Required command line parameter not specified: %s";
inline constexpr char SParameterInvalid[] = "Command line parameter \"%s\" has invalid value";
inline constexpr char SProfileNotFound[] = "Could not find profile: \"%s\"";
inline constexpr char SProfileUnreadable[] = "The file of profile \"%s\" could not be read and was left as it is: %s";

// Key loading.
inline constexpr char SKeyInvalidPublic[] = "The file contains invalid public key";
inline constexpr char SKeyInvalidPrivate[] = "The file contains invalid private key";
inline constexpr char SKeyReadFailed[] = "Failed to read from the file";
inline constexpr char SKeyAlgorithmUnsupported[] = "Key algorithm is not supported";
inline constexpr char SKeyNoPrivate[] = "The file does not contain private key";
inline constexpr char SKeyBadPassword[] = "The password is invalid for this key file";
inline constexpr char SKeyUnsupportedPem[] = "The key is stored using an unsupported PEM algorithm";
inline constexpr char SKeyUnsupportedCurve[] = "The key is based on a not supported elliptic curve";
inline constexpr char SKeyLoadFailedCode[] = "Failed to load the key. Error: 0x%.4X";
inline constexpr char SKeyLoadFailed[] = "Failed to load the key file. Reason:\r\n%s";

// Connection settings.
inline constexpr char SBadPort[] = "Port number must be between 1 and 65535";
inline constexpr char SServerRequired[] = "Server address is required";
inline constexpr char SServerAddressTooLong[] = "The server address is longer than 253 characters";
inline constexpr char SServerLabelTooLong[] = "A part of the server address between dots is longer than 63 characters";
inline constexpr char SServerAddressCharacter[] = "Character \"%s\" is not allowed in a server addresses";
inline constexpr char SNoProxyAddress[] = "No proxy host name nor ip address specified";
inline constexpr char SRootFolderNotOpened[] = "Cannot open the folder %s on the server";

}  // namespace ferrodisk
