/*
 * What the tests that drive the main window share: the end of such a test (its runs
 * finished and cleaned up, the shared services and defaults it used handed back) and a
 * fixture with the fake host product, the real bundle's string tables and scripted panels.
 */
#pragma once

#include <QAbstractButton>
#include <QCoreApplication>
#include <QMessageBox>
#include <QMimeData>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "appWidgets/vmAppText.h"
#include "appWidgets/vmPanelServices.h"
#include "apps/import/desktop/ocEULAWindow.h"
#include "apps/import/desktop/ocStartUp.h"
#include "apps/import/desktop/ocWindowController.h"
#include "desktopFixture.h"
#include "qt/qtTestSupport.h"

namespace desktoptest {

inline void
EndWindow(std::unique_ptr<OCWindowController> &window, PlatformUserDefaults *defaults)
{
   if (window != nullptr && window->converter() != nullptr) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return !window->converter()->isRunning(); }, 10000));
      window->converter()->cleanup();
   }
   window.reset();
   QCoreApplication::processEvents();
   VMPanelServices_SetShared(nullptr);
   VMApplication_SetTerminateHook({});
   OCEULAWindow::sharedEULAWindowController()->setUserDefaults(nullptr);
   PlatformUserDefaults_Close(defaults);
}

/* The button of this title in box, pressed with the keyboard. */
inline void
PressButton(QMessageBox *box, const QString &title)
{
   for (QAbstractButton *button : box->buttons()) {
      if (button->text() == title) {
         button->setFocus();
         QTest::keyClick(button, Qt::Key_Space);
         return;
      }
   }
   ADD_FAILURE() << "no button " << title.toStdString();
}

/*
 * A conversion run that shows disk in the strip, report after report, until release is set
 * (then it ends with finish) or the window answers NO (then it ends as cancelled).
 */
inline ImportStatus
ReportDiskUntilReleased(ImportCallback callback, void *cbData, const char *disk,
                        const std::atomic<bool> &release, ImportStatus finish)
{
   ImportProgress start = {IMPORT_STEP_CONVERSION_START, 95, nullptr};
   callback(cbData, &start);
   do {
      ImportProgress report = {IMPORT_STEP_DISK_PROGRESS, 95, &disk};
      if (!callback(cbData, &report)) {
         return IMPORT_STATUS_CANCELLED;
      }
      usleep(2000);
   } while (!release);
   return finish;
}

/*
 * The main window on a fake host product: the own bundle with both document types and the
 * real string tables, the agreement already accepted, scripted panels and alerts, and a
 * terminate hook that only counts.
 */
class WindowFixture : public DesktopFixture {
protected:
   void SetUp() override
   {
      DesktopFixture::SetUp();
      MakeHost(OCStartUp_HostBundleIdentifier);
      WriteFile(Own("Info.plist"),
                "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n"
                "<key>CFBundleName</key><string>Ombrel Importer</string>\n"
                "<key>CFBundleIdentifier</key><string>com.example.importer</string>\n"
                "<key>CFBundleVersion</key><string>6</string>\n"
                "<key>CFBundleDocumentTypes</key><array>\n"
                "<dict><key>CFBundleTypeExtensions</key>"
                "<array><string>pvs</string></array></dict>\n"
                "<dict><key>CFBundleTypeExtensions</key>"
                "<array><string>vpc7</string></array></dict>\n"
                "</array></dict></plist>\n");
      for (const char *table : {"Localizable", "ImportError", "ConvertError", "OSNames"}) {
         std::filesystem::copy_file(std::string(OMBREL_TEST_SOURCE_DIR) +
                                       "/apps/import/desktop/bundle/Resources/" + table +
                                       ".strings",
                                    Own(std::string("Resources/") + table + ".strings"));
      }
      PlatformBundle_SetMainPath(Own("").c_str());
      defaults = PlatformUserDefaults_Open("com.example.importer", FALSE);
      OCEULAWindow::sharedEULAWindowController()->setUserDefaults(defaults);
      OCEULAWindow::sharedEULAWindowController()->setEulaAgreementNeeded(false);
      VMPanelServices_SetShared(&panels);
      VMApplication_SetTerminateHook([this] { terminations++; });
   }

   void TearDown() override
   {
      EndWindow(window, defaults);
      ResetStartUp();
      DesktopFixture::TearDown();
   }

   /* The window, its start-up checks passed. */
   void Start()
   {
      StartWindow();
      ASSERT_TRUE(QTest::qWaitFor([&] { return window->converter() != nullptr; }, 5000));
      ASSERT_EQ(0, window->convertPhase());
   }

   /* The window alone; its start-up checks run on the next turns of the event loop. */
   void StartWindow()
   {
      window = std::make_unique<OCWindowController>();
      window->setProgressAnimationMs(0);
   }

   bool Drop(const std::vector<std::string> &paths)
   {
      QMimeData data;
      QList<QUrl> urls;
      for (const std::string &path : paths) {
         urls.append(QUrl::fromLocalFile(qttest::Q(path)));
      }
      data.setUrls(urls);
      return window->performDragOperation(&data);
   }

   /* Waits for the runs to have ended, the window back in phase 0. */
   void WaitForIdle()
   {
      ASSERT_TRUE(QTest::qWaitFor(
         [&] { return !window->converter()->isRunning() && window->convertPhase() == 0; },
         20000));
   }

   /* Ends the window and what its start-up began, for the next one in the same test. */
   void CloseWindow()
   {
      if (window->converter() != nullptr) {
         window->converter()->cleanup();
      }
      window.reset();
      QCoreApplication::processEvents();
      ResetStartUp();
   }

   /* Waits for the information run of the source to have filled the table. */
   void WaitForDetails()
   {
      ASSERT_TRUE(QTest::qWaitFor(
         [&] { return window->rowCount() > 0 && !window->converter()->isRunning(); }, 10000));
   }

   std::string Row(const QString &label)
   {
      for (int i = 0; i < window->rowCount(); i++) {
         if (window->labelForRow(i) == label) {
            return window->valueCellForRow(i).stringValue().toStdString();
         }
      }
      return "<none>";
   }

   /* The open alert with this message, once it is up; null (and a failure) after the wait. */
   const VMScriptedPanelServices::Request *WaitForAlert(const QString &message,
                                                        int timeoutMs = 20000)
   {
      const VMScriptedPanelServices::Request *found = nullptr;
      bool seen = QTest::qWaitFor([&] {
         for (const auto &request : panels.requests()) {
            if (request.isAlert && !request.ended && request.alert.messageText == message) {
               found = &request;
            }
         }
         return found != nullptr;
      }, timeoutMs);
      EXPECT_TRUE(seen) << "no alert " << message.toStdString();
      return found;
   }

   VMScriptedPanelServices panels;
   PlatformUserDefaults *defaults = nullptr;
   std::unique_ptr<OCWindowController> window;
   int terminations = 0;
};

}  // namespace desktoptest
