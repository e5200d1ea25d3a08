/*
 * Edits a profile's trusted server key in a modal dialog. Execute copies the caller's key into
 * FKey, shows it along with the accept-any box, and on OK moves FKey and the box back to the
 * caller. Import reads a public-key file, parses it and stamps the day as its comment. Export
 * writes the key with CRLF line ends through QSaveFile. Clear drops the key after a confirmation.
 * After each change ShowKey refreshes the labels, and UpdateButtons enables Export and Clear only
 * while a key is held.
 */
#include "ui/fServerKeyInfo.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSaveFile>
#include <QVBoxLayout>
#include <QFileInfo>
#include <filesystem>
#include <fstream>

#include "base/uUtils.h"
#include "ui/uDialogs.h"
#include "ui/uFormKit.h"

namespace ferrodisk {

namespace {

// Shared by both file dialogs: .pub files are offered first, with any file as the fallback.
constexpr char SKeyFilter[] = "Public Keys (*.pub);;All Files (*)";

// The whole file, or an exception with the reason.
std::string ReadKeyFile(const std::string& FileName) {
  std::error_code Ec;
  // The size is checked before reading. A missing file gives the error's message, 0 bytes is
  // refused, and anything over kMaxPublicKeyFile (102400 bytes) is refused too. The buffer is then
  // sized to exactly that length.
  const auto Size = std::filesystem::file_size(FileName, Ec);
  if (Ec) throw std::runtime_error(Ec.message() + ": " + FileName);
  if (Size == 0) throw std::runtime_error("File is empty: " + FileName);
  if (Size > kMaxPublicKeyFile) throw std::runtime_error("File is too large: " + FileName);
  std::ifstream In(FileName, std::ios::binary);
  std::string Text(static_cast<std::size_t>(Size), '\0');
  // If the file shrank after the size was taken, fewer bytes arrive and the read fails.
  if (!In.read(Text.data(), static_cast<std::streamsize>(Text.size())))
    throw std::runtime_error("Cannot read the file: " + FileName);
  return Text;
}

}  // namespace

TfrmServerKeyInfo::TfrmServerKeyInfo(QWidget* Parent) : QDialog(Parent) {
  setObjectName("frmServerKeyInfo");
  setWindowTitle("Server Key Info");
  auto* Form = new QFormLayout;
  Details = CreateKeyDetailLabels(this, Form, true);
  cbxAcceptAnyKey = Named(new QCheckBox("Accept any server key, even if it differs from the trusted one specified here",
                                        this),
                          "cbxAcceptAnyKey");
  lblSecurityNotice = Named(new QLabel("NOT SECURE !!!\nPlease be aware of what you are doing!", this),
                            "lblSecurityNotice");
  lblSecurityNotice->setAlignment(Qt::AlignCenter);
  lblSecurityNotice->setStyleSheet("color: red");
  btnImport = Named(new QPushButton("&Import...", this), "btnImport");
  btnExport = Named(new QPushButton("&Export...", this), "btnExport");
  btnClear = Named(new QPushButton("C&lear", this), "btnClear");
  for (QPushButton* B : {btnImport, btnExport, btnClear}) B->setAutoDefault(false);
  dlgImportKey = Named(new QFileDialog(this, "Import SSH Key", QString(), SKeyFilter), "dlgImportKey");
  dlgImportKey->setFileMode(QFileDialog::ExistingFile);
  dlgImportKey->setAcceptMode(QFileDialog::AcceptOpen);
  dlgExportKey = Named(new QFileDialog(this, "Export SSH Key", QString(), SKeyFilter), "dlgExportKey");
  dlgExportKey->setFileMode(QFileDialog::AnyFile);
  dlgExportKey->setAcceptMode(QFileDialog::AcceptSave);
  connect(btnImport, &QPushButton::clicked, this, [this] {
    if (dlgImportKey->exec() == QDialog::Accepted && !dlgImportKey->selectedFiles().isEmpty())
      ImportFile(S(dlgImportKey->selectedFiles().first()));
  });
  connect(btnExport, &QPushButton::clicked, this, [this] {
    // The save dialog is preset to "<profile>.pub" only when it holds no file or a directory, so a
    // later export proposes the file chosen last time. Example: profile "work" first proposes
    // work.pub.
    if (dlgExportKey->selectedFiles().value(0).isEmpty() || QFileInfo(dlgExportKey->selectedFiles().value(0)).isDir())
      dlgExportKey->selectFile(Q(FProfileName + ".pub"));
    if (dlgExportKey->exec() == QDialog::Accepted && !dlgExportKey->selectedFiles().isEmpty())
      ExportFile(S(dlgExportKey->selectedFiles().first()));
  });
  connect(btnClear, &QPushButton::clicked, this, [this] { btnClearClick(); });
  auto* Keys = new QHBoxLayout;
  Keys->addWidget(btnImport);
  Keys->addWidget(btnExport);
  Keys->addWidget(btnClear);
  Keys->addStretch(1);
  auto* Layout = new QVBoxLayout(this);
  Layout->addLayout(Form);
  Layout->addLayout(Keys);
  Layout->addWidget(cbxAcceptAnyKey);
  Layout->addWidget(lblSecurityNotice);
  Layout->addWidget(OkCancelButtons(this));
  setMinimumWidth(520);
}

void TfrmServerKeyInfo::ShowKey() { ShowKeyDetails(Details, FKey.get(), false); }

void TfrmServerKeyInfo::UpdateButtons() {
  btnExport->setEnabled(FKey != nullptr);
  btnClear->setEnabled(FKey != nullptr);
}

bool TfrmServerKeyInfo::ImportFile(const std::string& FileName) {
  std::string Text;
  try {
    Text = ReadKeyFile(FileName);
  } catch (const std::exception& E) {
    ShowError(this, std::string("Failed to read from file. Reason:\r\n") + E.what());
    return false;
  }
  // The key is parsed into a fresh object and moves into FKey only after parsing succeeds. A
  // failed import therefore leaves the current key and labels unchanged.
  auto Key = std::make_unique<sftp::PublicKey>();
  try {
    *Key = sftp::PublicKey::Parse(Text);
  } catch (const sftp::ESftpClientError& E) {
    // A parse error with code 0 still shows a number, kInvalidPublicKeyCode. The code prints as at
    // least four hex digits, so 18 shows as 0x0012.
    const int Code = E.Code() ? E.Code() : sftp::kInvalidPublicKeyCode;
    ShowError(this, S(QString::asprintf("Failed to import a key from the file. Error: 0x%.4x", Code)));
    return false;
  }
  // The comment becomes TodayText's text, replacing whatever comment Parse produced.
  Key->SetComment(TodayText());
  FKey = std::move(Key);
  ShowKey();
  UpdateButtons();
  return true;
}

bool TfrmServerKeyInfo::ExportFile(const std::string& FileName) {
  // UpdateButtons disables Export without a key; this check covers direct calls.
  if (!FKey) return false;
  // The exported text never carries the comment (the date the key was added).
  std::string Text = FKey->Export();
  std::string Crlf;
  // Each bare LF gets a CR in front, while an existing CRLF is copied as is. Example: "a\nb\r\n"
  // becomes "a\r\nb\r\n".
  for (std::size_t I = 0; I < Text.size(); ++I) {
    if (Text[I] == '\n' && (I == 0 || Text[I - 1] != '\r')) Crlf += '\r';
    Crlf += Text[I];
  }
  QSaveFile Out(Q(FileName));
  // QSaveFile writes a temporary file, and commit replaces the target only when open and write
  // both succeeded. A failure at any of the three steps leaves an existing file as it was and
  // reports errorString.
  if (!Out.open(QIODevice::WriteOnly) || Out.write(Crlf.data(), static_cast<qint64>(Crlf.size())) < 0 ||
      !Out.commit()) {
    ShowError(this, "Failed to write the exported server key. Reason:\r\n" + S(Out.errorString()));
    return false;
  }
  return true;
}

void TfrmServerKeyInfo::btnClearClick() {
  // Only the dialog's copy is cleared. The caller's key changes only if the dialog then ends with
  // OK.
  if (ShowQuestion(this, FormatText("Are you sure you want to clear the server key for %s?", {FProfileName})) != mrYes)
    return;
  FKey.reset();
  ShowKey();
  UpdateButtons();
}

bool TfrmServerKeyInfo::Execute(const std::string& ProfileName, std::unique_ptr<sftp::PublicKey>& Key,
                                bool& AcceptAny, QWidget* Parent) {
  TfrmServerKeyInfo Form(Parent);
  Form.FProfileName = ProfileName;
  // The dialog works on a copy, and a caller key that IsEmpty starts the dialog with no key. In
  // that case Export and Clear begin disabled.
  if (Key && !Key->IsEmpty()) Form.FKey = std::make_unique<sftp::PublicKey>(*Key);
  Form.cbxAcceptAnyKey->setChecked(AcceptAny);
  Form.ShowKey();
  Form.UpdateButtons();
  if (Form.exec() != QDialog::Accepted) return false;
  // After Clear, FKey is null, so the caller's pointer ends up null; after an import it owns the
  // new key.
  Key = std::move(Form.FKey);
  AcceptAny = Form.cbxAcceptAnyKey->isChecked();
  return true;
}

}  // namespace ferrodisk
