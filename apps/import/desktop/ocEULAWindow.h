/*
 * OCEULAWindow: the end-user agreement, shown before the main window is first used.
 *
 * The text is the own resource "EULA.html", read-only. Agreeing is remembered per version,
 * under the user default "AcceptEULA<CFBundleVersion>" (a real boolean), so a new version
 * asks again. Decline keeps the agreement pending and ends the application, and so does the
 * window's close button while the agreement is still needed; once agreed, the close button
 * only closes, and a quit never changes the stored answer. Agree is the default button,
 * which Enter presses wherever the focus is in the window. Copy puts the whole text on the
 * clipboard; Save writes it as HTML to a file chosen in a save panel.
 *
 * One window per process, made on first use.
 */
#pragma once

#include <QPointer>
#include <functional>
#include <QWidget>

#include "platform_userDefaults.h"

class QPushButton;
class QTextBrowser;

class OCEULAWindow : public QWidget {
   Q_OBJECT

public:
   static OCEULAWindow *sharedEULAWindowController();

   /* Where the agreement is kept (not owned); null for the application's own defaults. */
   void setUserDefaults(PlatformUserDefaults *defaults);
   /* Reads the agreement text of the own bundle again. */
   void loadText();

   /* Shows the agreement; windowToShow (not owned, may be null) is shown once the user
    * agrees. */
   void showWindow(QWidget *windowToShow);

   /* What Decline does after storing its answer: ends the application, by default at once;
    * the main window asks first when a conversion runs. Empty restores the default. */
   void setTerminateAction(std::function<void()> action) { terminateAction = std::move(action); }

   QString eulaKey() const;
   bool eulaAgreementNeeded() const;
   void setEulaAgreementNeeded(bool needed);

   void agreeAction();
   void declineAction();
   void copyAction();
   void saveAction();

   QTextBrowser *eulaView() const { return view; }
   QPushButton *agreeButton() const { return agree; }
   QPushButton *declineButton() const { return decline; }

protected:
   void closeEvent(QCloseEvent *event) override;

private:
   OCEULAWindow();

   QTextBrowser *view;
   QPushButton *agree;
   QPushButton *decline;
   QPointer<QWidget> windowToShow;
   PlatformUserDefaults *defaults = nullptr;
   bool answered = false;   /* the window closes because a button answered */
   std::function<void()> terminateAction;
};
