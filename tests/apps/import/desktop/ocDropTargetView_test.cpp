/*
 * The drop well: its delegate decides, and the highlight lasts while an accepted drag
 * hovers.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QUrl>

#include "apps/import/desktop/ocDropTargetView.h"
#include "qt/qtWidgetTestSupport.h"

namespace {

// Synthetic drag events are sent to a drop well, and the tests compare what the well accepts with
// what its delegate answered. The delegate's answers are set beforehand and its calls counted,
// while isDragging tells whether the highlight is on. The fixture leaves the delegate unset, so a
// test that wants one must set it before sending events. A drag starts with Enter and finishes
// with either Leave or Drop.
class Delegate : public OCDropTargetDelegate {
public:
   Qt::DropAction draggingEntered(const QMimeData *) override
   {
      entered++;
      return enterAnswer;
   }
   bool performDragOperation(const QMimeData *) override
   {
      performed++;
      return dropAnswer;
   }

   Qt::DropAction enterAnswer = Qt::CopyAction;
   bool dropAnswer = true;
   int entered = 0;
   int performed = 0;
};

class DropWell : public ::testing::Test {
protected:
   DropWell()
   {
      files.setUrls({QUrl::fromLocalFile("/tmp/machine.pvs")});
      well.resize(160, 160);
      well.show();
   }

   bool Enter(const QMimeData &data)
   {
      // The point is the middle of the well of 160 by 160. Two actions are offered, so the choice
      // is left to the receiver.
      QDragEnterEvent event(QPoint(80, 80), Qt::CopyAction | Qt::LinkAction, &data,
                            Qt::LeftButton, Qt::NoModifier);
      // sendEvent handles the event before it returns, so the accepted flag already holds the
      // well's answer.
      QApplication::sendEvent(&well, &event);
      return event.isAccepted();
   }
   bool Drop(const QMimeData &data)
   {
      QDropEvent event(QPointF(80, 80), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(&well, &event);
      return event.isAccepted();
   }
   void Leave()
   {
      QDragLeaveEvent event;
      QApplication::sendEvent(&well, &event);
   }

   QMimeData files;
   OCDropTargetView well;
   Delegate delegate;
};

TEST_F(DropWell, AnAcceptedDragHighlightsUntilItLeaves)
{
   well.setDelegate(&delegate);
   EXPECT_TRUE(Enter(files));
   EXPECT_TRUE(well.isDragging());
   EXPECT_TRUE(qttest::SaveScreenshot(&well, "dropWellHighlighted"));
   Leave();
   EXPECT_FALSE(well.isDragging());
   EXPECT_EQ(0, delegate.performed);
}

TEST_F(DropWell, ADropConcludesTheDragWithTheDelegatesAnswer)
{
   well.setDelegate(&delegate);
   // With false the drop is refused, yet the highlight must go out just as after an accepted one.
   // The second pass also shows that a new drag can follow a finished one.
   for (bool answer : {true, false}) {
      delegate.dropAnswer = answer;
      EXPECT_TRUE(Enter(files));
      EXPECT_EQ(answer, Drop(files));
      EXPECT_FALSE(well.isDragging());
   }
   EXPECT_EQ(2, delegate.performed);
}

TEST_F(DropWell, ARefusedDragLeavesTheWellUnhighlighted)
{
   well.setDelegate(&delegate);
   delegate.enterAnswer = Qt::IgnoreAction;
   EXPECT_FALSE(Enter(files));
   EXPECT_FALSE(well.isDragging());
   // The delegate was asked once, so the refusal is its own and not the well's.
   EXPECT_EQ(1, delegate.entered);
}

TEST_F(DropWell, WithoutADelegateLocalFilesHoverButEveryDropIsRefused)
{
   QMimeData remote;
   remote.setUrls({QUrl("https://example.com/machine.pvs")});
   QMimeData text;
   // The same path as plain text is not a URL, so it does not count as a file.
   text.setText("/tmp/machine.pvs");
   EXPECT_FALSE(Enter(remote));
   EXPECT_FALSE(Enter(text));
   EXPECT_FALSE(well.isDragging());

   EXPECT_TRUE(Enter(files));
   EXPECT_TRUE(well.isDragging());
   // Hovering was accepted without a delegate, but the drop needs one; the refusal still clears
   // the highlight.
   EXPECT_FALSE(Drop(files));
   EXPECT_FALSE(well.isDragging());
}

}  // namespace
