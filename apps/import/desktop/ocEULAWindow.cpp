/*
 * The agreement window.
 */
#include "ocEULAWindow.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSaveFile>
#include <QShortcut>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <QWindow>

#include <cstdlib>

#include "appWidgets/vmAppKitAdditions.h"
#include "appWidgets/vmAppText.h"
#include "appWidgets/vmPanelServices.h"
#include "ocConverter.h"
#include "platform_bundle.h"

namespace {

/* Agreement texts are small; a larger file is not one of ours. */
constexpr qint64 MaxTextLength = 4 << 20;

}  // namespace


OCEULAWindow *
OCEULAWindow::sharedEULAWindowController()
{
   /* Stays for the life of the process, as the application's other windows do. */
   static OCEULAWindow *shared = new OCEULAWindow;
   return shared;
}


OCEULAWindow::OCEULAWindow()
   : view(new QTextBrowser), agree(new QPushButton(VMAppText_Localized("Agree"))),
     decline(new QPushButton(VMAppText_Localized("Decline")))
{
   setObjectName(QStringLiteral("eulaWindow"));
   setWindowTitle(VMAppText_Localized(QStringLiteral("License Agreement")));
   view->setReadOnly(true);
   view->setOpenLinks(false);   /* a link in the text must not replace the agreement */
   auto *copy = new QPushButton(VMAppText_Localized(QStringLiteral("Copy")));
   auto *save = new QPushButton(VMAppText_Localized(QStringLiteral("Save…")));
   agree->setDefault(true);

   auto *buttons = new QHBoxLayout;
   buttons->addWidget(copy);
   buttons->addWidget(save);
   buttons->addStretch(1);
   buttons->addWidget(decline);
   buttons->addWidget(agree);
   auto *column = new QVBoxLayout(this);
   column->addWidget(new QLabel(VMAppText_Localized(
      QStringLiteral("Please read the following license agreement carefully."))));
   column->addWidget(view, 1);
   column->addLayout(buttons);
   resize(560, 480);

   /* A default button presses itself on Enter only in a dialog, and only while no other
    * button has the focus; here Enter agrees from anywhere in the window. */
   for (QKeySequence key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}) {
      auto *enter = new QShortcut(key, this);
      enter->setContext(Qt::WindowShortcut);
      connect(enter, &QShortcut::activated, agree, &QPushButton::click);
   }
   /* Ctrl+W closes it as other windows do: it is the close button. */
   VMWindow_AddCloseKey(this, QKeySequence(Qt::CTRL | Qt::Key_W));

   connect(agree, &QPushButton::clicked, this, &OCEULAWindow::agreeAction);
   connect(decline, &QPushButton::clicked, this, &OCEULAWindow::declineAction);
   connect(copy, &QPushButton::clicked, this, &OCEULAWindow::copyAction);
   connect(save, &QPushButton::clicked, this, &OCEULAWindow::saveAction);
   loadText();
}


void
OCEULAWindow::loadText()
{
   view->clear();
   PlatformBundle *own = PlatformBundle_Main();
   char *path = own != nullptr ? PlatformBundle_ResourcePath(own, "EULA", "html") : nullptr;
   if (path == nullptr) {
      return;
   }
   QFile file(QString::fromUtf8(path));
   free(path);
   if (file.open(QIODevice::ReadOnly) && file.size() <= MaxTextLength) {
      view->setHtml(QString::fromUtf8(file.read(MaxTextLength)));
   }
}


void
OCEULAWindow::setUserDefaults(PlatformUserDefaults *userDefaults)
{
   defaults = userDefaults;
}


void
OCEULAWindow::showWindow(QWidget *toShow)
{
   if (toShow != nullptr) {
      windowToShow = toShow;
   }
   if (!isVisible() && !windowToShow.isNull()) {
      /* Centred over the main window, or where it will appear before it is first shown
       * (the first start). Placed, not made transient for it: a window transient for the
       * main window is blocked with it by every sheet the main window shows, and the
       * agreement must stay usable (Decline quits) while a run waits on a question. */
      QWidget *main = windowToShow->window();
      QRect frame = frameGeometry();
      frame.moveCenter(main->frameGeometry().center());
      move(frame.topLeft());
   }
   show();
   raise();
   activateWindow();
}


QString
OCEULAWindow::eulaKey() const
{
   PlatformBundle *own = PlatformBundle_Main();
   const char *version = own != nullptr ? PlatformBundle_InfoString(own, "CFBundleVersion")
                                        : nullptr;
   return QStringLiteral("AcceptEULA") + QString::fromUtf8(version != nullptr ? version : "");
}


bool
OCEULAWindow::eulaAgreementNeeded() const
{
   PlatformUserDefaults *store = defaults != nullptr ? defaults
                                                     : OCConverter_StandardUserDefaults();
   return !PlatformUserDefaults_GetBool(store, eulaKey().toUtf8().constData());
}


void
OCEULAWindow::setEulaAgreementNeeded(bool needed)
{
   PlatformUserDefaults *store = defaults != nullptr ? defaults
                                                     : OCConverter_StandardUserDefaults();
   PlatformUserDefaults_SetBool(store, eulaKey().toUtf8().constData(), !needed);
   if (!PlatformUserDefaults_Save(store)) {
      OCConverter_ConsoleMessage(QStringLiteral("The license agreement could not be saved."));
   }
}


void
OCEULAWindow::agreeAction()
{
   setEulaAgreementNeeded(false);
   if (!windowToShow.isNull()) {
      windowToShow->show();
      windowToShow->raise();
   }
   answered = true;
   close();
   answered = false;
}


void
OCEULAWindow::declineAction()
{
   setEulaAgreementNeeded(true);
   answered = true;
   close();
   answered = false;
   if (terminateAction) {
      terminateAction();
   } else {
      VMApplication_Terminate();
   }
}


void
OCEULAWindow::closeEvent(QCloseEvent *event)
{
   QWidget::closeEvent(event);
   /* While the agreement is still needed the close button is Decline: a window closed
    * without an answer would leave a process with nothing on screen. Once agreed, the
    * window was opened to read it and only closes; and a quit closes it without touching
    * the stored answer. */
   if (!answered && !VMApplication_IsTerminating() && eulaAgreementNeeded()) {
      declineAction();
   }
}


void
OCEULAWindow::copyAction()
{
   view->selectAll();
   view->copy();
}


void
OCEULAWindow::saveAction()
{
   VMFilePanel panel;
   panel.save = true;
   panel.fileName = QStringLiteral("EULA.html");
   panel.fileTypes = {QStringLiteral("html")};
   QString html = view->toHtml();
   VMPanelServices_Shared()->beginFilePanel(
      panel, this, [html](int returnCode, const QString &path) {
         if (returnCode != VMPanel_OK || path.isEmpty()) {
            return;
         }
         QSaveFile file(path);
         QByteArray bytes = html.toUtf8();
         if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() ||
             !file.commit()) {
            OCConverter_ConsoleMessage(
               QStringLiteral("The license agreement could not be saved to %1.").arg(path));
         }
      });
}
