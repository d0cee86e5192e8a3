/*
 * VMDetailView: a two-column table of labels and values, and the byte-size texts it shows.
 *
 * Labels stand on the left, right-aligned against a common edge, in a bold grey font; the
 * values stand on the right, each in a rectangle as high as its text needs. Rows come from
 * a data source; the view measures them on reloadData() and on every resize:
 *  - the value column is at least as wide as the widest label;
 *  - the two columns are centred, but never closer than 10 points to the left edge;
 *  - the needed height is told to the delegate when it changes, or, without a delegate, the
 *    view takes that height itself.
 * Qt's y grows downwards, as the layout wants.
 */
#pragma once

#include <QColor>
#include <QFont>
#include <QList>
#include <QRectF>
#include <QString>
#include <QWidget>

#include "basicTypes.h"

/* A value of the table: plain text that wraps, or one line truncated in the middle. */
class VMDetailCell {
public:
   VMDetailCell() = default;
   explicit VMDetailCell(const QString &text, bool truncatesMiddle = false)
      : text(text), middleTruncation(truncatesMiddle)
   {
   }

   const QString &stringValue() const { return text; }
   bool truncatesMiddle() const { return middleTruncation; }
   void setFont(const QFont &newFont) { font = newFont; }

   /* The size the value needs within bounds: wrapped to the bounds' width, or one line. */
   QSizeF cellSizeForBounds(const QRectF &bounds) const;
   void draw(QPainter *painter, const QRectF &rect, const QColor &color) const;

private:
   QString text;
   bool middleTruncation = false;
   QFont font;
};

class VMDetailViewDataSource {
public:
   virtual ~VMDetailViewDataSource() = default;
   virtual int rowCount() = 0;
   virtual QString labelForRow(int row) = 0;
   virtual VMDetailCell valueCellForRow(int row) = 0;
};

class VMDetailViewDelegate {
public:
   virtual ~VMDetailViewDelegate() = default;
   virtual void detailViewMinimumHeightChanged() = 0;
};

class VMDetailView : public QWidget {
   Q_OBJECT

public:
   static constexpr float OuterMargin = 10;
   static constexpr float ColumnGap = 8;
   static constexpr float ExtraValueWidth = 100;
   static constexpr float RowPadding = 4;
   static constexpr float MeasuringHeight = 4;

   explicit VMDetailView(QWidget *parent = nullptr);

   void setLabelColor(const QColor &color);
   /* Neither is owned. */
   void setDataSource(VMDetailViewDataSource *source) { dataSource_ = source; }
   VMDetailViewDataSource *dataSource() const { return dataSource_; }
   void setDelegate(VMDetailViewDelegate *delegate) { delegate_ = delegate; }
   VMDetailViewDelegate *delegate() const { return delegate_; }

   /* Asks the data source for every row again and lays them out. */
   void reloadData();

   /* What the view needs to show all rows (QWidget's own minimum sizes are another thing). */
   float contentMinimumWidth() const { return minimumWidth_; }
   float contentMinimumHeight() const { return minimumHeight_; }

   /* The layout of the last measure. */
   float maxLabelWidth() const { return maxLabelWidth_; }
   float maxValueWidth() const { return maxValueWidth_; }
   const QList<QRectF> &valueRects() const { return valueRects_; }
   /* Where the label column begins at the current width. */
   float leftEdge() const;

   QSize sizeHint() const override;

protected:
   void paintEvent(QPaintEvent *event) override;
   void resizeEvent(QResizeEvent *event) override;

private:
   void calculateLayout();

   VMDetailViewDelegate *delegate_ = nullptr;
   VMDetailViewDataSource *dataSource_ = nullptr;
   QStringList labels;
   QList<VMDetailCell> valueCells;
   QList<QRectF> valueRects_;
   float maxLabelWidth_ = 0;
   float maxValueWidth_ = 0;
   QFont labelFont;
   QFont valueFont;
   QColor labelColor;
   float minimumWidth_ = 0;
   float minimumHeight_ = 0;
};

/*
 * A byte count as "<n> TB", "GB", "MB", "KB", "bytes" or "byte" (formats from the main
 * string table), the number in the user's locale with at most one fraction digit, from a
 * single-precision value.
 */
QString ConfigData_FormatByteSize(uint64 bytes);
