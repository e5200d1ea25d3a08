// Help pages of the forms. A form names its page in its "HelpFile" property; F1 pressed in any
// form of the application opens the page of that form.
#pragma once

#include <QObject>
#include <functional>
#include <string>

class QWidget;

namespace ferrodisk {

inline constexpr char kHelpFileProperty[] = "HelpFile";

// Opens a help page; OpenHelp unless replaced (tests keep the browser closed).
using THelpOpener = std::function<void(const std::string& HelpFile)>;
// Replaces the opener; an empty function restores OpenHelp. Returns the previous one.
THelpOpener SetHelpOpener(THelpOpener Opener);

// The page named by Form's window (or its nearest window with a page); false when none has one.
bool OpenFormHelp(const QWidget* Form);

// Watches every key of the application (an event filter on the application object, removed
// when this object goes): F1 without modifiers opens the help of the form it was pressed in
// and counts as handled.
class TEventsShortCut : public QObject {
  Q_OBJECT
 public:
  explicit TEventsShortCut(QObject* Parent = nullptr);
  ~TEventsShortCut() override;

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;
};

}  // namespace ferrodisk
