/*
 * The drop well.
 */
#include "ocDropTargetView.h"

#include <QDragEnterEvent>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionFrame>
#include <QUrl>

namespace {

// Draws the well and turns Qt's drag events into questions for the delegate. The operation chosen
// when a drag enters is kept in a field, repeated for each move and used again at the drop, while
// a separate flag drives the highlight. Leaving and dropping both end in the same reset, so the
// next drag starts from a clear state.
constexpr qreal HighlightInset = 5;
constexpr qreal HighlightRadius = 3;
constexpr qreal HighlightWhite = 0.8;

}  // namespace


OCDropTargetView::OCDropTargetView(QWidget *parent) : QWidget(parent)
{
   setAcceptDrops(true);
}


Qt::DropAction
OCDropTargetView::draggingEnteredOrUpdated(const QMimeData *data)
{
   if (data == nullptr || !data->hasUrls()) {
      return Qt::IgnoreAction;
   }
   // One local file is enough: a drag that mixes web links with a file still gets the copy
   // operation.
   for (const QUrl &url : data->urls()) {
      if (url.isLocalFile()) {
         return Qt::CopyAction;
      }
   }
   return Qt::IgnoreAction;
}


void
OCDropTargetView::paintEvent(QPaintEvent *)
{
   QPainter painter(this);
   /* A sunken bezel over the whole well, drawn as pressed while a drag hovers. */
   QStyleOptionFrame frame;
   frame.initFrom(this);
   frame.rect = rect();
   frame.lineWidth = 2;
   frame.midLineWidth = 0;
   frame.state |= QStyle::State_Sunken;
   if (isDragging_) {
      frame.state |= QStyle::State_HasFocus | QStyle::State_Selected;
   }
   style()->drawPrimitive(QStyle::PE_Frame, &frame, &painter, this);
   if (isDragging_) {
      QPainterPath rounded;
      // The highlight stays inside the bezel: a well of 160 by 160 gets a fill of 150 by 150,
      // starting at 5, 5.
      rounded.addRoundedRect(QRectF(rect()).adjusted(HighlightInset, HighlightInset,
                                                     -HighlightInset, -HighlightInset),
                             HighlightRadius, HighlightRadius);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.fillPath(rounded, QColor::fromRgbF(HighlightWhite, HighlightWhite,
                                                 HighlightWhite, 1.0));
   }
}


void
OCDropTargetView::dragEnterEvent(QDragEnterEvent *event)
{
   const QMimeData *data = event->mimeData();
   entered = delegate_ != nullptr ? delegate_->draggingEntered(data)
                                  : draggingEnteredOrUpdated(data);
   // A refused drag returns before the flag is set, so the well is never highlighted for it.
   if (entered == Qt::IgnoreAction) {
      event->ignore();
      return;
   }
   isDragging_ = true;
   event->setDropAction(entered);
   event->accept();
   update();
}


void
OCDropTargetView::dragMoveEvent(QDragMoveEvent *event)
{
   /* The answer given at entry holds for the whole hover. */
   if (entered == Qt::IgnoreAction) {
      event->ignore();
      return;
   }
   event->setDropAction(entered);
   event->accept();
}


void
OCDropTargetView::dragLeaveEvent(QDragLeaveEvent *)
{
   concludeDragOperation();
}


void
OCDropTargetView::dropEvent(QDropEvent *event)
{
   bool taken = delegate_ != nullptr && delegate_->performDragOperation(event->mimeData());
   if (taken) {
      // The fallback to copy covers a drop the delegate takes although no operation is stored from
      // an entry.
      event->setDropAction(entered != Qt::IgnoreAction ? entered : Qt::CopyAction);
      event->accept();
   } else {
      event->ignore();
   }
   // Must come after the operation is read above, since it clears it; it runs for refused drops
   // too, or the highlight would stay.
   concludeDragOperation();
}


void
OCDropTargetView::concludeDragOperation()
{
   isDragging_ = false;
   entered = Qt::IgnoreAction;
   // Paints at once instead of queueing an update, so the highlight is gone before the event
   // handler returns.
   repaint();
}
