/*
 * The main window as a user meets it, offscreen, through the real dialogs (message boxes,
 * file panels, the options sheet and the agreement window): keys and close events alone,
 * and what each leaves behind (the run, the bundle, the agreement, the window's place).
 */
#include "qt/qtWidgetTestSupport.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QMessageBox>
#include <QScreen>
#include <QStyleOptionButton>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QToolBar>
#include <QWindow>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include "appWidgets/vmFileDialog.h"
#include "apps/import/desktop/ocEULAWindow.h"
#include "apps/import/desktop/ocOptions.h"
#include "apps/import/desktop/ocProgressPanel.h"
#include "apps/import/desktop/ocQuitSignal.h"
#include "windowTestSupport.h"

namespace {

using desktoptest::MakeDirs;
using desktoptest::PressButton;
using desktoptest::WriteFile;
using qttest::Q;
namespace fs = std::filesystem;

/* The visible top-level widget of type W that pred accepts, once there is one; null after
 * the wait. */
template <typename W, typename Pred>
W *
WaitForShown(Pred pred, int timeoutMs = 20000)
{
   W *found = nullptr;
   (void)QTest::qWaitFor([&] {
      for (QWidget *widget : QApplication::topLevelWidgets()) {
         auto *candidate = qobject_cast<W *>(widget);
         if (candidate != nullptr && candidate->isVisible() && pred(candidate)) {
            found = candidate;
         }
      }
      return found != nullptr;
   }, timeoutMs);
   return found;
}

QMessageBox *
WaitForBox(const QString &message, int timeoutMs = 20000)
{
   QMessageBox *box =
      WaitForShown<QMessageBox>([&](QMessageBox *b) { return b->text() == message; }, timeoutMs);
   EXPECT_NE(nullptr, box) << "no message box " << message.toStdString();
   return box;
}

bool
BoxShown(const QString &message)
{
   for (QWidget *widget : QApplication::topLevelWidgets()) {
      auto *box = qobject_cast<QMessageBox *>(widget);
      if (box != nullptr && box->isVisible() && box->text() == message) {
         return true;
      }
   }
   return false;
}

VMFileDialog *
WaitForPanel(bool save)
{
   VMFileDialog *panel = WaitForShown<VMFileDialog>([save](VMFileDialog *d) {
      return (d->acceptMode() == QFileDialog::AcceptSave) == save;
   });
   EXPECT_NE(nullptr, panel) << (save ? "no save panel" : "no open panel");
   return panel;
}

/* Types text over the panel's name and presses Return, as a user does. */
void
TypeIntoPanel(VMFileDialog *panel, const QString &text)
{
   auto *edit = panel->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
   ASSERT_NE(nullptr, edit);
   QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
   QTest::keyClicks(edit, text);
   QTest::keyClick(edit, Qt::Key_Return);
}

/* A key pressed in the window as the user presses it: through the window system, to the
 * active window, where the shortcuts see it. */
void
PressInWindow(QWidget *window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
   window->activateWindow();
   ASSERT_TRUE(QTest::qWaitForWindowActive(window));
   QTest::keyClick(window->windowHandle(), key, modifiers);
}

/* The item of the window's menus that reads text. */
QAction *
MenuItem(QMainWindow *window, const QString &text)
{
   for (QAction *menu : window->menuBar()->actions()) {
      for (QAction *item : menu->menu()->actions()) {
         if (item->text() == text) {
            return item;
         }
      }
   }
   ADD_FAILURE() << "no item " << text.toStdString();
   return nullptr;
}

/* Counts the close events a window receives. */
class CloseCounter : public QObject {
public:
   explicit CloseCounter(QWidget *watched) : watched(watched) { watched->installEventFilter(this); }
   ~CloseCounter() override
   {
      if (watched != nullptr) {
         watched->removeEventFilter(this);
      }
   }
   int count = 0;

protected:
   bool eventFilter(QObject *, QEvent *event) override
   {
      count += event->type() == QEvent::Close;
      return false;
   }

private:
   QPointer<QWidget> watched;
};

class RealDialogs : public desktoptest::WindowFixture {
protected:
   void SetUp() override
   {
      WindowFixture::SetUp();
      VMPanelServices_SetShared(nullptr);   /* the Qt dialogs */
      fs::copy_file(Picture(), Own("Resources/importer32x.png"));
   }

   /* The application's own picture, which the bundle carries. */
   static std::string Picture()
   {
      return std::string(OMBREL_TEST_SOURCE_DIR) +
             "/apps/import/desktop/bundle/Resources/importer32x.png";
   }

   void TearDown() override
   {
      release = true;
      WindowFixture::TearDown();
   }

   /* The conversion run reports its disk until release is set, then succeeds; a NO from
    * the window ends it as cancelled. The information run goes to the real engine. */
   void ScriptLongConversion()
   {
      window->converter()->setImportFunction(
         [this](const char *source, const char *destination, const ImportOptions *options,
                const ImportSupportInfo *support, ImportCallback callback,
                void *cbData) -> ImportStatus {
            if (destination == nullptr) {
               return ForeignVmImport_Import(source, destination, options, support, callback,
                                             cbData);
            }
            return desktoptest::ReportDiskUntilReleased(callback, cbData, "/machines/Disk.hdd",
                                                        release, IMPORT_STATUS_SUCCESS);
         });
   }

   /* A started window converting the sample into bundle, named in the real save panel. */
   void StartLongConversion(const std::string &bundle)
   {
      Start();
      ScriptLongConversion();
      ASSERT_TRUE(Drop({pvs}));
      WaitForDetails();
      release = false;
      window->startConversion();
      VMFileDialog *save = WaitForPanel(true);
      ASSERT_NE(nullptr, save);
      TypeIntoPanel(save, Q(bundle));
      ASSERT_TRUE(QTest::qWaitFor([&] {
         return window->progressView()->isVisible() &&
                window->progressSheet()->diskName() == "Disk.hdd";
      }, 10000));
   }


   std::string pvs = MakeParallels(dir / "machines/Sample Linux");
   std::atomic<bool> release{false};
};

/*
 * Dismissing the quit question, by Escape or by its close button, calls the quit off: the
 * run and its bundle go on. Dismissing the completion alert the same ways is "Convert
 * Another": the window stays, the bundle stays, the source is cleared.
 */
TEST_F(RealDialogs, EscapeAndTheCloseButtonThrowNoWorkAway)
{
   MakeDirs(dir / "out");
   const struct {
      const char *what;
      bool quitByClosingTheWindow;   /* else Ctrl+Q */
      bool dismissByClosing;         /* else Escape */
   } cases[] = {
      {"Ctrl+Q, then Escape", false, false},
      {"the window's close button, then the alert's", true, true},
   };
   int number = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      const std::string bundle = dir / ("out/Kept " + std::to_string(++number) + ".torvanvm");
      ASSERT_NO_FATAL_FAILURE(StartLongConversion(bundle));
      auto dismiss = [&](QMessageBox *box) {
         if (c.dismissByClosing) {
            EXPECT_TRUE(box->close());
         } else {
            QTest::keyClick(box, Qt::Key_Escape);
         }
      };
      if (c.quitByClosingTheWindow) {
         EXPECT_FALSE(window->close());
      } else {
         ASSERT_NO_FATAL_FAILURE(PressInWindow(window.get(), Qt::Key_Q, Qt::ControlModifier));
      }
      QMessageBox *question = WaitForBox("Conversion in progress");
      ASSERT_NE(nullptr, question);
      dismiss(question);
      ASSERT_TRUE(QTest::qWaitFor([&] { return !BoxShown("Conversion in progress"); }));
      QTest::qWait(50);
      EXPECT_EQ(0, terminations);
      EXPECT_FALSE(window->isQuitting());
      EXPECT_TRUE(window->converter()->isRunning());
      EXPECT_EQ(1, window->convertPhase());
      EXPECT_NE("Stopping conversion…", window->progressSheet()->statusField()->text());
      EXPECT_TRUE(fs::is_directory(bundle));

      release = true;
      QMessageBox *complete = WaitForBox("Conversion complete");
      ASSERT_NE(nullptr, complete);
      dismiss(complete);
      WaitForIdle();
      EXPECT_EQ(0, terminations);
      EXPECT_TRUE(window->isVisible());
      EXPECT_TRUE(window->sourceFilename().isEmpty());
      EXPECT_TRUE(fs::is_directory(bundle));
      CloseWindow();
   }
}

/* Choosing Quit in the question still quits: the strip says so at once, the bundle goes. */
TEST_F(RealDialogs, QuitInTheQuestionStopsAtOnceAndRemovesTheBundle)
{
   MakeDirs(dir / "out");
   const std::string bundle = dir / "out/Dropped.torvanvm";
   ASSERT_NO_FATAL_FAILURE(StartLongConversion(bundle));
   ASSERT_NO_FATAL_FAILURE(PressInWindow(window.get(), Qt::Key_Q, Qt::ControlModifier));
   QMessageBox *question = WaitForBox("Conversion in progress");
   ASSERT_NE(nullptr, question);
   desktoptest::PressButton(question, "Quit");
   EXPECT_EQ("Stopping conversion…",
             window->progressSheet()->statusField()->text().toStdString());
   ASSERT_TRUE(QTest::qWaitFor([&] { return terminations == 1; }, 10000));
   EXPECT_FALSE(fs::exists(bundle));
}

/* The agreement, opened from the Help menu during a run: Decline ends the application only
 * as a quit does, after the quit question; its close button only closes it, since it was
 * agreed to before. */
TEST_F(RealDialogs, DecliningTheAgreementDuringARunAsksTheQuitQuestion)
{
   MakeDirs(dir / "out");
   OCEULAWindow *eula = OCEULAWindow::sharedEULAWindowController();
   int number = 0;
   for (bool byDecline : {true, false}) {
      SCOPED_TRACE(byDecline ? "Decline" : "its close button");
      const std::string bundle =
         dir / ("out/Declined " + std::to_string(++number) + ".torvanvm");
      ASSERT_NO_FATAL_FAILURE(StartLongConversion(bundle));
      window->showEULA();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(eula));
      if (byDecline) {
         QTest::keyClick(eula->declineButton(), Qt::Key_Space);
      } else {
         EXPECT_TRUE(eula->close());
      }
      EXPECT_FALSE(eula->isVisible());
      EXPECT_EQ(byDecline, eula->eulaAgreementNeeded());
      if (byDecline) {
         QMessageBox *question = WaitForBox("Conversion in progress");
         ASSERT_NE(nullptr, question);
         EXPECT_EQ(0, terminations);
         QTest::keyClick(question, Qt::Key_Escape);
         ASSERT_TRUE(QTest::qWaitFor([&] { return !BoxShown("Conversion in progress"); }));
      } else {
         QTest::qWait(100);
         EXPECT_FALSE(BoxShown("Conversion in progress"));
      }
      EXPECT_TRUE(window->converter()->isRunning());
      EXPECT_TRUE(fs::is_directory(bundle));
      EXPECT_EQ(0, terminations);
      release = true;
      QMessageBox *complete = WaitForBox("Conversion complete");
      ASSERT_NE(nullptr, complete);
      QTest::keyClick(complete, Qt::Key_Escape);
      WaitForIdle();
      EXPECT_EQ(0, terminations);
      CloseWindow();
      eula->setEulaAgreementNeeded(false);
   }
}

/*
 * From a fresh start, keys alone: agree, open a machine, set the disk options, convert and
 * answer the completion alert.
 */
TEST_F(RealDialogs, AFreshStartDrivenByKeysAlone)
{
   MakeDirs(dir / "out");
   OCEULAWindow *eula = OCEULAWindow::sharedEULAWindowController();
   eula->setEulaAgreementNeeded(true);
   StartWindow();
   ASSERT_TRUE(QTest::qWaitForWindowActive(eula));
   EXPECT_FALSE(window->isVisible());
   QTest::keyClick(eula->eulaView(), Qt::Key_Return);   /* Agree is the default button */
   EXPECT_FALSE(eula->eulaAgreementNeeded());
   ASSERT_TRUE(QTest::qWaitFor([&] { return window->converter() != nullptr; }, 5000));

   /* F10 and Alt+F open the File menu, which holds every action of the toolbar. */
   for (auto [key, modifiers] : {std::pair{Qt::Key_F10, Qt::KeyboardModifiers()},
                                 std::pair{Qt::Key_F, Qt::KeyboardModifiers(Qt::AltModifier)}}) {
      ASSERT_NO_FATAL_FAILURE(PressInWindow(window.get(), key, modifiers));
      auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
      ASSERT_NE(nullptr, menu);
      EXPECT_EQ("&File", menu->title().toStdString());
      QStringList items;
      for (QAction *action : menu->actions()) {
         items << action->text();
      }
      EXPECT_EQ(QStringList({"&Open…", "&Convert…", "&Disk Options…", "", "&Quit"}), items);
      EXPECT_FALSE(window->convertAction()->isEnabled()) << "no source yet";
      QTest::keyClick(menu, Qt::Key_Escape);
      QTest::qWait(20);
      if (QApplication::activePopupWidget() != nullptr) {
         QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Escape);
      }
      QTest::keyClick(window->menuBar(), Qt::Key_Escape);
   }

   ASSERT_NO_FATAL_FAILURE(PressInWindow(window.get(), Qt::Key_O, Qt::ControlModifier));
   VMFileDialog *open = WaitForPanel(false);
   ASSERT_NE(nullptr, open);
   ASSERT_NO_FATAL_FAILURE(TypeIntoPanel(open, Q(pvs)));
   WaitForDetails();
   EXPECT_EQ(Q(pvs), window->sourceFilename());

   /* Tab reaches the toolbar's buttons. */
   QWidget *convertButton = window->toolbar()->widgetForAction(window->convertAction());
   QWidget *optionsButton = window->toolbar()->widgetForAction(window->optionsAction());
   window->activateWindow();
   convertButton->setFocus(Qt::TabFocusReason);
   EXPECT_TRUE(convertButton->hasFocus());
   QTest::keyClick(convertButton, Qt::Key_Tab);
   EXPECT_TRUE(optionsButton->hasFocus());

   /* Alt+F, D: Disk Options; Tab to the second box, Space, Return. */
   ASSERT_NO_FATAL_FAILURE(PressInWindow(window.get(), Qt::Key_F, Qt::AltModifier));
   ASSERT_NE(nullptr, QApplication::activePopupWidget());
   QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_D);
   QDialog *sheet = window->optionsSheet()->sheet();
   ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->isVisible(); }));
   ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
   QWidget *focus = QApplication::focusWidget();
   ASSERT_EQ(window->optionsSheet()->splitBox(), focus);
   QTest::keyClick(focus, Qt::Key_Tab);
   focus = QApplication::focusWidget();
   ASSERT_EQ(window->optionsSheet()->preallocateBox(), focus);
   QTest::keyClick(focus, Qt::Key_Space);
   QTest::keyClick(focus, Qt::Key_Return);
   EXPECT_FALSE(sheet->isVisible());
   EXPECT_TRUE(window->optionsSheet()->preallocateDisk());
   WaitForDetails();

   ASSERT_NO_FATAL_FAILURE(PressInWindow(window.get(), Qt::Key_K, Qt::ControlModifier));
   VMFileDialog *save = WaitForPanel(true);
   ASSERT_NE(nullptr, save);
   ASSERT_NO_FATAL_FAILURE(TypeIntoPanel(save, Q(dir / "out/Keys Only")));
   QMessageBox *complete = WaitForBox("Conversion complete", 60000);
   ASSERT_NE(nullptr, complete);
   QTest::keyClick(complete, Qt::Key_Escape);   /* Convert Another */
   WaitForIdle();
   EXPECT_TRUE(window->sourceFilename().isEmpty());
   EXPECT_EQ(0, terminations);
   const std::string bundle = dir / "out/Keys Only.torvanvm";
   EXPECT_TRUE(fs::exists(bundle + "/Keys Only.tvx"));
   /* The options set by keys reached the run: the disk was preallocated. */
   bool preallocated = false;
   for (const auto &entry : fs::directory_iterator(bundle)) {
      preallocated = preallocated || entry.path().filename().string().find("-f0") !=
                                        std::string::npos;
   }
   EXPECT_TRUE(preallocated);
}

/* Names the console importer refuses are refused in the save panel, with the reason. */
TEST_F(RealDialogs, TheSavePanelRefusesUnusableNamesWithTheirReason)
{
   MakeDirs(dir / "out/A \"quoted\" folder");
   Start();
   ASSERT_TRUE(Drop({pvs}));
   WaitForDetails();
   window->startConversion();
   VMFileDialog *save = WaitForPanel(true);
   ASSERT_NE(nullptr, save);
   const struct {
      QString typed;
      const char *reason;
   } cases[] = {
      {"My \"VM\"", "A virtual machine's name cannot hold a double quote"},
      {"Line\nbreak", "A virtual machine's name cannot hold a double quote"},
      {".torvanvm", "A virtual machine needs a name before \".torvanvm\"."},
      {Q(dir / "out/A \"quoted\" folder/Fine"), "cannot hold a virtual machine: its path holds"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.typed.toStdString());
      auto *edit = save->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
      edit->setText(c.typed);   /* a control character cannot be typed into the field */
      QTest::keyClick(edit, Qt::Key_Return);
      ASSERT_TRUE(QTest::qWaitFor([&] { return save->replaceQuestion() != nullptr; }));
      EXPECT_TRUE(save->replaceQuestion()->text().contains(c.reason))
         << save->replaceQuestion()->text().toStdString();
      QTest::keyClick(save->replaceQuestion(), Qt::Key_Escape);
      ASSERT_TRUE(QTest::qWaitFor([&] { return save->replaceQuestion() == nullptr; }));
      EXPECT_TRUE(save->isVisible());
      EXPECT_EQ(1, window->convertPhase());
   }
   QTest::keyClick(save, Qt::Key_Escape);
   ASSERT_TRUE(QTest::qWaitFor([&] { return window->convertPhase() == 0; }));
   std::vector<std::string> made;
   for (const auto &entry : fs::directory_iterator(dir / "out")) {
      made.push_back(entry.path().filename().string());
   }
   EXPECT_EQ(std::vector<std::string>{"A \"quoted\" folder"}, made);
   EXPECT_TRUE(fs::is_empty(dir / "out/A \"quoted\" folder"));
}

/* Escape during a run is the strip's Cancel: the run stops, its bundle goes, the window
 * stays with its source. */
TEST_F(RealDialogs, EscapeDuringARunIsTheStripsCancel)
{
   MakeDirs(dir / "out");
   const struct {
      const char *what;
      bool escape;   /* else a click on Cancel */
   } cases[] = {{"Escape", true}, {"Cancel", false}};
   int number = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      const std::string bundle = dir / ("out/Stopped " + std::to_string(++number) + ".torvanvm");
      ASSERT_NO_FATAL_FAILURE(StartLongConversion(bundle));
      OCProgressPanel *strip = window->progressSheet();
      if (c.escape) {
         ASSERT_NO_FATAL_FAILURE(PressInWindow(window.get(), Qt::Key_Escape));
      } else {
         QTest::mouseClick(strip->actionButton(), Qt::LeftButton);
      }
      ASSERT_TRUE(QTest::qWaitFor([&] { return strip->isStopping(); }, 2000));
      EXPECT_EQ("Stopping conversion…", strip->statusField()->text().toStdString());
      EXPECT_FALSE(strip->actionButton()->isEnabled());
      WaitForIdle();
      EXPECT_FALSE(fs::exists(bundle));
      EXPECT_EQ(0, terminations);
      EXPECT_TRUE(window->isVisible());
      EXPECT_EQ(Q(pvs), window->sourceFilename());
      EXPECT_FALSE(window->progressView()->isVisible());
      CloseWindow();
   }
}

/*
 * About (either of its boxes) and Open Source Licenses, opened from the Help menu, stand
 * over the main window (its dialogs, for the window manager), and the agreement is centred
 * over it, none of them blocking it; Ctrl+W and Escape close About and Open Source Licenses,
 * which has a Close button of its own; Ctrl+W on the agreement is its close button.
 */
TEST_F(RealDialogs, HelpWindowsOpenOverTheWindowAndCloseByKeys)
{
   Start();
   ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
   auto helpItem = [&](const QString &text) { return MenuItem(window.get(), text); };
   /* The agreement is placed over the window rather than made its dialog: a sheet of the
    * window would block its dialogs, and Decline must stay in reach under a run's question. */
   auto expectOver = [&](QWidget *shown) {
      ASSERT_TRUE(QTest::qWaitForWindowExposed(shown));
      ASSERT_NE(nullptr, shown->windowHandle());
      if (shown == OCEULAWindow::sharedEULAWindowController()) {
         EXPECT_EQ(nullptr, shown->windowHandle()->transientParent());
         const QPoint off = shown->frameGeometry().center() - window->frameGeometry().center();
         EXPECT_LE(off.manhattanLength(), 4) << off.x() << "," << off.y();
      } else {
         EXPECT_EQ(window->windowHandle(), shown->windowHandle()->transientParent());
      }
      EXPECT_EQ(Qt::NonModal, shown->windowModality());
      EXPECT_TRUE(window->openAction()->isEnabled()) << "the window stays usable";
   };

   for (Qt::Key key : {Qt::Key_W, Qt::Key_Escape}) {
      SCOPED_TRACE(key == Qt::Key_W ? "Ctrl+W" : "Escape");
      Qt::KeyboardModifiers modifiers = key == Qt::Key_W ? Qt::ControlModifier : Qt::NoModifier;
      helpItem("&About")->trigger();
      QMessageBox *about = WaitForBox("Ombrel Importer");
      ASSERT_NE(nullptr, about);
      ASSERT_NO_FATAL_FAILURE(expectOver(about));
      ASSERT_NO_FATAL_FAILURE(PressInWindow(about, key, modifiers));
      EXPECT_TRUE(QTest::qWaitFor([&] { return !BoxShown("Ombrel Importer"); }, 2000));

      /* With Alt held, the Help menu's About opens the other About box. */
      ASSERT_NO_FATAL_FAILURE(PressInWindow(window.get(), Qt::Key_H, Qt::AltModifier));
      auto *help = qobject_cast<QMenu *>(QApplication::activePopupWidget());
      ASSERT_NE(nullptr, help);
      QTest::mouseClick(help, Qt::LeftButton, Qt::AltModifier,
                        help->actionGeometry(helpItem("&About")).center());
      QLabel *other = WaitForShown<QLabel>(
         [](QLabel *label) { return label->windowType() == Qt::Dialog; }, 2000);
      ASSERT_NE(nullptr, other);
      EXPECT_FALSE(BoxShown("Ombrel Importer"));
      EXPECT_EQ(QPixmap(Q(Picture())).toImage(), other->pixmap().toImage());
      ASSERT_NO_FATAL_FAILURE(expectOver(other));
      ASSERT_NO_FATAL_FAILURE(PressInWindow(other, key, modifiers));
      EXPECT_FALSE(other->isVisible());

      helpItem("Open &Source Licenses…")->trigger();
      QWidget *licenses = window->oslWindow();
      ASSERT_NE(nullptr, licenses);
      ASSERT_NO_FATAL_FAILURE(expectOver(licenses));
      ASSERT_NO_FATAL_FAILURE(PressInWindow(licenses, key, modifiers));
      EXPECT_FALSE(licenses->isVisible());
   }
   helpItem("Open &Source Licenses…")->trigger();
   QPushButton *close = nullptr;
   for (QPushButton *button : window->oslWindow()->findChildren<QPushButton *>()) {
      close = button->text() == "Close" ? button : close;
   }
   ASSERT_NE(nullptr, close);
   QTest::mouseClick(close, Qt::LeftButton);
   EXPECT_FALSE(window->oslWindow()->isVisible());
   EXPECT_EQ(0, terminations);

   /* Ctrl+W reaches the agreement as a close of its window, whatever that then does. */
   OCEULAWindow *eula = OCEULAWindow::sharedEULAWindowController();
   helpItem("&License Agreement…")->trigger();
   ASSERT_NO_FATAL_FAILURE(expectOver(eula));
   CloseCounter closes(eula);
   ASSERT_NO_FATAL_FAILURE(PressInWindow(eula, Qt::Key_W, Qt::ControlModifier));
   EXPECT_EQ(1, closes.count);
   EXPECT_FALSE(eula->isVisible());
}

/* Every alert carries the icon of what it tells: a result, a question that may throw work
 * away, a failure. */
TEST_F(RealDialogs, AlertsCarryTheIconOfTheirKind)
{
   MakeDirs(dir / "out");
   ASSERT_NO_FATAL_FAILURE(StartLongConversion(dir / "out/Made.torvanvm"));
   ASSERT_NO_FATAL_FAILURE(PressInWindow(window.get(), Qt::Key_Q, Qt::ControlModifier));
   QMessageBox *question = WaitForBox("Conversion in progress");
   ASSERT_NE(nullptr, question);
   EXPECT_EQ(QMessageBox::Warning, question->icon());
   EXPECT_FALSE(question->iconPixmap().isNull());
   QTest::keyClick(question, Qt::Key_Escape);
   release = true;
   QMessageBox *complete = WaitForBox("Conversion complete");
   ASSERT_NE(nullptr, complete);
   EXPECT_EQ(QMessageBox::Information, complete->icon());
   EXPECT_FALSE(complete->iconPixmap().isNull());
   QTest::keyClick(complete, Qt::Key_Escape);
   WaitForIdle();

   /* A destination that cannot be written, and a source disk that turns out damaged. */
   const struct {
      const char *what;
      bool writable;
      QString message;
   } failures[] = {
      {"read-only destination", false, VMAppText_Localized("Error8", "ConvertError")},
      {"damaged source", true, VMAppText_Localized("Error8", "ImportError")},
   };
   int number = 0;
   for (const auto &failure : failures) {
      SCOPED_TRACE(failure.what);
      ASSERT_TRUE(Drop({pvs}));
      WaitForDetails();
      bool writable = failure.writable;
      window->setDestinationProbe({[](const QString &) { return qint64(-1); },
                                   [writable](const QString &) { return writable; }});
      window->converter()->setImportFunction(
         [](const char *source, const char *destination, const ImportOptions *options,
            const ImportSupportInfo *support, ImportCallback callback,
            void *cbData) -> ImportStatus {
            if (destination == nullptr) {
               return ForeignVmImport_Import(source, destination, options, support, callback,
                                             cbData);
            }
            return IMPORT_STATUS_SOURCE_DISK_CORRUPT;
         });
      window->startConversion();
      VMFileDialog *save = WaitForPanel(true);
      ASSERT_NE(nullptr, save);
      TypeIntoPanel(save, Q(dir / ("out/Failed " + std::to_string(++number))));
      QMessageBox *failed = WaitForBox(failure.message);
      ASSERT_NE(nullptr, failed);
      EXPECT_EQ(QMessageBox::Critical, failed->icon());
      EXPECT_FALSE(failed->iconPixmap().isNull());
      QTest::keyClick(failed, Qt::Key_Return);
      WaitForIdle();
   }

   /* About shows the application's own picture, as large as the style's icons. */
   window->handleAbout();
   QMessageBox *about = WaitForBox("Ombrel Importer");
   ASSERT_NE(nullptr, about);
   EXPECT_EQ(QMessageBox::NoIcon, about->icon());
   const int side = about->style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, about);
   EXPECT_EQ(QPixmap(Q(Picture())).scaled(side, side, Qt::KeepAspectRatio,
                                        Qt::SmoothTransformation).toImage(),
             about->iconPixmap().toImage());
   QTest::keyClick(about, Qt::Key_Escape);
}

/* Disk Options opens at its first choice, framed as keyboard focus is, every time: not
 * where the focus was left the last time. */
TEST_F(RealDialogs, DiskOptionsOpensAtItsFirstChoiceWithAFocusFrame)
{
   Start();
   OCOptions *options = window->optionsSheet();
   QDialog *sheet = options->sheet();
   for (int round = 0; round < 3; round++) {
      SCOPED_TRACE(round);
      ASSERT_NO_FATAL_FAILURE(PressInWindow(window.get(), Qt::Key_D, Qt::ControlModifier));
      ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->isVisible(); }));
      ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
      QCheckBox *first = options->splitBox();
      ASSERT_EQ(first, QApplication::focusWidget());
      QStyleOptionButton state;
      state.initFrom(first);
      EXPECT_TRUE(state.state & QStyle::State_HasFocus);
      EXPECT_TRUE(state.state & QStyle::State_KeyboardFocusChange);
      /* The frame shows: the box drawn without it looks different. */
      QImage framed = first->grab().toImage();
      sheet->setAttribute(Qt::WA_KeyboardFocusChange, false);
      EXPECT_NE(framed, first->grab().toImage());
      sheet->setAttribute(Qt::WA_KeyboardFocusChange);

      /* The focus left elsewhere: on the second box, then on OK by a click. */
      QTest::keyClick(first, Qt::Key_Tab);
      EXPECT_EQ(options->preallocateBox(), QApplication::focusWidget());
      if (round == 0) {
         QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
      } else {
         QPushButton *ok = nullptr;
         for (QPushButton *button : sheet->findChildren<QPushButton *>()) {
            ok = button->text() == "OK" ? button : ok;
         }
         ASSERT_NE(nullptr, ok);
         QTest::mouseClick(ok, Qt::LeftButton);
      }
      ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->isVisible(); }));
      WaitForIdle();
   }
}

/*
 * The window opens centred on its screen, or where the user left it; a strip that would
 * grow it past the screen's bottom moves it up, and it comes back; a size the user gave it
 * during the run stays, less the strip. Disk Options opens at the same place every time.
 */
TEST_F(RealDialogs, TheWindowStaysOnTheScreen)
{
   MakeDirs(dir / "out");
   Start();
   ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
   const QRect area = window->screen()->availableGeometry();
   const QPoint centre = window->frameGeometry().center();
   EXPECT_LE(std::abs(centre.x() - area.center().x()), 2) << centre.x();
   EXPECT_LE(std::abs(centre.y() - area.center().y()), 2) << centre.y();

   QPoint sheetPlace;
   for (int round = 0; round < 3; round++) {
      SCOPED_TRACE(round);
      window->diskOptions();
      QDialog *sheet = window->optionsSheet()->sheet();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
      QPoint place = sheet->frameGeometry().topLeft() - window->frameGeometry().topLeft();
      if (round == 0) {
         sheetPlace = place;
      }
      EXPECT_EQ(sheetPlace, place);
      QTest::keyClick(sheet, Qt::Key_Escape);
      ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->isVisible(); }));
   }

   ScriptLongConversion();
   ASSERT_TRUE(Drop({pvs}));
   WaitForDetails();
   /* Low on the screen, with 10 points to spare below. */
   window->move(window->x(), area.bottom() + 1 - window->frameGeometry().height() - 10);
   QApplication::processEvents();
   const QRect shown = window->geometry();
   release = false;
   window->startConversion();
   VMFileDialog *save = WaitForPanel(true);
   ASSERT_NE(nullptr, save);
   TypeIntoPanel(save, Q(dir / "out/Low.torvanvm"));
   ASSERT_TRUE(QTest::qWaitFor([&] { return window->progressView()->isVisible(); }, 10000));
   QApplication::processEvents();
   const int strip = window->height() - shown.height();
   EXPECT_GT(strip, 10);
   EXPECT_LE(window->frameGeometry().bottom(), area.bottom());
   EXPECT_EQ(shown.top() - (strip - 10), window->geometry().top()) << "just enough";

   /* The user makes the window larger during the run. */
   window->resize(window->width() + 30, window->height() + 40);
   QApplication::processEvents();
   const QSize resized = window->size();
   release = true;
   QMessageBox *complete = WaitForBox("Conversion complete");
   ASSERT_NE(nullptr, complete);
   QTest::keyClick(complete, Qt::Key_Escape);
   WaitForIdle();
   QApplication::processEvents();
   EXPECT_EQ(resized.width(), window->width());
   EXPECT_EQ(resized.height() - strip, window->height());
   EXPECT_EQ(shown.top(), window->geometry().top()) << "back where it was";

   /* The next start opens where the user left the window, while that is on a screen. */
   const struct {
      const char *what;
      QPoint left;
      bool kept;
   } starts[] = {
      {"on the screen", area.topLeft() + QPoint(40, 30), true},
      {"off every screen", area.bottomRight() + QPoint(100, 100), false},
   };
   for (const auto &start : starts) {
      SCOPED_TRACE(start.what);
      window->move(start.left);
      QApplication::processEvents();
      window->applicationWillTerminate();
      CloseWindow();
      StartWindow();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
      if (start.kept) {
         EXPECT_EQ(start.left, window->frameGeometry().topLeft());
      } else {
         EXPECT_LE((window->frameGeometry().center() - area.center()).manhattanLength(), 4);
      }
   }
}

/*
 * Every road that ends the application, through Qt's real quit with the windows shown: the
 * application's event loop runs as the program runs it, and a road either ends it or leaves
 * it running with the question shown.
 */
class ApplicationEnd : public RealDialogs {
protected:
   void SetUp() override
   {
      RealDialogs::SetUp();
      VMApplication_SetTerminateHook({});   /* Qt's own quit */
      QApplication::setQuitOnLastWindowClosed(false);   /* as the program has it */
      OCQuitSignal_Install(&signalContext, [this] {
         if (window != nullptr) {
            window->requestQuit();
         }
      });
      /* The host application's program records the bundle it is asked to run. */
      WriteFile(Host("Info.plist"),
                desktoptest::InfoPlist({{"CFBundleIdentifier", OCStartUp_HostBundleIdentifier},
                                        {"CFBundleExecutable", "torvan-ombrel"}}));
      WriteFile(Host("torvan-ombrel"),
                "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + (dir / "opened") + "'\n");
      chmod(Host("torvan-ombrel").c_str(), 0755);
      MakeDirs(dir / "out");
   }

   void TearDown() override
   {
      QApplication::setQuitOnLastWindowClosed(true);
      OCEULAWindow::sharedEULAWindowController()->hide();
      RealDialogs::TearDown();
   }

   /*
    * The application's event loop with drive on its first turn: true when the application's
    * quit ended it within ms; false when it still ran then (a watchdog ends the loop without
    * a quit).
    */
   bool EndsWithin(int ms, std::function<void()> drive = {})
   {
      constexpr int StillRunning = 99;
      if (drive) {
         QTimer::singleShot(0, &signalContext, drive);
      }
      QTimer watchdog;
      watchdog.setSingleShot(true);
      QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(StillRunning); });
      watchdog.start(ms);
      return QApplication::exec() == 0;
   }

   static void Signal() { ASSERT_EQ(0, kill(getpid(), SIGTERM)); }

   /* The stored agreement of this version. */
   std::string StoredAgreement()
   {
      return desktoptest::StoredAgreement("com.example.importer", "AcceptEULA6");
   }

   void ForgetAgreement()
   {
      PlatformUserDefaults_Remove(defaults, "AcceptEULA6");
      ASSERT_TRUE(PlatformUserDefaults_Save(defaults));
   }

   /* The window ends, and the next start is of an application that is not ending. */
   void EndCase()
   {
      CloseWindow();
      VMApplication_SetTerminateHook({});
   }

   /*
    * The conversion run asks the question of step (the disc, the missing disk or the undo
    * disks), after it showed its disk until release when afterRelease, and ends as the
    * answer says; asked and answer (-1 before) tell how far it came.
    */
   void ScriptQuestion(int32 step, bool afterRelease)
   {
      asked = false;
      answer = -1;
      window->converter()->setImportFunction(
         [this, step, afterRelease](const char *source, const char *destination,
                                    const ImportOptions *options,
                                    const ImportSupportInfo *support, ImportCallback callback,
                                    void *cbData) -> ImportStatus {
            if (destination == nullptr) {
               return ForeignVmImport_Import(source, destination, options, support, callback,
                                             cbData);
            }
            if (afterRelease) {
               ImportStatus shown = desktoptest::ReportDiskUntilReleased(
                  callback, cbData, "/machines/Disk.hdd", release, IMPORT_STATUS_SUCCESS);
               if (shown != IMPORT_STATUS_SUCCESS) {
                  return shown;
               }
            }
            char *disc = nullptr;
            UnreachableDiskQuestion missing = {"/machines/gone/Gone.hdd", nullptr};
            void *aux = step == IMPORT_STEP_REQUEST_FILE        ? static_cast<void *>(&disc)
                        : step == IMPORT_STEP_UNREACHABLE_DISK ? &missing
                                                               : nullptr;
            ImportProgress progress = {step, 95, aux};
            asked = true;
            Bool yes = callback(cbData, &progress);
            free(disc);
            free(missing.newPath);
            answer = yes ? 1 : 0;
            return yes ? IMPORT_STATUS_SUCCESS : IMPORT_STATUS_CANCELLED;
         });
   }

   /* The sample dropped, its details shown, and its conversion into bundle started in the
    * real save panel. */
   void ConvertInto(const std::string &bundle)
   {
      ASSERT_TRUE(Drop({pvs}));
      WaitForDetails();
      window->startConversion();
      VMFileDialog *save = WaitForPanel(true);
      ASSERT_NE(nullptr, save);
      TypeIntoPanel(save, Q(bundle));
   }

   /* The shown sheet of a run's question: the undo-disk alert, or an open panel (disc,
    * missing disk); null when none is shown. */
   static QWidget *ShownQuestion()
   {
      const QString undoMessage = VMAppText_Localized("Error9", "ConvertError");
      for (QWidget *widget : QApplication::topLevelWidgets()) {
         auto *box = qobject_cast<QMessageBox *>(widget);
         auto *panel = qobject_cast<VMFileDialog *>(widget);
         if (widget->isVisible() &&
             ((panel != nullptr && panel->acceptMode() == QFileDialog::AcceptOpen) ||
              (box != nullptr && box->text() == undoMessage))) {
            return widget;
         }
      }
      return nullptr;
   }

   QObject signalContext;
   std::atomic<bool> asked{false};
   std::atomic<int> answer{-1};
};

TEST_F(ApplicationEnd, TheStartUpAlertStaysUntilDismissedThenTheApplicationEnds)
{
   fs::remove_all(dir / "apps/Ombrel.app");
   const QString message = VMAppText_Localized("Error1", "ConvertError");
   for (bool bySignal : {false, true}) {
      SCOPED_TRACE(bySignal ? "a signal" : "Return on the alert");
      StartWindow();
      QMessageBox *alert = nullptr;
      EXPECT_FALSE(EndsWithin(300, [&] { alert = WaitForBox(message); }));
      ASSERT_NE(nullptr, alert);
      EXPECT_TRUE(window->isVisible());
      EXPECT_TRUE(EndsWithin(5000, [&] {
         if (bySignal) {
            Signal();
         } else {
            QTest::keyClick(alert, Qt::Key_Return);
         }
      }));
      EXPECT_FALSE(window->isVisible());
      EndCase();
   }
}

TEST_F(ApplicationEnd, OnlyDeclineStoresThatTheAgreementIsStillNeeded)
{
   OCEULAWindow *eula = OCEULAWindow::sharedEULAWindowController();
   auto decline = [eula] { QTest::keyClick(eula->declineButton(), Qt::Key_Space); };
   auto closeButton = [eula] { eula->windowHandle()->close(); };
   auto ctrlQ = [this] { PressInWindow(window.get(), Qt::Key_Q, Qt::ControlModifier); };
   auto ctrlW = [eula] { PressInWindow(eula, Qt::Key_W, Qt::ControlModifier); };
   const struct {
      const char *what;
      bool firstStart;   /* else agreed before, and opened from the Help menu */
      std::function<void()> road;
      bool ends;
      const char *stored;
   } cases[] = {
      {"first start, Decline", true, decline, true, "declined"},
      {"first start, its close button", true, closeButton, true, "declined"},
      {"first start, Ctrl+W", true, ctrlW, true, "declined"},
      {"first start, a signal", true, &Signal, true, "absent"},
      {"agreed, its close button", false, closeButton, false, "agreed"},
      {"agreed, Ctrl+Q in the main window", false, ctrlQ, true, "agreed"},
      {"agreed, a signal", false, &Signal, true, "agreed"},
      {"agreed, Decline", false, decline, true, "declined"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      if (c.firstStart) {
         ForgetAgreement();
      } else {
         eula->setEulaAgreementNeeded(false);
      }
      StartWindow();
      if (!c.firstStart) {
         ASSERT_TRUE(QTest::qWaitFor([&] { return window->converter() != nullptr; }, 5000));
         window->showEULA();
      }
      ASSERT_TRUE(QTest::qWaitForWindowExposed(eula));
      EXPECT_EQ(c.ends, EndsWithin(c.ends ? 5000 : 500, c.road));
      EXPECT_FALSE(eula->isVisible());
      EXPECT_EQ(c.stored, StoredAgreement());
      EXPECT_EQ(!c.ends && !c.firstStart, window->isVisible());
      EndCase();
   }
}

TEST_F(ApplicationEnd, TheCompletionAlertsRunAndQuitEndTheApplication)
{
   OCEULAWindow *eula = OCEULAWindow::sharedEULAWindowController();
   int number = 0;
   for (const char *choice : {"Run Virtual Machine", "Quit"}) {
      SCOPED_TRACE(choice);
      const std::string bundle = dir / ("out/Done " + std::to_string(++number) + ".torvanvm");
      ASSERT_NO_FATAL_FAILURE(StartLongConversion(bundle));
      /* The agreement, opened to read it, is closed by the quit and stays agreed. */
      window->showEULA();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(eula));
      release = true;
      QMessageBox *complete = WaitForBox("Conversion complete");
      ASSERT_NE(nullptr, complete);
      EXPECT_TRUE(EndsWithin(5000, [&] { PressButton(complete, choice); }));
      EXPECT_TRUE(fs::is_directory(bundle));
      EXPECT_EQ("agreed", StoredAgreement());
      if (std::string(choice) == "Quit") {
         EXPECT_FALSE(fs::exists(dir / "opened"));
      } else {
         EXPECT_TRUE(QTest::qWaitFor([&] { return fs::exists(dir / "opened"); }, 5000));
      }
      EndCase();
      fs::remove(dir / "opened");
   }
}

/* Ctrl+Q or a signal: at once when idle or under the result of a run; during a run after
 * the question, whose "Quit" then ends the run, its bundle and the application. */
TEST_F(ApplicationEnd, AQuitEndsAtOnceOutsideARunAndAfterTheQuestionDuringOne)
{
   int number = 0;
   for (bool bySignal : {false, true}) {
      SCOPED_TRACE(bySignal ? "a signal" : "Ctrl+Q");
      auto quit = [&] {
         if (bySignal) {
            Signal();
         } else {
            PressInWindow(window.get(), Qt::Key_Q, Qt::ControlModifier);
         }
      };
      {
         SCOPED_TRACE("idle");
         Start();
         EXPECT_TRUE(EndsWithin(5000, quit));
         EndCase();
      }
      {
         SCOPED_TRACE("during a run");
         const std::string bundle = dir / ("out/Run " + std::to_string(++number) + ".torvanvm");
         ASSERT_NO_FATAL_FAILURE(StartLongConversion(bundle));
         QMessageBox *question = nullptr;
         EXPECT_FALSE(EndsWithin(500, [&] {
            quit();
            question = WaitForBox("Conversion in progress");
         }));
         ASSERT_NE(nullptr, question);
         EXPECT_TRUE(question->isVisible());
         EXPECT_TRUE(window->converter()->isRunning());
         EXPECT_TRUE(EndsWithin(10000, [&] { PressButton(question, "Quit"); }));
         EXPECT_FALSE(window->converter()->isRunning());
         EXPECT_FALSE(fs::exists(bundle));
         EndCase();
      }
      if (bySignal) {
         /* The main window takes no keys under an alert; a signal still reaches it. */
         SCOPED_TRACE("under the completion alert");
         const std::string bundle = dir / ("out/Run " + std::to_string(++number) + ".torvanvm");
         ASSERT_NO_FATAL_FAILURE(StartLongConversion(bundle));
         release = true;
         ASSERT_NE(nullptr, WaitForBox("Conversion complete"));
         EXPECT_TRUE(EndsWithin(5000, quit));
         EXPECT_TRUE(fs::is_directory(bundle));
         EndCase();
      }
   }
}

/*
 * Where no conversion goes on, or one stops already, a quit ends the application with no
 * question: an open sheet is answered NO (Cancel, or the alert's first button), a run
 * stops at its next report, and no new bundle stays.
 */
TEST_F(ApplicationEnd, AQuitWithoutAConversionGoingOnEndsWithNoQuestion)
{
   std::atomic<bool> stopped{false};   /* a run answered NO */
   std::atomic<bool> letGo{false};     /* the stopped run may end */
   auto script = [&](std::function<ImportStatus(ImportCallback, void *)> conversion,
                     std::function<ImportStatus(ImportCallback, void *)> information = {}) {
      window->converter()->setImportFunction(
         [conversion, information](const char *source, const char *destination,
                                   const ImportOptions *options,
                                   const ImportSupportInfo *support, ImportCallback callback,
                                   void *cbData) -> ImportStatus {
            if (destination == nullptr) {
               return information ? information(callback, cbData)
                                  : ForeignVmImport_Import(source, destination, options,
                                                           support, callback, cbData);
            }
            return conversion(callback, cbData);
         });
   };
   auto endsAs = [](ImportStatus status) {
      return [status](ImportCallback, void *) { return status; };
   };
   /* An information run that goes on until it is told to stop. */
   auto endless = [&](ImportCallback callback, void *cbData) {
      do {
         ImportProgress report = {IMPORT_STEP_START, 0, nullptr};
         if (!callback(cbData, &report)) {
            stopped = true;
            return IMPORT_STATUS_CANCELLED;
         }
         usleep(2000);
      } while (true);
   };
   /* A conversion that, once told to stop, lingers until let go. */
   auto lingering = [&](ImportCallback callback, void *cbData) {
      ImportStatus status = desktoptest::ReportDiskUntilReleased(
         callback, cbData, "/machines/Disk.hdd", release, IMPORT_STATUS_SUCCESS);
      stopped = true;
      while (!letGo) {
         usleep(2000);
      }
      return status;
   };
   auto missingDisk = [&](ImportCallback callback, void *cbData) {
      UnreachableDiskQuestion missing = {"/machines/gone/Gone.hdd", nullptr};
      ImportProgress progress = {IMPORT_STEP_UNREACHABLE_DISK, 0, &missing};
      Bool yes = callback(cbData, &progress);
      free(missing.newPath);
      stopped = !yes;
      return yes ? IMPORT_STATUS_SUCCESS : IMPORT_STATUS_FILE_NOT_SUPPLIED;
   };
   auto ctrlQ = [this] { PressInWindow(window.get(), Qt::Key_Q, Qt::ControlModifier); };
   const QString failure = VMAppText_Localized("Error8", "ImportError");
   const QString suspended = VMAppText_Localized("Error15", "ImportError");
   const std::string bundle = dir / "out/Stopped.torvanvm";
   const struct Case {
      const char *what;
      std::function<void()> prepare;   /* the state the quit comes in */
      std::function<void()> quit;
      bool stops;                      /* the run or the sheet was answered NO */
   } cases[] = {
      {"idle, the window's close button", [] {},
       [this] { EXPECT_TRUE(window->windowHandle()->close()); }, false},
      {"an information run going, Ctrl+Q",
       [&] {
          script(endsAs(IMPORT_STATUS_SUCCESS), endless);
          ASSERT_TRUE(Drop({pvs}));
          ASSERT_TRUE(window->converter()->isRunning());
       },
       ctrlQ, true},
      {"the information run's missing-disk panel, a signal",
       [&] {
          script(endsAs(IMPORT_STATUS_SUCCESS), missingDisk);
          ASSERT_TRUE(Drop({pvs}));
          ASSERT_NE(nullptr, WaitForPanel(false));
       },
       &Signal, true},
      {"the save panel, a signal",
       [&] {
          script(endsAs(IMPORT_STATUS_SUCCESS));
          ASSERT_TRUE(Drop({pvs}));
          WaitForDetails();
          window->startConversion();
          ASSERT_NE(nullptr, WaitForPanel(true));
       },
       &Signal, false},
      {"Cancel pressed during a run, Ctrl+Q",
       [&] {
          script(lingering);
          release = false;
          ASSERT_NO_FATAL_FAILURE(ConvertInto(bundle));
          ASSERT_TRUE(QTest::qWaitFor([&] { return window->progressView()->isVisible(); }));
          QTest::mouseClick(window->progressSheet()->actionButton(), Qt::LeftButton);
          ASSERT_TRUE(QTest::qWaitFor([&] { return stopped.load(); }));
       },
       [&] {
          ctrlQ();
          EXPECT_FALSE(BoxShown("Conversion in progress"));
          letGo = true;
       },
       true},
      {"the failure alert, a signal",
       [&] {
          script(endsAs(IMPORT_STATUS_SOURCE_DISK_CORRUPT));
          ASSERT_NO_FATAL_FAILURE(ConvertInto(bundle));
          ASSERT_NE(nullptr, WaitForBox(failure));
       },
       &Signal, false},
      {"the Convert Anyway alert, a signal",
       [&] {
          script(endsAs(IMPORT_STATUS_SOURCE_SUSPENDED));
          ASSERT_NO_FATAL_FAILURE(ConvertInto(bundle));
          ASSERT_NE(nullptr, WaitForBox(suspended));
       },
       &Signal, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      stopped = letGo = false;
      Start();
      ASSERT_NO_FATAL_FAILURE(c.prepare());
      EXPECT_TRUE(EndsWithin(10000, c.quit));
      EXPECT_EQ(c.stops, stopped.load());
      EXPECT_FALSE(window->converter()->isRunning());
      EXPECT_TRUE(fs::is_empty(dir / "out")) << "no bundle stays";
      EXPECT_FALSE(window->isVisible());
      EXPECT_FALSE(BoxShown("Conversion in progress"));
      letGo = true;
      EndCase();
   }
}

/*
 * A quit while the run waits on one of its questions asks over it; only "Quit" answers
 * that question NO, whether the quit came by a signal or by declining the agreement. The
 * agreement is opened from the Help menu before the question comes, while the main
 * window still takes its menus.
 */
TEST_F(ApplicationEnd, AQuitDuringAQuestionOfTheRunAsksOverIt)
{
   OCEULAWindow *eula = OCEULAWindow::sharedEULAWindowController();
   const struct {
      const char *what;
      int32 step;
      bool byDecline;   /* else a signal */
   } cases[] = {
      {"the undo-disk question, a signal", IMPORT_STEP_IGNORE_UNDO_DISK, false},
      {"the undo-disk question, Decline in the agreement", IMPORT_STEP_IGNORE_UNDO_DISK, true},
      {"the missing-disk panel, a signal", IMPORT_STEP_UNREACHABLE_DISK, false},
      {"the missing-disk panel, Decline in the agreement", IMPORT_STEP_UNREACHABLE_DISK, true},
      {"the disc panel, a signal", IMPORT_STEP_REQUEST_FILE, false},
   };
   int number = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      Start();
      ScriptQuestion(c.step, true);
      release = false;
      const std::string bundle = dir / ("out/Asked " + std::to_string(++number) + ".torvanvm");
      ASSERT_NO_FATAL_FAILURE(ConvertInto(bundle));
      ASSERT_TRUE(QTest::qWaitFor([&] { return window->progressView()->isVisible(); }));
      if (c.byDecline) {
         ASSERT_NO_FATAL_FAILURE(PressInWindow(window.get(), Qt::Key_H, Qt::AltModifier));
         auto *help = qobject_cast<QMenu *>(QApplication::activePopupWidget());
         ASSERT_NE(nullptr, help);
         QAction *item = MenuItem(window.get(), "&License Agreement…");
         ASSERT_NE(nullptr, item);
         QTest::mouseClick(help, Qt::LeftButton, Qt::NoModifier,
                           help->actionGeometry(item).center());
         ASSERT_TRUE(QTest::qWaitForWindowExposed(eula));
      }
      release = true;   /* the run asks now */
      QWidget *asked = nullptr;
      ASSERT_TRUE(QTest::qWaitFor([&] { return (asked = ShownQuestion()) != nullptr; }));
      EXPECT_EQ(c.byDecline, eula->isVisible()) << "the agreement stays open beside it";

      /* Asked, and called off: the question of the run is still open. */
      QMessageBox *question = nullptr;
      EXPECT_FALSE(EndsWithin(500, [&] {
         if (c.byDecline) {
            /* A click on the agreement's window, as the window system delivers the user's:
             * it must reach Decline under the run's question, not be blocked by it. */
            QPushButton *declineButton = eula->declineButton();
            QTest::mouseClick(eula->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                              declineButton->mapTo(eula, declineButton->rect().center()));
         } else {
            Signal();
         }
         question = WaitForBox("Conversion in progress");
      }));
      ASSERT_NE(nullptr, question);
      EXPECT_FALSE(eula->isVisible());
      EXPECT_EQ(c.byDecline ? "declined" : "agreed", StoredAgreement());
      EXPECT_EQ(asked, question->parentWidget());
      EXPECT_TRUE(asked->isVisible());
      EXPECT_EQ(-1, answer);
      EXPECT_FALSE(EndsWithin(500, [&] { PressButton(question, "Continue conversion"); }));
      EXPECT_TRUE(asked->isVisible());
      EXPECT_TRUE(window->converter()->isRunning());
      EXPECT_EQ(-1, answer);
      EXPECT_TRUE(fs::is_directory(bundle));

      /* Asked again and answered Quit: the question of the run gets NO, the run ends. Its
       * sheet keeps the Help menu out of reach now, so this quit is a signal. */
      EXPECT_FALSE(EndsWithin(500, [&] {
         Signal();
         question = WaitForBox("Conversion in progress");
      }));
      ASSERT_NE(nullptr, question);
      EXPECT_TRUE(EndsWithin(10000, [&] { PressButton(question, "Quit"); }));
      EXPECT_EQ(0, answer);
      EXPECT_FALSE(fs::exists(bundle));
      EXPECT_EQ(c.byDecline ? "declined" : "agreed", StoredAgreement());
      EndCase();
      eula->setEulaAgreementNeeded(false);
   }
}

/*
 * A question the run asks only while the quit question is already shown waits for its
 * answer, with no second sheet beside it: "Quit" answers it NO and ends the application,
 * "Continue conversion" asks it then, over the window.
 */
TEST_F(ApplicationEnd, AQuestionThatComesUnderTheQuitQuestionWaitsForItsAnswer)
{
   const struct {
      const char *what;
      int32 step;
   } questions[] = {
      {"the disc panel", IMPORT_STEP_REQUEST_FILE},
      {"the missing-disk panel", IMPORT_STEP_UNREACHABLE_DISK},
      {"the undo-disk question", IMPORT_STEP_IGNORE_UNDO_DISK},
   };
   int number = 0;
   for (const auto &q : questions) {
      for (const char *choice : {"Continue conversion", "Quit"}) {
         SCOPED_TRACE(std::string(q.what) + ", " + choice);
         const bool quits = std::string(choice) == "Quit";
         Start();
         ScriptQuestion(q.step, true);
         release = false;
         const std::string bundle = dir / ("out/Held " + std::to_string(++number) + ".torvanvm");
         ASSERT_NO_FATAL_FAILURE(ConvertInto(bundle));
         ASSERT_TRUE(QTest::qWaitFor([&] { return window->progressView()->isVisible(); }));

         QMessageBox *quitQuestion = nullptr;
         QWidget *besides = nullptr;
         EXPECT_FALSE(EndsWithin(1000, [&] {
            PressInWindow(window.get(), Qt::Key_Q, Qt::ControlModifier);
            quitQuestion = WaitForBox("Conversion in progress");
            release = true;   /* the run asks now */
            (void)QTest::qWaitFor([&] { return asked.load(); }, 5000);
            QTest::qWait(200);
            besides = ShownQuestion();
         }));
         ASSERT_NE(nullptr, quitQuestion);
         ASSERT_TRUE(asked);
         EXPECT_EQ(nullptr, besides) << "a second sheet beside the quit question";
         EXPECT_EQ(-1, answer);
         EXPECT_TRUE(quitQuestion->isVisible());

         QWidget *asksThen = nullptr;
         EXPECT_EQ(quits, EndsWithin(quits ? 10000 : 1000, [&] {
            PressButton(quitQuestion, choice);
            if (!quits) {
               (void)QTest::qWaitFor([&] { return (asksThen = ShownQuestion()) != nullptr; });
            }
         }));
         if (quits) {
            EXPECT_EQ(0, answer);
            EXPECT_FALSE(fs::exists(bundle));
         } else {
            ASSERT_NE(nullptr, asksThen);
            EXPECT_EQ(window.get(), asksThen->parentWidget());
            EXPECT_EQ(-1, answer);
            EXPECT_TRUE(fs::is_directory(bundle));
            /* Cancelled, the question ends the run; the application stays. */
            EXPECT_FALSE(EndsWithin(1000, [&] { QTest::keyClick(asksThen, Qt::Key_Escape); }));
            EXPECT_EQ(0, answer);
            WaitForIdle();
            EXPECT_TRUE(window->isVisible());
         }
         EndCase();
      }
   }
}

}  // namespace
