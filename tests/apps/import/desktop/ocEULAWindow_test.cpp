/*
 * The agreement window: per-version agreement, decline, copy and save.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFile>
#include <QGuiApplication>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QWindow>

#include "apps/import/desktop/ocEULAWindow.h"
#include "apps/lib/appWidgets/vmAppText.h"
#include "apps/lib/appWidgets/vmPanelServices.h"
#include "desktopFixture.h"
#include "qt/qtWidgetTestSupport.h"

namespace {

using enginetest::WriteFile;

// Drives the shared agreement window against a small HTML text and a user defaults domain of its
// own. The window outlives each test, so SetUp hands it fresh defaults and text and TearDown takes
// the defaults away again. Ends of the application are counted by a hook, save panels are answered
// from a script, and stored answers are read back through a second defaults handle.
class EULAWindow : public desktoptest::DesktopFixture {
protected:
   void SetUp() override
   {
      DesktopFixture::SetUp();
      // Must be written before loadText() below, which reads it. The link to a local file stands
      // for content the view must not follow.
      WriteFile(Own("Resources/EULA.html"),
                "<html><body><h2>Agreement</h2><p>You may use this program.</p>"
                "<p><a href=\"file:///etc/passwd\">elsewhere</a></p></body></html>");
      defaults = PlatformUserDefaults_Open("com.example.importer", FALSE);
      ASSERT_NE(nullptr, defaults);
      eula = OCEULAWindow::sharedEULAWindowController();
      eula->setUserDefaults(defaults);
      eula->loadText();
      VMPanelServices_SetShared(&services);
      // With a hook installed a request to end the application is only counted, so the test
      // process survives a decline.
      VMApplication_SetTerminateHook([this] { terminations++; });
   }

   void TearDown() override
   {
      // hide() sends no close event, unlike close(), which would count as a decline while the
      // agreement is pending. The defaults are detached before they are closed, or the shared
      // window would keep a dangling pointer into the next test.
      eula->hide();
      eula->setUserDefaults(nullptr);
      VMApplication_SetTerminateHook(nullptr);
      // The services are a member of this fixture and die with it, so the shared pointer is
      // cleared first.
      VMPanelServices_SetShared(nullptr);
      PlatformUserDefaults_Close(defaults);
      DesktopFixture::TearDown();
   }

   // Opens the domain a second time, so the answer comes from what was saved and not from the
   // state held in the window's own handle.
   bool StoredAgreement(const char *key)
   {
      PlatformUserDefaults *fresh = PlatformUserDefaults_Open("com.example.importer", TRUE);
      // The value must be true and must not read as a string, which proves it was stored as a real
      // boolean.
      bool agreed = PlatformUserDefaults_GetBool(fresh, key) &&
                    PlatformUserDefaults_GetString(fresh, key) == nullptr;
      PlatformUserDefaults_Close(fresh);
      return agreed;
   }

   /* The application ended once, the window gone, the agreement stored as still needed. */
   void ExpectDeclined()
   {
      EXPECT_EQ(1, terminations);
      EXPECT_FALSE(eula->isVisible());
      EXPECT_TRUE(eula->eulaAgreementNeeded());
      PlatformUserDefaults *fresh = PlatformUserDefaults_Open("com.example.importer", TRUE);
      // HasKey tells a stored refusal from a key that was never written; a false value alone would
      // not show that the decline was saved.
      EXPECT_TRUE(PlatformUserDefaults_HasKey(fresh, "AcceptEULA6"));
      EXPECT_FALSE(PlatformUserDefaults_GetBool(fresh, "AcceptEULA6"));
      PlatformUserDefaults_Close(fresh);
   }

   // Opened in SetUp and closed in TearDown; the window only borrows it.
   PlatformUserDefaults *defaults = nullptr;
   OCEULAWindow *eula = nullptr;
   VMScriptedPanelServices services;
   int terminations = 0;
};

TEST_F(EULAWindow, OneSharedWindowShowsTheAgreementReadOnly)
{
   EXPECT_EQ(eula, OCEULAWindow::sharedEULAWindowController());
   EXPECT_TRUE(eula->eulaView()->isReadOnly());
   EXPECT_TRUE(eula->eulaView()->toPlainText().contains("You may use this program."));
   EXPECT_FALSE(eula->eulaView()->openLinks());
}

TEST_F(EULAWindow, AnAgreementHoldsForItsVersionOnly)
{
   // The key is built from the program's version, here "AcceptEULA" and "5".
   SetOwnVersion("5");
   EXPECT_EQ("AcceptEULA5", eula->eulaKey());
   EXPECT_TRUE(eula->eulaAgreementNeeded());
   eula->setEulaAgreementNeeded(false);
   EXPECT_FALSE(eula->eulaAgreementNeeded());
   EXPECT_TRUE(StoredAgreement("AcceptEULA5"));

   // The answer for 5 stays stored, but the window now asks for AcceptEULA6, which has none.
   SetOwnVersion("6");
   EXPECT_TRUE(eula->eulaAgreementNeeded());

   // Never shown by the test itself, so its visibility further down proves that agreeing opened
   // it.
   QWidget mainWindow;
   eula->showWindow(&mainWindow);
   EXPECT_TRUE(eula->isVisible());
   QTest::mouseClick(eula->agreeButton(), Qt::LeftButton);
   EXPECT_FALSE(eula->eulaAgreementNeeded());
   EXPECT_TRUE(StoredAgreement("AcceptEULA6"));
   EXPECT_FALSE(eula->isVisible());
   EXPECT_TRUE(mainWindow.isVisible());
   EXPECT_EQ(0, terminations);
}

TEST_F(EULAWindow, DeclineEndsTheApplicationAndKeepsTheAgreementPending)
{
   eula->showWindow(nullptr);
   QTest::mouseClick(eula->declineButton(), Qt::LeftButton);
   ExpectDeclined();
}

/* While the agreement is needed, the window's close button is Decline: the process does not
 * stay on without a window. */
TEST_F(EULAWindow, TheCloseButtonDeclines)
{
   QWidget mainWindow;
   eula->showWindow(&mainWindow);
   ASSERT_TRUE(QTest::qWaitForWindowExposed(eula));
   // True means that the close event was accepted: declining does not keep the window open.
   EXPECT_TRUE(eula->close());
   ExpectDeclined();
   EXPECT_FALSE(mainWindow.isVisible());
}

/* Once agreed, the window was opened to read it: its close button only closes it. Closed by
 * the application's end, it keeps the stored answer, whatever it is. */
TEST_F(EULAWindow, OnceAgreedOrWhenTheApplicationEndsTheCloseButtonOnlyCloses)
{
   // The agreed round comes first, before anything has asked the application to end, so its quiet
   // close can only be due to the agreement.
   for (bool agreed : {true, false}) {
      SCOPED_TRACE(agreed ? "agreed, closed by its user" : "not agreed, closed by the end");
      // Each round starts without a stored answer; otherwise the key of the first round would hide
      // what the second one writes.
      PlatformUserDefaults_Remove(defaults, "AcceptEULA6");
      ASSERT_TRUE(PlatformUserDefaults_Save(defaults));
      if (agreed) {
         eula->setEulaAgreementNeeded(false);
      } else {
         VMApplication_Terminate();
         ASSERT_TRUE(VMApplication_IsTerminating());
         // The request just made went through the counting hook. Back at zero, the count shows
         // only what close() adds.
         terminations = 0;
      }
      eula->showWindow(nullptr);
      ASSERT_TRUE(QTest::qWaitForWindowExposed(eula));
      EXPECT_TRUE(eula->close());
      EXPECT_FALSE(eula->isVisible());
      EXPECT_EQ(0, terminations);
      EXPECT_EQ(agreed, StoredAgreement("AcceptEULA6"));
      PlatformUserDefaults *fresh = PlatformUserDefaults_Open("com.example.importer", TRUE);
      EXPECT_EQ(agreed, bool(PlatformUserDefaults_HasKey(fresh, "AcceptEULA6")));
      PlatformUserDefaults_Close(fresh);
   }
}

/* A quit that another window refuses leaves the application running, and the agreement
 * with it: a quit that reaches the agreement closes it without an answer, its close button
 * declines again afterwards. */
TEST_F(EULAWindow, AfterARefusedQuitTheCloseButtonDeclinesAgain)
{
   /* A window that keeps the application, as the main window does during a run. */
   class Keeper : public QWidget {
   protected:
      void closeEvent(QCloseEvent *event) override { event->ignore(); }
   } keeper;
   keeper.show();
   /* The quit asks the windows in an order of Qt's own and stops at the first refusal, so
    * it reaches the agreement in some runs only; what it leaves is told by whether it did. */
   class CloseWatch : public QObject {
   public:
      // Stays true once a close event was seen, whatever events follow.
      bool closed = false;

   protected:
      // Only watches: returning false passes every event on to the window.
      bool eventFilter(QObject *, QEvent *event) override
      {
         closed = closed || event->type() == QEvent::Close;
         return false;
      }
   } watch;
   PlatformUserDefaults_Remove(defaults, "AcceptEULA6");
   ASSERT_TRUE(PlatformUserDefaults_Save(defaults));
   VMApplication_SetTerminateHook(nullptr);   /* Qt's own quit */
   eula->showWindow(nullptr);
   ASSERT_TRUE(QTest::qWaitForWindowExposed(eula));
   eula->installEventFilter(&watch);
   bool reachedByQuit = false;
   // These flags, visibleAfterQuit aside, start at the opposite of what is expected below, so a
   // timer that never fired cannot pass the test.
   bool endingAfterQuit = true;
   bool visibleAfterQuit = true;
   bool neededAfterQuit = false;
   bool storedAfterQuit = true;
   bool shownAgain = false;
   // Runs once exec() has started, since Qt's quit needs a running event loop. The results are
   // kept in variables and checked after the loop has ended.
   QTimer::singleShot(0, [&] {
      VMApplication_Terminate();
      reachedByQuit = watch.closed;
      // Removed before the second close below, which is not part of the quit.
      eula->removeEventFilter(&watch);
      visibleAfterQuit = eula->isVisible();
      neededAfterQuit = eula->eulaAgreementNeeded();
      endingAfterQuit = VMApplication_IsTerminating();
      PlatformUserDefaults *fresh = PlatformUserDefaults_Open("com.example.importer", TRUE);
      storedAfterQuit = PlatformUserDefaults_HasKey(fresh, "AcceptEULA6");
      PlatformUserDefaults_Close(fresh);
      eula->showWindow(nullptr);
      shownAgain = eula->isVisible();
      // Closes the platform window, the way a click on its frame arrives, instead of calling the
      // widget's close().
      eula->windowHandle()->close();
      // The decline asks for another quit, which the keeper refuses too. A loop still running
      // after 200 ms ends with 99; a quit that got through would give exec() a different result.
      QTimer::singleShot(200, [] { QCoreApplication::exit(99); });
   });
   EXPECT_EQ(99, QApplication::exec()) << "the quit was refused";
   EXPECT_TRUE(keeper.isVisible());
   EXPECT_FALSE(endingAfterQuit);
   EXPECT_EQ(!reachedByQuit, visibleAfterQuit) << "a quit that reaches it closes it";
   EXPECT_TRUE(neededAfterQuit);
   EXPECT_FALSE(storedAfterQuit) << "the quit closed it without an answer";
   EXPECT_TRUE(shownAgain);
   EXPECT_FALSE(eula->isVisible());
   EXPECT_TRUE(eula->eulaAgreementNeeded());
   PlatformUserDefaults *fresh = PlatformUserDefaults_Open("com.example.importer", TRUE);
   EXPECT_TRUE(PlatformUserDefaults_HasKey(fresh, "AcceptEULA6")) << "declined";
   EXPECT_FALSE(PlatformUserDefaults_GetBool(fresh, "AcceptEULA6"));
   PlatformUserDefaults_Close(fresh);
}

/* Enter agrees wherever the focus is in the window, also on Decline. */
TEST_F(EULAWindow, EnterAgreesFromAnywhereInTheWindow)
{
   const struct {
      const char *focus;
      QWidget *widget;
      Qt::Key key;
   } cases[] = {
      {"text", eula->eulaView(), Qt::Key_Return},
      {"Decline", eula->declineButton(), Qt::Key_Return},
      {"Agree", eula->agreeButton(), Qt::Key_Enter},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.focus);
      // The round before left the agreement given, so without this the check after the key press
      // would pass by itself.
      eula->setEulaAgreementNeeded(true);
      QWidget mainWindow;
      eula->showWindow(&mainWindow);
      // A widget gets the keyboard focus only in an active window.
      ASSERT_TRUE(QTest::qWaitForWindowActive(eula));
      c.widget->setFocus();
      QTest::keyClick(c.widget, c.key);
      EXPECT_FALSE(eula->eulaAgreementNeeded());
      EXPECT_FALSE(eula->isVisible());
      EXPECT_TRUE(mainWindow.isVisible());
      EXPECT_EQ(0, terminations);
   }
}

TEST_F(EULAWindow, CopyPutsTheWholeTextOnTheClipboard)
{
   // Emptied first, so that text left from elsewhere cannot satisfy the checks.
   QGuiApplication::clipboard()->clear();
   eula->copyAction();
   QString copied = QGuiApplication::clipboard()->text();
   EXPECT_TRUE(copied.contains("Agreement")) << copied.toStdString();
   EXPECT_TRUE(copied.contains("You may use this program."));
}

TEST_F(EULAWindow, SaveWritesTheTextAsHtml)
{
   std::string target = dir / "saved/EULA.html";
   desktoptest::MakeDirs(dir / "saved");
   // The answer is queued before the save asks for it. The folder is made above because the target
   // lies in one that does not exist yet.
   services.queueAnswer(VMPanel_OK, qttest::Q(target));
   eula->saveAction();
   ASSERT_EQ(1u, services.requests().size());
   const VMFilePanel &panel = services.requests().front().panel;
   EXPECT_TRUE(panel.save);
   EXPECT_EQ("EULA.html", panel.fileName);
   EXPECT_EQ(eula, services.requests().front().window);
   // The panel's answer may arrive through the event loop, so the file is read only when no panel
   // is open any more.
   ASSERT_TRUE(QTest::qWaitFor([&] { return services.openCount() == 0; }));
   QFile saved(qttest::Q(target));
   ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
   QString html = QString::fromUtf8(saved.readAll());
   EXPECT_TRUE(html.contains("<html")) << html.toStdString();
   EXPECT_TRUE(html.contains("You may use this program."));
}

TEST_F(EULAWindow, ACancelledSaveWritesNothing)
{
   // The cancelled panel still carries a path; the path alone must not cause a write.
   services.queueAnswer(VMPanel_Cancel, qttest::Q(dir / "EULA.html"));
   eula->saveAction();
   ASSERT_TRUE(QTest::qWaitFor([&] { return services.openCount() == 0; }));
   EXPECT_FALSE(QFile::exists(qttest::Q(dir / "EULA.html")));
}

TEST_F(EULAWindow, Screenshot)
{
   /* The agreement the application ships. */
   QFile shipped(OMBREL_TEST_SOURCE_DIR "/apps/import/resources/EULA.html");
   ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
   // Replaces the short text of SetUp, which the window has already loaded, hence the second
   // loadText().
   WriteFile(Own("Resources/EULA.html"), shipped.readAll().toStdString());
   eula->loadText();
   eula->showWindow(nullptr);
   QApplication::processEvents();
   EXPECT_TRUE(qttest::SaveScreenshot(eula, "agreementWindow"));
}

}  // namespace
