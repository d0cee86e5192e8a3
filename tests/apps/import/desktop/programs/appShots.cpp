/*
 * The smoke run on a real display (Xvfb, see xvfbRun.sh): the importer's own bundle, a fake
 * host, the sample Parallels machine converted through the real window, sheets and alerts,
 * and a picture of the whole screen at each step in <build>/screenshots/. Only the file
 * panels are scripted, since a test cannot type into them reliably.
 */
#include "qt/qtWidgetTestSupport.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <QMimeData>

#include <filesystem>

#include "desktopFixture.h"
#include "windowTestSupport.h"
#include "appWidgets/vmAppText.h"
#include "appWidgets/vmFileDialog.h"
#include "appWidgets/vmPanelServices.h"
#include "apps/import/desktop/ocEULAWindow.h"
#include "apps/import/desktop/ocOptions.h"
#include "apps/import/desktop/ocProgressPanel.h"
#include "apps/import/desktop/ocStartUp.h"
#include "apps/import/desktop/ocWindowController.h"

namespace {

using qttest::Q;
namespace fs = std::filesystem;

/* Qt's alerts and sheets; file panels answered from a script, unless the real ones are
 * asked for. */
class ShotPanels : public VMPanelServices {
public:
   VMSheetId beginAlert(const VMAlert &alert, QWidget *window, VMAlertEnd end) override
   {
      return qt.beginAlert(alert, window, std::move(end));
   }
   VMSheetId beginFilePanel(const VMFilePanel &panel, QWidget *window, VMPanelEnd end) override
   {
      if (realFilePanels) {
         return qt.beginFilePanel(panel, window, std::move(end));
      }
      return FileBit | files.beginFilePanel(panel, window, std::move(end));
   }
   bool endSheet(VMSheetId sheet, int returnCode) override
   {
      return (sheet & FileBit) != 0 ? files.endSheet(sheet & ~FileBit, returnCode)
                                    : qt.endSheet(sheet, returnCode);
   }
   int openSheetCount(const QWidget *window) const override
   {
      return qt.openSheetCount(window) + files.openSheetCount(window);
   }

   VMQtPanelServices qt;
   VMScriptedPanelServices files;
   bool realFilePanels = false;

private:
   static constexpr VMSheetId FileBit = VMSheetId(1) << 62;
};

class AppShots : public desktoptest::DesktopFixture {
protected:
   void SetUp() override
   {
      DesktopFixture::SetUp();
      MakeHost(OCStartUp_HostBundleIdentifier);
      /* The program's own bundle as the build lays it out, every resource included. */
      PlatformBundle_SetMainPath(OMBREL_TEST_BUILD_DIR "/app/ombrel-importer.app");
      defaults = PlatformUserDefaults_Open("com.example.importer", FALSE);
      OCEULAWindow::sharedEULAWindowController()->setUserDefaults(defaults);
      OCEULAWindow::sharedEULAWindowController()->setEulaAgreementNeeded(false);
      VMPanelServices_SetShared(&panels);
      VMApplication_SetTerminateHook([] {});
   }

   void TearDown() override
   {
      desktoptest::EndWindow(window, defaults);
      desktoptest::ResetStartUp();
      DesktopFixture::TearDown();
   }

   /* Lets the display paint, then saves the screen; a blank picture would show nothing. */
   void Shot(const char *name)
   {
      QTest::qWait(300);
      QPixmap screen = qttest::GrabScreen();
      ASSERT_FALSE(screen.isNull()) << name;
      QImage image = screen.toImage();
      bool varied = false;
      for (int y = 0; y < image.height() && !varied; y += 7) {
         for (int x = 0; x < image.width() && !varied; x += 7) {
            varied = image.pixel(x, y) != image.pixel(0, 0);
         }
      }
      EXPECT_TRUE(varied) << name << " is blank";
      EXPECT_TRUE(screen.save(qttest::ScreenshotPath(name))) << name;
   }

   /* The one alert on screen with this message. */
   QMessageBox *WaitForAlert(const QString &message)
   {
      QMessageBox *found = nullptr;
      bool seen = QTest::qWaitFor([&] {
         for (QWidget *widget : QApplication::allWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(widget);
            if (box != nullptr && box->isVisible() && box->text() == message) {
               found = box;
            }
         }
         return found != nullptr;
      }, 20000);
      EXPECT_TRUE(seen) << "no alert " << message.toStdString();
      return found;
   }

   void Press(QMessageBox *box, const QString &title)
   {
      for (QAbstractButton *button : box->buttons()) {
         if (button->text() == title) {
            button->click();
            return;
         }
      }
      ADD_FAILURE() << "no button " << title.toStdString();
   }

   void DropAndWait(const std::string &path)
   {
      QMimeData data;
      data.setUrls({QUrl::fromLocalFile(Q(path))});
      ASSERT_TRUE(window->performDragOperation(&data));
      ASSERT_TRUE(QTest::qWaitFor(
         [&] { return window->rowCount() > 0 && !window->converter()->isRunning(); }, 10000));
   }

   ShotPanels panels;
   PlatformUserDefaults *defaults = nullptr;
   std::unique_ptr<OCWindowController> window;
};

TEST_F(AppShots, AConversionOnAScreen)
{
   ASSERT_NE(nullptr, QGuiApplication::primaryScreen());
   ASSERT_NE("offscreen", QGuiApplication::platformName()) << "needs a real display";
   std::string pvs = MakeParallels(dir / "machines/Sample Linux", "400");
   desktoptest::MakeDirs(dir / "out");

   window = std::make_unique<OCWindowController>();
   window->showWindow();
   ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
   ASSERT_TRUE(QTest::qWaitFor([&] { return window->converter() != nullptr; }, 5000));
   Shot("1-empty-window");

   DropAndWait(pvs);
   Shot("2-details");

   window->diskOptions();
   ASSERT_NE(nullptr, window->optionsSheet()->sheet());
   ASSERT_TRUE(QTest::qWaitForWindowExposed(window->optionsSheet()->sheet()));
   Shot("3-options-sheet");
   window->optionsSheet()->endSheet(OCOptions::OKTag);
   ASSERT_TRUE(QTest::qWaitFor([&] { return !window->converter()->isRunning(); }, 10000));

   /* The picture is taken while the strip shows a disk and its percent: at the bar's first
    * value after the disk name, from inside that report, so the run waits meanwhile. */
   panels.files.queueAnswer(VMPanel_OK, Q(dir / "out/Sample Linux.torvanvm"));
   bool shotTaken = false;
   OCProgressPanel *strip = window->progressSheet();
   QObject::connect(strip->progressBar(), &QProgressBar::valueChanged, window.get(),
                    [&](int value) {
                       if (!shotTaken && value > 0 && !strip->diskName().isEmpty()) {
                          shotTaken = true;
                          window->progressView()->repaint();
                          Shot("4-progress");
                          EXPECT_TRUE(strip->statusField()->text().contains(strip->diskName()));
                          /* The quit question, which stays whether the run ends meanwhile or
                           * not. */
                          window->requestQuit();
                       }
                    });
   window->startConversion();
   QMessageBox *quit = WaitForAlert(VMAppText_Localized("Conversion in progress"));
   ASSERT_NE(nullptr, quit);
   Shot("5-quit-question");
   Press(quit, VMAppText_Localized("Continue conversion"));
   QMessageBox *done = WaitForAlert(VMAppText_Localized("Conversion complete"));
   ASSERT_NE(nullptr, done);
   EXPECT_TRUE(shotTaken);
   Shot("6-completion-alert");
   Press(done, VMAppText_Localized("Convert Another"));
   ASSERT_TRUE(QTest::qWaitFor([&] { return window->sourceFilename().isEmpty(); }, 5000));
   EXPECT_TRUE(fs::exists(dir / "out/Sample Linux.torvanvm/Sample Linux.tvx"));

   /* A destination that cannot be written. */
   DropAndWait(pvs);
   window->setDestinationProbe({[](const QString &) { return qint64(-1); },
                                [](const QString &) { return false; }});
   panels.files.queueAnswer(VMPanel_OK, Q(dir / "out/Another.torvanvm"));
   window->startConversion();
   QMessageBox *refused = WaitForAlert(VMAppText_Localized("Error8", "ConvertError"));
   ASSERT_NE(nullptr, refused);
   Shot("7-error-alert");
   ASSERT_NE(nullptr, refused->defaultButton());
   refused->defaultButton()->click();
   ASSERT_TRUE(QTest::qWaitFor([&] { return window->convertPhase() == 0; }, 5000));

   OCEULAWindow *eula = OCEULAWindow::sharedEULAWindowController();
   window->showEULA();
   ASSERT_TRUE(QTest::qWaitForWindowExposed(eula));
   Shot("8-agreement");
   eula->hide();

   window->showOpenSourceLicenses();
   ASSERT_NE(nullptr, window->oslWindow());
   ASSERT_TRUE(QTest::qWaitForWindowExposed(window->oslWindow()));
   Shot("9-open-source-licenses");
   window->oslWindow()->hide();

   window->handleAbout();
   QMessageBox *about = WaitForAlert("Ombrel Importer");
   ASSERT_NE(nullptr, about);
   Shot("10-about");
   Press(about, VMAppText_Localized("OK"));

   /* The real open panel, whose list shows sizes, types and dates whole. */
   panels.realFilePanels = true;
   window->openDocument();
   VMFileDialog *open = nullptr;
   ASSERT_TRUE(QTest::qWaitFor([&] {
      for (QWidget *widget : QApplication::topLevelWidgets()) {
         auto *dialog = qobject_cast<VMFileDialog *>(widget);
         open = dialog != nullptr && dialog->isVisible() ? dialog : open;
      }
      return open != nullptr;
   }, 5000));
   ASSERT_TRUE(QTest::qWaitForWindowExposed(open));
   Shot("11-open-panel");
   open->reject();
   ASSERT_TRUE(QTest::qWaitFor([&] { return window->openAction()->isEnabled(); }, 5000));
}

}  // namespace
