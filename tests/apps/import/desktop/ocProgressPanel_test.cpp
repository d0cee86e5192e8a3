/*
 * The progress panel in the window's bottom strip.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "apps/import/desktop/ocProgressPanel.h"
#include "qt/qtWidgetTestSupport.h"

namespace {

// Places the panel in a strip like the one at the window's bottom and records every value its
// callback sends. The tests play both sides: the engine, which reports percent and disk names, and
// the user, who clicks Cancel.
class ProgressPanel : public ::testing::Test {
protected:
   void SetUp() override
   {
      strip.resize(480, 64);
      // The strip owns the layout.
      new QVBoxLayout(&strip);
      strip.show();
   }

   void Begin()
   {
      panel.beginPanelForView(&strip, [this](int value) { ends.push_back(value); });
   }

   // Declared before the panel, so it is destroyed after it; some tests finish with the panel's
   // view still in the strip.
   QWidget strip;
   OCProgressPanel panel;
   std::vector<int> ends;
};

TEST_F(ProgressPanel, BeginShowsAnIndeterminateBarInTheStripAndEndRemovesIt)
{
   Begin();
   EXPECT_EQ(&strip, panel.view()->parentWidget());
   EXPECT_TRUE(panel.view()->isVisible());
   EXPECT_TRUE(panel.isIndeterminate());
   // Indeterminate is only the kind of bar; it starts to move when setIndeterminate(true) is
   // called.
   EXPECT_FALSE(panel.isAnimating());
   EXPECT_TRUE(panel.actionButton()->isEnabled());
   EXPECT_FALSE(panel.isConverting());

   panel.endPanel();
   // The view leaves the strip but still exists, ready for the next begin.
   EXPECT_EQ(nullptr, panel.view()->parentWidget());
   EXPECT_TRUE(strip.findChildren<QProgressBar *>().isEmpty());
   EXPECT_FALSE(panel.isBegun());
}

TEST_F(ProgressPanel, ASecondBeginChangesNothing)
{
   Begin();
   // Gives the panel a state that a fresh begin would reset, so a second begin that took effect
   // would show.
   panel.setProgressBarIntValue(37);
   panel.setDiskName("disk.hdd");
   QWidget other;
   std::vector<int> otherEnds;
   panel.beginPanelForView(&other, [&otherEnds](int value) { otherEnds.push_back(value); });
   EXPECT_EQ(&strip, panel.view()->parentWidget());
   EXPECT_FALSE(panel.isIndeterminate());
   EXPECT_EQ("disk.hdd", panel.diskName());

   // The cancel value 0 goes to the first callback, as the second one was never taken.
   QTest::mouseClick(panel.actionButton(), Qt::LeftButton);
   EXPECT_EQ(std::vector<int>{0}, ends);
   EXPECT_TRUE(otherEnds.empty());
}

TEST_F(ProgressPanel, BeginWithoutAViewIsFatal)
{
   EXPECT_DEATH(panel.beginPanelForView(nullptr, nullptr),
                "ASSERT apps/import/desktop/ocProgressPanel:");
}

TEST_F(ProgressPanel, APercentMakesTheBarDeterminate)
{
   Begin();
   panel.setIndeterminate(true);
   EXPECT_TRUE(panel.isAnimating());
   EXPECT_EQ(0, panel.progressBar()->maximum());   /* Qt's busy bar */

   panel.setProgressBarIntValue(37);
   EXPECT_FALSE(panel.isIndeterminate());
   EXPECT_FALSE(panel.isAnimating());
   // 37 percent is kept as the fraction 0.37.
   EXPECT_DOUBLE_EQ(0.37, panel.progressValue());
   EXPECT_GT(panel.progressBar()->maximum(), 0);

   panel.setIndeterminate(false);
   EXPECT_FALSE(panel.isAnimating());
}

TEST_F(ProgressPanel, TwoCancelClicksSendOneZero)
{
   Begin();
   QTest::mouseClick(panel.actionButton(), Qt::LeftButton);
   QTest::mouseClick(panel.actionButton(), Qt::LeftButton);
   // Goes past the disabled button, so the method itself must also remember that the zero was
   // sent.
   panel.cancelProgress();
   EXPECT_EQ(std::vector<int>{0}, ends);
   EXPECT_FALSE(panel.actionButton()->isEnabled());

   /* The next run's panel may be cancelled again. */
   panel.endPanel();
   Begin();
   QTest::mouseClick(panel.actionButton(), Qt::LeftButton);
   // One zero for each run: ending the panel and beginning it anew makes Cancel work again.
   EXPECT_EQ((std::vector<int>{0, 0}), ends);
}

TEST_F(ProgressPanel, AfterCancelThePanelSaysTheRunIsStoppingUntilItEnds)
{
   Begin();
   panel.setDiskName("Windows.hdd");
   panel.setProgressBarIntValue(37);
   QTest::mouseClick(panel.actionButton(), Qt::LeftButton);
   EXPECT_TRUE(panel.isStopping());
   EXPECT_EQ(QString::fromUtf8("Stopping conversion…"), panel.statusField()->text());
   EXPECT_FALSE(panel.actionButton()->isEnabled());
   EXPECT_EQ(0, panel.progressBar()->maximum());   /* busy, not frozen */
   /* Reports the engine still sends before it stops change nothing. */
   panel.setProgressBarIntValue(40);
   panel.setDiskName("Other.hdd");
   EXPECT_EQ(0, panel.progressBar()->maximum());
   EXPECT_EQ(QString::fromUtf8("Stopping conversion…"), panel.statusField()->text());

   /* A quit stops the same way, without a cancel message. */
   panel.endPanel();
   Begin();
   EXPECT_FALSE(panel.isStopping());
   EXPECT_TRUE(panel.actionButton()->isEnabled());
   panel.setStopping();
   EXPECT_FALSE(panel.actionButton()->isEnabled());
   EXPECT_EQ(QString::fromUtf8("Stopping conversion…"), panel.statusField()->text());
   // The single zero is from the click in the first run; setStopping() sent nothing.
   EXPECT_EQ(std::vector<int>{0}, ends);
}

TEST_F(ProgressPanel, TheStatusFollowsTheDiskName)
{
   Begin();
   // Kept for comparison, so the test does not depend on the wording.
   QString preparing = panel.statusField()->text();
   EXPECT_FALSE(preparing.isEmpty());

   panel.setDiskName("Windows.hdd");
   EXPECT_TRUE(panel.isConverting());
   EXPECT_EQ(QString::fromUtf8("Converting Windows.hdd…"), panel.statusField()->text());

   /* The helper machine: converting goes on, without a disk. */
   panel.setDiskName(QString());
   EXPECT_TRUE(panel.isConverting());
   QString reconfiguring = panel.statusField()->text();
   EXPECT_NE(preparing, reconfiguring);
   EXPECT_FALSE(reconfiguring.contains("Windows.hdd"));

   /* A new run prepares again. */
   panel.endPanel();
   Begin();
   EXPECT_EQ(preparing, panel.statusField()->text());
}

TEST_F(ProgressPanel, Screenshot)
{
   Begin();
   panel.setDiskName("Windows XP.hdd");
   panel.setProgressBarIntValue(37);
   QApplication::processEvents();
   EXPECT_TRUE(qttest::SaveScreenshot(&strip, "progressPanel"));
}

}  // namespace
