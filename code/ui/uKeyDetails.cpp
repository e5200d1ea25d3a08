/*
 * Builds the read-only detail rows of a server key in a form layout and fills them from a
 * PublicKey. CreateKeyDetailLabels makes the labels and returns pointers to them; ShowKeyDetails
 * writes texts into the labels that exist. Labels left null (DateAdded when WithDate is false) are
 * skipped, so the same fill code serves layouts with and without a date row. A null or empty key
 * gives SNotAvailable in every row.
 */
#include "ui/uKeyDetails.h"

#include <QDate>
#include <QFormLayout>
#include <QLocale>

#include "base/uResources.h"
#include "base/uUtils.h"
#include "ui/uFormKit.h"

namespace ferrodisk {

namespace {

QLabel* Detail(QWidget* Parent, QFormLayout* Form, const char* Name, const char* Caption) {
  auto* L = Named(new QLabel(Parent), Name);
  L->setTextFormat(Qt::PlainText);
  // Selectable by mouse, so a fingerprint can be copied, though it cannot be edited.
  L->setTextInteractionFlags(Qt::TextSelectableByMouse);
  Form->addRow(Caption, L);
  return L;
}

}  // namespace

TKeyDetailLabels CreateKeyDetailLabels(QWidget* Parent, QFormLayout* Form, bool WithDate) {
  TKeyDetailLabels L;
  L.FingerprintSHA = Detail(Parent, Form, "lblFingerprintSHA", "SHA-1 Fingerprint:");
  L.FingerprintMD = Detail(Parent, Form, "lblFingerpringMD", "MD5 Fingerprint:");
  L.Algorithm = Detail(Parent, Form, "lblAlgorithm", "Algorithm:");
  L.KeyLength = Detail(Parent, Form, "lblKeyLength", "Key Length:");
  L.KeyFormat = Detail(Parent, Form, "lblKeyFormat", "Format:");
  // Without WithDate, DateAdded stays nullptr; Put in ShowKeyDetails skips it.
  if (WithDate) L.DateAdded = Detail(Parent, Form, "lblDateAdded", "Date Added:");
  return L;
}

std::string KeyAlgorithmText(const sftp::PublicKey& Key, bool NameEcdsa) {
  switch (Key.Type()) {
    case sftp::KeyType::Rsa: return "RSA";
    case sftp::KeyType::Dss: return "DSS";
    case sftp::KeyType::Ecdsa: return NameEcdsa ? "ECDSA" : "Unknown [0x0002]";
    // Most servers present this one today; a name says more than a code.
    case sftp::KeyType::Ed25519: return "Ed25519";
    default: return "Not specified";
  }
}

std::string KeyFormatText(const sftp::PublicKey& Key) {
  // Any format other than Rfc4716 is reported as OpenSSH.
  return Key.Format() == sftp::PublicKeyFormat::Rfc4716 ? "IETF" : "OpenSSH";
}

std::string KeyDateAddedText(const std::string& Comment) {
  // A cheap shape test first: exactly ten characters with dashes at index 4 and 7; anything else
  // gives SNotAvailable without parsing.
  if (Comment.size() != 10 || Comment[4] != '-' || Comment[7] != '-') return SNotAvailable;
  const QDate Date = QDate::fromString(Q(Comment), "yyyy-MM-dd");
  // The shape can still hold an impossible day or month, which makes QDate invalid; years below
  // 2000 or above 3000 are rejected as well.
  if (!Date.isValid() || Date.year() < 2000 || Date.year() > 3000) return SNotAvailable;
  return S(QLocale::system().toString(Date, QLocale::ShortFormat));
}

void ShowKeyDetails(const TKeyDetailLabels& L, const sftp::PublicKey* Key, bool NameEcdsa) {
  // Has is false both for a null pointer and for an empty key, and Key is dereferenced only when
  // Has is true.
  const bool Has = Key && !Key->IsEmpty();
  const auto Put = [](QLabel* Label, const std::string& Text) {
    if (Label) Label->setText(Q(Text));
  };
  Put(L.FingerprintSHA, Has ? KeyFingerprintText(Key->Sha1()) : SNotAvailable);
  Put(L.FingerprintMD, Has ? KeyFingerprintText(Key->Md5()) : SNotAvailable);
  Put(L.Algorithm, Has ? KeyAlgorithmText(*Key, NameEcdsa) : SNotAvailable);
  // For example, 2048 bits reads "2048 bits".
  Put(L.KeyLength, Has ? std::to_string(Key->Bits()) + " bits" : SNotAvailable);
  Put(L.KeyFormat, Has ? KeyFormatText(*Key) : SNotAvailable);
  Put(L.DateAdded, Has ? KeyDateAddedText(Key->Comment()) : SNotAvailable);
}

}  // namespace ferrodisk
