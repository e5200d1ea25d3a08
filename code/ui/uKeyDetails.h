// How the server key dialogs describe a public key: fingerprints, algorithm, length, format and
// the date the key was added (kept in its comment as "yyyy-mm-dd").
#pragma once

#include <QLabel>
#include <string>

#include "sftp/PublicKey.h"

class QFormLayout;

namespace ferrodisk {

// The detail labels both dialogs show; DateAdded is null in the validation dialog.
struct TKeyDetailLabels {
  QLabel* FingerprintSHA = nullptr;
  QLabel* FingerprintMD = nullptr;
  QLabel* Algorithm = nullptr;
  QLabel* KeyLength = nullptr;
  QLabel* KeyFormat = nullptr;
  QLabel* DateAdded = nullptr;
};

// Creates the labels (objectNames lblFingerprintSHA, lblFingerpringMD, ...) in a form layout.
TKeyDetailLabels CreateKeyDetailLabels(QWidget* Parent, QFormLayout* Form, bool WithDate);
// Fills them from Key; without a key every label reads "n/a". NameEcdsa: the validation
// dialog names ECDSA keys, the info dialog shows them as an unknown code.
void ShowKeyDetails(const TKeyDetailLabels& Labels, const sftp::PublicKey* Key, bool NameEcdsa);

std::string KeyAlgorithmText(const sftp::PublicKey& Key, bool NameEcdsa);
std::string KeyFormatText(const sftp::PublicKey& Key);
// The date of a "yyyy-mm-dd" comment in the short date format of the system, else "n/a".
std::string KeyDateAddedText(const std::string& Comment);

}  // namespace ferrodisk
