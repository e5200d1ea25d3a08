/*
 * Edits a port-knocking sequence as an ordered list of port and protocol rows. The stored form is
 * comma-separated "port:protocol" text; ParseKnockingSequence and KnockingSequenceText convert
 * between that text and pairs, and Execute loads it through SetSequence and returns Sequence() on
 * OK. The editing buttons change the tree directly, and each then calls UpdateButtons, which
 * enables buttons from the selection, its position and whether a port is typed.
 */
#include "ui/fKnockingRules.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "base/uUtils.h"
#include "ui/uFormKit.h"
#include "ui/uHelp.h"

namespace ferrodisk {

namespace {

// Whitespace trimming is done through QString::trimmed.
std::string Trim(const std::string& Text) { return S(Q(Text).trimmed()); }

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseKnockingSequence(const std::string& Sequence) {
  std::vector<std::pair<std::string, std::string>> Knocks;
  // For example, " 1000 , 2000:udp,,3000" yields (1000,TCP), (2000,UDP), (3000,TCP): blank parts
  // are skipped, a missing protocol defaults to TCP, and a given one is upper-cased.
  for (const QString& Part : Q(Sequence).split(',')) {
    const std::string Entry = S(Part);
    if (Trim(Entry).empty()) continue;
    const std::size_t Colon = Entry.find(':');
    // Only the first colon splits; everything after it becomes the protocol.
    if (Colon == std::string::npos) Knocks.emplace_back(Trim(Entry), "TCP");
    else Knocks.emplace_back(Trim(Entry.substr(0, Colon)), S(Q(Trim(Entry.substr(Colon + 1))).toUpper()));
  }
  return Knocks;
}

std::string KnockingSequenceText(const std::vector<std::pair<std::string, std::string>>& Knocks) {
  std::string Text;
  for (const auto& [Port, Protocol] : Knocks) {
    if (!Text.empty()) Text += ",";
    // Protocols are written lower-case while the list shows them upper-case; ("2000","UDP")
    // becomes "2000:udp".
    Text += Port + ":" + S(Q(Protocol).toLower());
  }
  return Text;
}

TfrmKnockingRules::TfrmKnockingRules(QWidget* Parent) : QDialog(Parent) {
  setObjectName("frmKnockingRules");
  setWindowTitle("Port Knocking Sequence");
  setProperty(kHelpFileProperty, "pg_advancedsettings.htm#connection-properties");
  setWindowFlag(Qt::WindowContextHelpButtonHint, true);
  lvwSequence = Named(new QTreeWidget(this), "lvwSequence");
  lvwSequence->setColumnCount(2);
  lvwSequence->setHeaderLabels({"Port Number", "Protocol"});
  lvwSequence->headerItem()->setTextAlignment(1, Qt::AlignCenter);
  lvwSequence->setRootIsDecorated(false);
  lvwSequence->setSelectionMode(QAbstractItemView::SingleSelection);
  lvwSequence->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvwSequence->setEditTriggers(QAbstractItemView::NoEditTriggers);
  btnMoveUp = Named(new QPushButton("Move U&p", this), "btnMoveUp");
  btnMoveDown = Named(new QPushButton("Move Do&wn", this), "btnMoveDown");
  btnDelete = Named(new QPushButton("&Delete", this), "btnDelete");
  btnClear = Named(new QPushButton("C&lear", this), "btnClear");
  edtPortNumber = NumericEdit("edtPortNumber", this);
  edtPortNumber->setMaximumWidth(70);
  // The spin limits the port to 1 through 65535 in steps of 1.
  udPortNumber = new TUpDown("udPortNumber", edtPortNumber, 1, 65535, 1, this);
  rbtTCP = Named(new QRadioButton("&TCP", this), "rbtTCP");
  rbtUDP = Named(new QRadioButton("&UDP", this), "rbtUDP");
  rbtTCP->setChecked(true);
  btnAdd = Named(new QPushButton("&Add", this), "btnAdd");
  btnChange = Named(new QPushButton("&Change", this), "btnChange");
  // With auto-default off, giving focus to one of these buttons does not make it the button that
  // Enter presses.
  for (QPushButton* B : {btnMoveUp, btnMoveDown, btnDelete, btnClear, btnAdd, btnChange}) B->setAutoDefault(false);
  auto* Side = new QVBoxLayout;
  for (QPushButton* B : {btnMoveUp, btnMoveDown, btnDelete, btnClear}) Side->addWidget(B);
  Side->addStretch();
  auto* Top = new QHBoxLayout;
  Top->addWidget(lvwSequence);
  Top->addLayout(Side);
  auto* Rule = new QHBoxLayout;
  Rule->addWidget(BuddyLabel("lblPortNumber", "Port &Number:", edtPortNumber, this));
  Rule->addWidget(edtPortNumber);
  Rule->addWidget(udPortNumber);
  Rule->addWidget(new QLabel("Protocol:", this));
  Rule->addWidget(rbtTCP);
  Rule->addWidget(rbtUDP);
  Rule->addStretch();
  Rule->addWidget(btnAdd);
  Rule->addWidget(btnChange);
  auto* Layout = new QVBoxLayout(this);
  Layout->addLayout(Top);
  Layout->addLayout(Rule);
  Layout->addWidget(OkCancelButtons(this));
  // A selected row is copied into the editor before the buttons are re-enabled, so Change starts
  // from that row's values.
  connect(lvwSequence, &QTreeWidget::itemSelectionChanged, this, [this] {
    ItemSelected();
    UpdateButtons();
  });
  connect(edtPortNumber, &QLineEdit::textChanged, this, [this] { UpdateButtons(); });
  connect(btnAdd, &QPushButton::clicked, this, [this] { btnAddClick(); });
  connect(btnChange, &QPushButton::clicked, this, [this] { btnChangeClick(); });
  connect(btnDelete, &QPushButton::clicked, this, [this] { btnDeleteClick(); });
  connect(btnMoveUp, &QPushButton::clicked, this, [this] { btnMoveClick(-1); });
  connect(btnMoveDown, &QPushButton::clicked, this, [this] { btnMoveClick(1); });
  connect(btnClear, &QPushButton::clicked, this, [this] { btnClearClick(); });
  CheckOnExit(edtPortNumber, [this] { CheckPort(); });
  UpdateButtons();
}

bool TfrmKnockingRules::Execute(std::string& Sequence, QWidget* Parent) {
  TfrmKnockingRules Form(Parent);
  Form.SetSequence(Sequence);
  if (Form.exec() != QDialog::Accepted) return false;
  Sequence = Form.Sequence();
  return true;
}

void TfrmKnockingRules::SetSequence(const std::string& Sequence) {
  lvwSequence->clear();
  for (const auto& [Port, Protocol] : ParseKnockingSequence(Sequence)) {
    auto* Item = new QTreeWidgetItem(lvwSequence, {Q(Port), Q(Protocol)});
    Item->setTextAlignment(1, Qt::AlignCenter);
  }
  UpdateButtons();
}

std::string TfrmKnockingRules::Sequence() const {
  std::vector<std::pair<std::string, std::string>> Knocks;
  for (int I = 0; I < lvwSequence->topLevelItemCount(); ++I) {
    const QTreeWidgetItem* Item = lvwSequence->topLevelItem(I);
    Knocks.emplace_back(S(Item->text(0)), S(Item->text(1)));
  }
  return KnockingSequenceText(Knocks);
}

void TfrmKnockingRules::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  // With rows present, the first is selected, which also loads it into the editor through the
  // selection signal.
  if (lvwSequence->topLevelItemCount() > 0) {
    lvwSequence->setCurrentItem(lvwSequence->topLevelItem(0));
    lvwSequence->setFocus();
  } else {
    edtPortNumber->setFocus();
  }
}

void TfrmKnockingRules::UpdateButtons() {
  QTreeWidgetItem* Item = lvwSequence->currentItem();
  // A current item can remain after its selection is cleared, so both conditions are required.
  const bool Selected = Item && Item->isSelected();
  const int Index = Selected ? lvwSequence->indexOfTopLevelItem(Item) : -1;
  const int Count = lvwSequence->topLevelItemCount();
  const bool HasPort = !edtPortNumber->text().isEmpty();
  btnMoveUp->setEnabled(Selected && Index > 0);
  // With 3 rows and the last one selected (index 2), 2 < 2 fails and Move Down is disabled.
  btnMoveDown->setEnabled(Selected && Index < Count - 1);
  btnDelete->setEnabled(Selected);
  btnClear->setEnabled(Count > 0);
  btnAdd->setEnabled(HasPort);
  btnChange->setEnabled(Selected && HasPort);
}

void TfrmKnockingRules::ItemSelected() {
  QTreeWidgetItem* Item = lvwSequence->currentItem();
  if (!Item || !Item->isSelected()) return;
  edtPortNumber->setText(Item->text(0));
  (Item->text(1) == "UDP" ? rbtUDP : rbtTCP)->setChecked(true);
}

// Whatever is not UDP is saved as TCP.
QString TfrmKnockingRules::Protocol() const { return rbtUDP->isChecked() ? "UDP" : "TCP"; }

bool TfrmKnockingRules::CheckPort() { return CheckPortField(edtPortNumber); }

void TfrmKnockingRules::btnAddClick() {
  if (!CheckPort()) return;
  // New rows always go at the end; duplicates are allowed.
  auto* Item = new QTreeWidgetItem(lvwSequence, {edtPortNumber->text(), Protocol()});
  Item->setTextAlignment(1, Qt::AlignCenter);
  lvwSequence->scrollToItem(Item);
  lvwSequence->setCurrentItem(Item);
  edtPortNumber->setFocus();
  UpdateButtons();
}

void TfrmKnockingRules::btnChangeClick() {
  QTreeWidgetItem* Item = lvwSequence->currentItem();
  // Change with no selected row acts as Add.
  if (!Item || !Item->isSelected()) {
    btnAddClick();
    return;
  }
  if (!CheckPort()) return;
  Item->setText(0, edtPortNumber->text());
  Item->setText(1, Protocol());
  lvwSequence->scrollToItem(Item);
  lvwSequence->setFocus();
  UpdateButtons();
}

void TfrmKnockingRules::btnDeleteClick() {
  QTreeWidgetItem* Item = lvwSequence->currentItem();
  if (!Item || !Item->isSelected()) return;
  const int Index = lvwSequence->indexOfTopLevelItem(Item);
  // takeTopLevelItem only detaches the row, so it is deleted here.
  delete lvwSequence->takeTopLevelItem(Index);
  const int Count = lvwSequence->topLevelItemCount();
  // The selection stays at the same position, or moves to the new last row: deleting index 2 of 3
  // selects index 1.
  if (Count > 0) lvwSequence->setCurrentItem(lvwSequence->topLevelItem(std::min(Index, Count - 1)));
  UpdateButtons();
}

void TfrmKnockingRules::btnMoveClick(int Delta) {
  QTreeWidgetItem* Item = lvwSequence->currentItem();
  if (!Item || !Item->isSelected()) return;
  const int Index = lvwSequence->indexOfTopLevelItem(Item);
  const int Target = Index + Delta;
  if (Target < 0 || Target >= lvwSequence->topLevelItemCount()) return;
  // The same item object is detached and reinserted; Target is checked first, so a move past
  // either end does nothing.
  lvwSequence->takeTopLevelItem(Index);
  lvwSequence->insertTopLevelItem(Target, Item);
  lvwSequence->setCurrentItem(Item);
  lvwSequence->setFocus();
  UpdateButtons();
}

void TfrmKnockingRules::btnClearClick() {
  // Removes every row; the port editor keeps its text.
  lvwSequence->clear();
  UpdateButtons();
}

}  // namespace ferrodisk
