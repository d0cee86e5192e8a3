/*
 * OCDropTargetView: the well in the main window into which a virtual machine is dropped.
 *
 * It takes drags of local files ("text/uri-list"). Its delegate decides: the operation a
 * hovering drag gets (a non-empty one highlights the well until the drag leaves or ends)
 * and whether a drop is taken. Without a delegate a drag of local files is offered the copy
 * operation, and every drop is refused.
 */
#pragma once

#include <QWidget>

class QMimeData;

class OCDropTargetDelegate {
public:
   virtual ~OCDropTargetDelegate() = default;
   /* The operation for a drag that enters; Qt::IgnoreAction refuses it. */
   virtual Qt::DropAction draggingEntered(const QMimeData *data) = 0;
   virtual bool performDragOperation(const QMimeData *data) = 0;
};

class OCDropTargetView : public QWidget {
   Q_OBJECT

public:
   explicit OCDropTargetView(QWidget *parent = nullptr);

   /* Not owned. */
   void setDelegate(OCDropTargetDelegate *delegate) { delegate_ = delegate; }
   bool isDragging() const { return isDragging_; }

   /* The copy operation when data holds local files, else none. */
   static Qt::DropAction draggingEnteredOrUpdated(const QMimeData *data);

   QSize sizeHint() const override { return QSize(160, 160); }

protected:
   void paintEvent(QPaintEvent *event) override;
   void dragEnterEvent(QDragEnterEvent *event) override;
   void dragMoveEvent(QDragMoveEvent *event) override;
   void dragLeaveEvent(QDragLeaveEvent *event) override;
   void dropEvent(QDropEvent *event) override;

private:
   void concludeDragOperation();

   OCDropTargetDelegate *delegate_ = nullptr;
   bool isDragging_ = false;
   Qt::DropAction entered = Qt::IgnoreAction;
};
