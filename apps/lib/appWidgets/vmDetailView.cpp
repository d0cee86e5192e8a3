/*
 * The detail view and the byte-size formatter.
 */
#include "vmDetailView.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QLocale>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

#include "vmAppText.h"

namespace {

// Shared by measuring and drawing, so the text wraps in the same places in both and fits the
// height measured for it.
constexpr int WrapFlags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;

}  // namespace


QSizeF
VMDetailCell::cellSizeForBounds(const QRectF &bounds) const
{
   // Measures with the cell's own font, so setFont must come first, as calculateLayout does for
   // each cell.
   QFontMetricsF metrics(font);
   if (middleTruncation) {
      return QSizeF(std::min<qreal>(metrics.horizontalAdvance(text), bounds.width()),
                    metrics.height());
   }
   /* Wrapped to the width; the rectangle's small height only starts the measure. */
   QRectF room(bounds.x(), bounds.y(), bounds.width(), 1e6);
   QRectF used = metrics.boundingRect(room, WrapFlags, text);
   // An empty text has no height of its own; the row still gets one line.
   return QSizeF(used.width(), std::max<qreal>(used.height(), metrics.height()));
}


void
VMDetailCell::draw(QPainter *painter, const QRectF &rect, const QColor &color) const
{
   painter->setFont(font);
   painter->setPen(color);
   if (middleTruncation) {
      // Shortened at drawing time to the rectangle's current width; the stored text stays whole,
      // and stringValue() answers all of it.
      QString shown = QFontMetricsF(font).elidedText(text, Qt::ElideMiddle, rect.width());
      painter->drawText(rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, shown);
   } else {
      painter->drawText(rect, WrapFlags, text);
   }
}


VMDetailView::VMDetailView(QWidget *parent) : QWidget(parent)
{
   valueFont = QApplication::font();
   labelFont = valueFont;
   labelFont.setBold(true);
   labelColor = palette().color(QPalette::Disabled, QPalette::WindowText);
   setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}


void
VMDetailView::setLabelColor(const QColor &color)
{
   labelColor = color;
   update();
}


void
VMDetailView::reloadData()
{
   // The rows are kept in these lists, so resizing and painting work without asking the data
   // source again. Without a source the table becomes empty.
   labels.clear();
   valueCells.clear();
   int count = dataSource_ != nullptr ? dataSource_->rowCount() : 0;
   for (int row = 0; row < count; row++) {
      labels.append(dataSource_->labelForRow(row));
      valueCells.append(dataSource_->valueCellForRow(row));
   }
   calculateLayout();
   update();
}


float
VMDetailView::leftEdge() const
{
   // With a label width of 80 and a value width of 120 the content takes 208. A view 400 wide
   // starts at (400 - 208) / 2 = 96; one 200 wide would get -4 and starts at the margin of 10.
   float content = ColumnGap + maxLabelWidth_ + maxValueWidth_;
   return std::max(OuterMargin, (float(width()) - content) / 2);
}


void
VMDetailView::calculateLayout()
{
   QFontMetricsF labelMetrics(labelFont);
   QFontMetricsF valueMetrics(valueFont);
   maxLabelWidth_ = 0;
   maxValueWidth_ = 0;
   for (qsizetype row = 0; row < labels.size(); row++) {
      maxLabelWidth_ = std::max(maxLabelWidth_, float(labelMetrics.horizontalAdvance(labels[row])));
      // The unwrapped width of the whole text, even for a cell that will wrap or be truncated.
      float value = float(valueMetrics.horizontalAdvance(valueCells[row].stringValue()));
      maxValueWidth_ = std::max(maxValueWidth_, value);
   }
   if (maxLabelWidth_ > maxValueWidth_) {
      maxValueWidth_ = maxLabelWidth_;
   }
   // Counts a fixed 100 for the values instead of their measured width, since longer ones wrap or
   // are truncated. Labels 80 wide give 80 + 8 + 100 + 10 + 10 = 208.
   minimumWidth_ = maxLabelWidth_ + ColumnGap + ExtraValueWidth + OuterMargin + OuterMargin;

   valueRects_.clear();
   // leftEdge() reads the two column widths, so they must be final by now. With a left edge of 96
   // and labels 80 wide, the values start at 184, and a view 400 wide leaves them 400 - 184 - 10 =
   // 206.
   float valueX = leftEdge() + maxLabelWidth_ + ColumnGap;
   float valueWidth = float(width()) - valueX - OuterMargin;
   float y = 0;
   for (VMDetailCell &cell : valueCells) {
      cell.setFont(valueFont);
      QSizeF size = cell.cellSizeForBounds(QRectF(valueX, y, valueWidth, MeasuringHeight));
      float rowHeight = float(size.height()) + RowPadding;
      valueRects_.append(QRectF(valueX, y, valueWidth, rowHeight));
      y += rowHeight;
   }

   // This also ends the recursion: the resize below leads to resizeEvent and back here, where the
   // unchanged width gives the same height.
   if (y == minimumHeight_) {
      return;
   }
   // Stored before anyone is told, so a delegate that asks for contentMinimumHeight() or resizes
   // the view meets the new value.
   minimumHeight_ = y;
   if (delegate_ != nullptr) {
      delegate_->detailViewMinimumHeightChanged();
   } else {
      // Rounded up, so that a fraction of a pixel does not cut off the last row.
      resize(width(), int(std::ceil(y)));
      window()->update();
   }
}


QSize
VMDetailView::sizeHint() const
{
   return QSize(int(std::ceil(minimumWidth_)), int(std::ceil(minimumHeight_)));
}


void
VMDetailView::resizeEvent(QResizeEvent *event)
{
   QWidget::resizeEvent(event);
   // A new width moves the columns and changes where values wrap, so the heights must be measured
   // again.
   calculateLayout();
}


void
VMDetailView::paintEvent(QPaintEvent *)
{
   QPainter painter(this);
   painter.setRenderHint(QPainter::TextAntialiasing);
   QFontMetricsF labelMetrics(labelFont);
   float left = leftEdge();
   QColor valueColor = palette().color(QPalette::WindowText);
   for (qsizetype row = 0; row < labels.size() && row < valueRects_.size(); row++) {
      const QRectF &rect = valueRects_[row];
      // Each label starts as far right as it is shorter than the widest one. With the left edge at
      // 96 and a widest label of 80, one 50 wide starts at 126 and ends at 176 like the others.
      float x = left + maxLabelWidth_ - float(labelMetrics.horizontalAdvance(labels[row]));
      painter.setFont(labelFont);
      painter.setPen(labelColor);
      painter.drawText(QRectF(x, rect.top(), maxLabelWidth_ + 1, rect.height()),
                       Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, labels[row]);
      valueCells[row].draw(&painter, rect, valueColor);
   }
}


QString
ConfigData_FormatByteSize(uint64 bytes)
{
   struct Unit {
      uint64 atLeast;
      uint64 size;
      const char *format;
   };
   // Ordered from the largest unit down, since the loop takes the first that fits. The last two
   // rows share the size 1 and differ only in plural and singular.
   static const Unit units[] = {
      {uint64(1) << 40, uint64(1) << 40, "%@ TB"}, {uint64(1) << 30, uint64(1) << 30, "%@ GB"},
      {uint64(1) << 20, uint64(1) << 20, "%@ MB"}, {uint64(1) << 10, uint64(1) << 10, "%@ KB"},
      {2, 1, "%@ bytes"},                          {1, 1, "%@ byte"},
   };
   // Stands when no row matches, which happens only for 0 and gives "0 bytes".
   const char *format = "%@ bytes";
   double value = 0;
   for (const Unit &unit : units) {
      if (bytes >= unit.atLeast) {
         format = unit.format;
         value = double(bytes) / double(unit.size);
         break;
      }
   }
   /* Single precision, as the number texts of the table always were, then one digit. */
   float single = float(value);
   double rounded = std::round(double(single) * 10) / 10;
   // A whole number is shown without a fraction: 2048 gives "2 KB" and 1536 gives 1.5 with one
   // digit.
   int digits = rounded == std::floor(rounded) ? 0 : 1;
   QString number = QLocale().toString(rounded, 'f', digits);
   // The number goes in after the translation, so the lookup key stays constant and a translated
   // format can place "%@" where its language needs it.
   return VMAppText_Localized(QString::fromLatin1(format)).replace(QStringLiteral("%@"), number);
}
