/*
 * The disk-options sheet and the user defaults behind it.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPushButton>
#include <QTest>

#include <unistd.h>

#include "apps/import/desktop/ocOptions.h"
#include "desktopFixture.h"
#include "qt/qtWidgetTestSupport.h"

namespace {

// Runs the sheet on a small parent window with a defaults domain that starts empty. Each test
// clicks through the real check boxes and buttons, then compares the sheet's state with what the
// defaults hold.
class Options : public desktoptest::DesktopFixture {
protected:
   void SetUp() override
   {
      DesktopFixture::SetUp();
      defaults = PlatformUserDefaults_Open("com.example.importer", FALSE);
      ASSERT_NE(nullptr, defaults);
      window.resize(400, 300);
      window.show();
   }

   void TearDown() override
   {
      PlatformUserDefaults_Close(defaults);
      DesktopFixture::TearDown();
   }

   /* Opens the sheet and waits until it ends; the end's code, -1 when it does not end. */
   int RunSheet(OCOptions &options, const std::function<void()> &user)
   {
      // Opening the sheet does not block, so the user's part runs right after it and has to end
      // the sheet itself. The callback has run by the time that part returns; a code still at -1
      // means it was not called.
      int code = -1;
      options.beginSheetForWindow(&window, [&code](int returnCode) { code = returnCode; });
      EXPECT_TRUE(options.sheet()->isVisible());
      EXPECT_EQ(Qt::WindowModal, options.sheet()->windowModality());
      user();
      EXPECT_FALSE(options.sheet()->isVisible());
      return code;
   }

   PlatformUserDefaults *defaults = nullptr;
   QWidget window;
};

TEST_F(Options, AFirstLaunchSplitsAndDoesNotPreallocate)
{
   // Nothing is stored yet, so these are the registered defaults: split on, preallocate off.
   OCOptions options(defaults);
   EXPECT_TRUE(options.splitDisk());
   EXPECT_FALSE(options.preallocateDisk());
   EXPECT_TRUE(options.splitBox()->isChecked());
   EXPECT_FALSE(options.preallocateBox()->isChecked());
   EXPECT_EQ("Split into 2 GB files", options.splitBox()->text());
   EXPECT_EQ("Allocate all disk space now", options.preallocateBox()->text());
}

TEST_F(Options, CancelLeavesTheDefaultsAndShowsTheOldStateNextTime)
{
   OCOptions options(defaults);
   // The clicks show in the options at once, before the sheet is confirmed, so Cancel has to undo
   // them.
   int code = RunSheet(options, [&options] {
      QTest::mouseClick(options.splitBox(), Qt::LeftButton);
      QTest::mouseClick(options.preallocateBox(), Qt::LeftButton);
      EXPECT_FALSE(options.splitDisk());
      EXPECT_TRUE(options.preallocateDisk());
      QTest::mouseClick(options.cancelButton(), Qt::LeftButton);
   });
   EXPECT_EQ(OCOptions::CancelTag, code);
   // Drops whatever the handle may hold in memory. With no file on disk, the values below are the
   // registered ones again.
   PlatformUserDefaults_Reload(defaults);
   EXPECT_TRUE(PlatformUserDefaults_GetBool(defaults, "SplitDisk"));
   EXPECT_FALSE(PlatformUserDefaults_GetBool(defaults, "PreallocateDisk"));
   EXPECT_NE(0, access(PlatformUserDefaults_Path(defaults), F_OK)) << "nothing was saved";

   // The same object is opened again: the boxes must be back at the old state and not at the
   // cancelled clicks. Escape ends the sheet as well, which RunSheet checks.
   RunSheet(options, [&options] {
      EXPECT_TRUE(options.splitBox()->isChecked());
      EXPECT_FALSE(options.preallocateBox()->isChecked());
      QTest::keyClick(options.sheet(), Qt::Key_Escape);
   });
}

TEST_F(Options, OKStoresBothAsBooleans)
{
   OCOptions options(defaults);
   int code = RunSheet(options, [&options] {
      QTest::mouseClick(options.splitBox(), Qt::LeftButton);
      QTest::mouseClick(options.preallocateBox(), Qt::LeftButton);
      QTest::mouseClick(options.actionButton(), Qt::LeftButton);
   });
   EXPECT_EQ(OCOptions::OKTag, code);

   // A second handle sees only what OK really saved.
   PlatformUserDefaults *fresh = PlatformUserDefaults_Open("com.example.importer", TRUE);
   ASSERT_NE(nullptr, fresh);
   EXPECT_FALSE(PlatformUserDefaults_GetBool(fresh, "SplitDisk"));
   EXPECT_TRUE(PlatformUserDefaults_GetBool(fresh, "PreallocateDisk"));
   /* Booleans, not the registered strings. */
   EXPECT_EQ(nullptr, PlatformUserDefaults_GetString(fresh, "SplitDisk"));
   EXPECT_EQ(nullptr, PlatformUserDefaults_GetString(fresh, "PreallocateDisk"));
   PlatformUserDefaults_Close(fresh);

   /* A new sheet shows what was stored. */
   OCOptions again(defaults);
   EXPECT_FALSE(again.splitBox()->isChecked());
   EXPECT_TRUE(again.preallocateBox()->isChecked());
}

TEST_F(Options, TheSheetIsWideEnoughForItsTitle)
{
   // The display name belongs to the whole process, so it is put back at the end for the other
   // tests.
   QString before = QGuiApplication::applicationDisplayName();
   QGuiApplication::setApplicationDisplayName("Ombrel Importer");
   OCOptions options(defaults);
   // Measured in bold, which needs more room than the sheet's normal font, so the minimum width
   // leaves space for a bold title.
   QFont bold = options.sheet()->font();
   bold.setBold(true);
   EXPECT_GT(options.sheet()->minimumWidth(),
             QFontMetrics(bold).horizontalAdvance(
                QString::fromUtf8("Disk Options — Ombrel Importer")));
   QGuiApplication::setApplicationDisplayName(before);
}

TEST_F(Options, Screenshot)
{
   OCOptions options(defaults);
   options.beginSheetForWindow(&window, nullptr);
   QApplication::processEvents();
   EXPECT_TRUE(qttest::SaveScreenshot(options.sheet(), "optionsSheet"));
   // No user ends this sheet, so the test does it before the options go out of scope.
   options.endSheet(OCOptions::CancelTag);
}

}  // namespace
