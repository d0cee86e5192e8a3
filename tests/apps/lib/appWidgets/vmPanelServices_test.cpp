/*
 * Alerts through the panel services: buttons and their codes, ending a sheet from code, and
 * the scripted services the window tests answer with.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <optional>

#include "apps/lib/appWidgets/vmPanelServices.h"
#include "qt/qtWidgetTestSupport.h"

namespace {

// The match is on the whole text, so a shortcut marker in a title would have to be given too. No
// match gives null, and so does a match that is not a QPushButton; callers check before clicking.
QPushButton *
ButtonTitled(QMessageBox *box, const QString &title)
{
   for (QAbstractButton *button : box->buttons()) {
      if (button->text() == title) {
         return qobject_cast<QPushButton *>(button);
      }
   }
   return nullptr;
}

// Each test begins a sheet on a shown window and reads the outcome from the callback's record.
// Members are destroyed in reverse order, so the services go before the window that carries their
// sheets.
class Alerts : public ::testing::Test {
protected:
   Alerts()
   {
      window.resize(500, 300);
      window.show();
   }

   // The services hand back only an id, so the box is looked up among the window's children. That
   // finds the right one only if no earlier box is left, which is why tests that begin several
   // sheets wait for each box to vanish first.
   QMessageBox *Begin(const VMAlert &alert)
   {
      sheet = services.beginAlert(alert, &window, [this](int code) { ended = code; });
      auto *box = window.findChild<QMessageBox *>();
      EXPECT_NE(nullptr, box);
      EXPECT_EQ(Qt::WindowModal, box->windowModality());
      EXPECT_EQ(1, services.openSheetCount(&window));
      return box;
   }

   QWidget window;
   VMQtPanelServices services;
   VMSheetId sheet = 0;
   // Empty until the callback runs, so an answer with any code, zero included, can be told from no
   // answer yet.
   std::optional<int> ended;
};

// An error's options get button codes in their order: "Cancel" is first, "Convert Anyway" second.
// An error without options shows a single "OK" that counts as the first button. The three texts of
// a message give the default, alternate and other codes in argument order.
TEST_F(Alerts, ButtonsGiveTheirCodes)
{
   struct Case {
      VMAlert alert;
      QString click;
      int code;
   } cases[] = {
      {VMAlert::withError(OCError("ImportError", 15, "Suspended.", "Resume it.",
                                  {"Cancel", "Convert Anyway"})),
       "Cancel", VMAlert_FirstButton},
      {VMAlert::withError(OCError("ImportError", 15, "Suspended.", "Resume it.",
                                  {"Cancel", "Convert Anyway"})),
       "Convert Anyway", VMAlert_SecondButton},
      {VMAlert::withError(OCError("ImportError", 7, "Unreadable.", "")), "OK",
       VMAlert_FirstButton},
      {VMAlert::withMessage("Conversion complete", "Run Virtual Machine", "Quit",
                            "Convert Another", "Done."),
       "Run Virtual Machine", VMAlert_Default},
      {VMAlert::withMessage("Conversion complete", "Run Virtual Machine", "Quit",
                            "Convert Another", "Done."),
       "Quit", VMAlert_Alternate},
      {VMAlert::withMessage("Conversion complete", "Run Virtual Machine", "Quit",
                            "Convert Another", "Done."),
       "Convert Another", VMAlert_Other},
   };
   for (const Case &c : cases) {
      // Without this the previous case's code would satisfy the wait below at once and be compared
      // with the wrong case.
      ended.reset();
      QMessageBox *box = Begin(c.alert);
      EXPECT_EQ(c.alert.messageText, box->text());
      EXPECT_EQ(c.alert.informativeText, box->informativeText());
      QPushButton *button = ButtonTitled(box, c.click);
      ASSERT_NE(nullptr, button) << c.click.toStdString();
      QTest::mouseClick(button, Qt::LeftButton);
      // The wait turns the event loop, so the callback may come during the click or on a later
      // turn.
      ASSERT_TRUE(QTest::qWaitFor([&] { return ended.has_value(); }));
      EXPECT_EQ(c.code, *ended) << c.click.toStdString();
      // The answer may come before the box is deleted. Going on too early would let the next
      // lookup find the old box.
      ASSERT_TRUE(
         QTest::qWaitFor([&] { return window.findChild<QMessageBox *>() == nullptr; }));
      EXPECT_EQ(0, services.openSheetCount(&window));
   }
}

/* Escape and the alert's close button give its escape code, or its first button's: never
 * the button a platform ranks as the "reject" one. */
TEST_F(Alerts, EscapeAndTheCloseButtonAnswerTheEscapeCode)
{
   VMAlert complete = VMAlert::withMessage("Conversion complete", "Run Virtual Machine", "Quit",
                                           "Convert Another", "Done.");
   // Other is neither the first button nor "Quit", so only a honoured escape code can produce it.
   complete.escapeReturnCode = VMAlert_Other;
   // No escape code is set here, so the first text's code is expected although the second button
   // is the one called "Quit".
   VMAlert quit = VMAlert::withMessage("Conversion in progress", "Continue conversion", "Quit",
                                       "", "Still converting.");
   VMAlert suspended = VMAlert::withError(
      OCError("ImportError", 15, "Suspended.", "Resume it.", {"Cancel", "Convert Anyway"}));
   const struct {
      const char *what;
      VMAlert alert;
      int code;
   } cases[] = {
      {"an escape code", complete, VMAlert_Other},
      {"none, from texts", quit, VMAlert_Default},
      {"none, from an error", suspended, VMAlert_FirstButton},
   };
   for (const auto &c : cases) {
      // Both ways out are tried on a fresh sheet for each alert, which makes six runs from three
      // cases.
      for (bool byClosing : {false, true}) {
         SCOPED_TRACE(std::string(c.what) + (byClosing ? ", close button" : ", Escape"));
         ended.reset();
         QMessageBox *box = Begin(c.alert);
         // The box must be on screen before it is sent a key press or closed.
         ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
         if (byClosing) {
            EXPECT_TRUE(box->close());
         } else {
            QTest::keyClick(box, Qt::Key_Escape);
         }
         ASSERT_TRUE(QTest::qWaitFor([&] { return ended.has_value(); }));
         EXPECT_EQ(c.code, *ended);
         ASSERT_TRUE(
            QTest::qWaitFor([&] { return window.findChild<QMessageBox *>() == nullptr; }));
      }
   }
}

TEST_F(Alerts, AnAlertIsTitledByTheApplicationAndWideEnoughForItsTitle)
{
   // The display name belongs to the whole process, so it is kept here and put back at the end for
   // the tests that follow.
   QString before = QGuiApplication::applicationDisplayName();
   QGuiApplication::setApplicationDisplayName("Ombrel Importer");
   /* The alert's own title, or none. */
   for (const char *title : {"", "About Ombrel Importer, a title far longer than the message"}) {
      SCOPED_TRACE(title);
      VMAlert alert = VMAlert::withMessage("Ombrel", "OK", "", "", "6");
      alert.windowTitle = title;
      QMessageBox *box = Begin(alert);
      // An empty window title falls back to the application's display name.
      QString shown = *title != '\0' ? QString(title) : QString("Ombrel Importer");
      EXPECT_EQ(shown, box->windowTitle());
      ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
      // The message is very short, so the width has to come from the title. The second title is
      // long enough that a box sized by its contents alone would be too narrow.
      EXPECT_GT(box->width(), box->fontMetrics().horizontalAdvance(shown));
      ASSERT_TRUE(services.endSheet(sheet, VMAlert_Default));
      ASSERT_TRUE(
         QTest::qWaitFor([&] { return window.findChild<QMessageBox *>() == nullptr; }));
   }
   QGuiApplication::setApplicationDisplayName(before);
}

// No event loop turns between ending the sheet and reading the result, so the callback has to run
// inside endSheet. The second call names another code: it must return false and leave the first
// answer as it was.
TEST_F(Alerts, ASheetEndedFromCodeGivesTheCodeOnce)
{
   Begin(VMAlert::withMessage("Conversion in progress", "Continue conversion", "Quit", "",
                              "Still converting."));
   EXPECT_TRUE(services.endSheet(sheet, VMAlert_Default));
   EXPECT_EQ(VMAlert_Default, ended);
   EXPECT_FALSE(services.endSheet(sheet, VMAlert_Alternate));
   EXPECT_EQ(VMAlert_Default, ended);
}

// Begin returning at all shows that a sheet does not block its caller. The zero timer then fires
// only if events are still handled, and it must do so without ending the sheet.
TEST_F(Alerts, TheMainThreadKeepsItsEventLoopWhileASheetIsUp)
{
   Begin(VMAlert::withMessage("Question", "", "", "", ""));
   bool ran = false;
   QTimer::singleShot(0, [&ran] { ran = true; });
   ASSERT_TRUE(QTest::qWaitFor([&] { return ran; }));
   EXPECT_FALSE(ended.has_value());
   services.endSheet(sheet, VMAlert_Default);
}

// The one queued answer goes to the file panel, the first request. The alert after it finds the
// queue empty and stays open until answer() is called.
TEST(ScriptedServices, AnswersFromTheScriptOnALaterTurnThenWaits)
{
   VMScriptedPanelServices services;
   services.queueAnswer(VMPanel_OK, "/tmp/chosen.pvs");
   std::vector<std::pair<int, QString>> ends;
   // Alerts have no path, so their callback records an empty one. Both kinds of request can then
   // share one list, in the order they ended.
   auto record = [&ends](int code, const QString &path) { ends.push_back({code, path}); };
   VMFilePanel panel;
   panel.message = "Select a virtual machine for conversion.";
   services.beginFilePanel(panel, nullptr, record);
   EXPECT_TRUE(ends.empty()) << "not within the call";
   ASSERT_TRUE(QTest::qWaitFor([&] { return ends.size() == size_t(1); }));
   EXPECT_EQ(std::make_pair(int(VMPanel_OK), QString("/tmp/chosen.pvs")), ends[0]);

   /* Nothing queued: the request stays open until answered. */
   services.beginAlert(VMAlert::withMessage("Q", "", "", "", ""), nullptr,
                       [&ends](int code) { ends.push_back({code, QString()}); });
   // Gives an answer that was wrongly scheduled a chance to arrive before the count is checked.
   QApplication::processEvents();
   EXPECT_EQ(1u, ends.size());
   EXPECT_EQ(1, services.openCount());
   // The result is read straight after, so answer() has to run the callback before it returns.
   // With nothing left open, the next call returns false.
   EXPECT_TRUE(services.answer(VMAlert_Other, "/ignored"));
   EXPECT_EQ(std::make_pair(int(VMAlert_Other), QString()), ends[1]);
   EXPECT_FALSE(services.answer(VMAlert_Default));

   // Requests stay on record in the order they were begun, even after they have been answered.
   ASSERT_EQ(2u, services.requests().size());
   EXPECT_FALSE(services.requests()[0].isAlert);
   EXPECT_EQ(panel.message, services.requests()[0].panel.message);
   EXPECT_TRUE(services.requests()[1].isAlert);
}

// Installing null brings back the same default object as before. The scripted one is a local, so
// it has to be uninstalled before the test returns.
TEST(SharedServices, ATestMayInstallItsOwn)
{
   VMPanelServices *qtServices = VMPanelServices_Shared();
   VMScriptedPanelServices scripted;
   VMPanelServices_SetShared(&scripted);
   EXPECT_EQ(&scripted, VMPanelServices_Shared());
   VMPanelServices_SetShared(nullptr);
   EXPECT_EQ(qtServices, VMPanelServices_Shared());
}

}  // namespace
