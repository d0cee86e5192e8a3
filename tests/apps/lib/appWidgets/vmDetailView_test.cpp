/*
 * The detail view's layout and the byte-size texts of its values.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetricsF>
#include <QLocale>

#include "apps/lib/appWidgets/vmDetailView.h"
#include "qt/qtWidgetTestSupport.h"

namespace {

struct Row {
   QString label;
   QString value;
   bool truncatesMiddle = false;
};

// Serves as data source and as delegate at once. The fixture sets only the first role; the test of
// the height notices sets the second.
class Rows : public VMDetailViewDataSource, public VMDetailViewDelegate {
public:
   int rowCount() override { return int(rows.size()); }
   QString labelForRow(int row) override { return rows[size_t(row)].label; }
   VMDetailCell valueCellForRow(int row) override
   {
      return VMDetailCell(rows[size_t(row)].value, rows[size_t(row)].truncatesMiddle);
   }
   void detailViewMinimumHeightChanged() override { heightChanges++; }

   std::vector<Row> rows;
   int heightChanges = 0;
};

class DetailView : public ::testing::Test {
protected:
   // The view may be given its data source before the rows are there, because the tests call
   // reloadData before they look at the layout.
   DetailView()
   {
      view.setDataSource(&rows);
      rows.rows = {{"Name", "Windows XP"}, {"Memory", "512 MB"}, {"", ""}};
   }

   // Labels are measured in bold, as the view draws them; the regular font would give a smaller
   // width than maxLabelWidth.
   float LabelWidth(const QString &text)
   {
      QFont bold = QApplication::font();
      bold.setBold(true);
      return float(QFontMetricsF(bold).horizontalAdvance(text));
   }

   // The view holds a pointer to the rows, so they are declared first and destroyed last.
   Rows rows;
   VMDetailView view;
};

TEST_F(DetailView, ANarrowViewKeepsTheLeftMargin)
{
   view.resize(40, 100);
   view.reloadData();
   // A width of 40 leaves no space to centre in, so the left edge stops at its least value of 10
   // instead of going negative.
   EXPECT_EQ(10, view.leftEdge());
   ASSERT_EQ(3, view.valueRects().size());
   EXPECT_FLOAT_EQ(10 + view.maxLabelWidth() + 8, float(view.valueRects()[0].x()));
   // The least width is the label column, the gap of 8, 100 for the values, and 20 for a margin of
   // 10 on both sides.
   EXPECT_FLOAT_EQ(view.maxLabelWidth() + 8 + 100 + 20, view.contentMinimumWidth());
}

TEST_F(DetailView, AWideViewCentresTheColumns)
{
   view.resize(1000, 100);
   view.reloadData();
   // With labels 60 wide and values 132, the content is 200, the left edge (1000 - 200) / 2 = 400
   // and the values start at 468.
   float content = 8 + view.maxLabelWidth() + view.maxValueWidth();
   EXPECT_FLOAT_EQ((1000 - content) / 2, view.leftEdge());
   const QRectF &first = view.valueRects()[0];
   EXPECT_FLOAT_EQ(view.leftEdge() + view.maxLabelWidth() + 8, float(first.x()));
   // A value's rectangle runs on to the right margin and does not stop at the widest value: in the
   // same example it is 1000 - 468 - 10 = 522 wide.
   EXPECT_FLOAT_EQ(1000 - float(first.x()) - 10, float(first.width()));
   /* Rows follow each other from the top, each its text's height and 4 more. */
   float y = 0;
   for (const QRectF &rect : view.valueRects()) {
      EXPECT_FLOAT_EQ(y, float(rect.y()));
      // The 0.01 allows for rounding between the view's arithmetic and the font metrics.
      EXPECT_GE(rect.height(), QFontMetricsF(QApplication::font()).height() + 4 - 0.01);
      y += float(rect.height());
   }
   EXPECT_FLOAT_EQ(y, view.contentMinimumHeight());
}

TEST_F(DetailView, WideLabelsWidenTheValueColumn)
{
   rows.rows = {{"A rather long label for a row", "1"}, {"Short", "2"}};
   view.resize(600, 100);
   view.reloadData();
   EXPECT_FLOAT_EQ(LabelWidth("A rather long label for a row"), view.maxLabelWidth());
   // The values "1" and "2" are far narrower than the long label, yet the value column is made as
   // wide as the label column.
   EXPECT_FLOAT_EQ(view.maxLabelWidth(), view.maxValueWidth());
}

TEST_F(DetailView, TheNeededHeightGoesToTheDelegateOnlyWhenItChanges)
{
   view.setDelegate(&rows);
   view.resize(400, 10);
   view.reloadData();
   // The first layout counts as a change of height, so one notice is expected before the rows are
   // replaced.
   EXPECT_EQ(1, rows.heightChanges);
   float height = view.contentMinimumHeight();

   /* Other texts of the same heights. */
   rows.rows = {{"Guest", "Linux"}, {"Sound", "Available"}, {"", ""}};
   view.reloadData();
   EXPECT_EQ(1, rows.heightChanges);
   // With a delegate set, the view only reports the height it needs; its own height stays at the
   // 10 given above.
   EXPECT_EQ(10, view.height()) << "the delegate sizes the view";

   rows.rows.push_back({"Floppy", "boot.img"});
   view.reloadData();
   EXPECT_EQ(2, rows.heightChanges);
   EXPECT_GT(view.contentMinimumHeight(), height);
}

TEST_F(DetailView, WithoutADelegateTheViewTakesItsHeight)
{
   view.resize(400, 10);
   view.reloadData();
   // Rounding up keeps the last row whole when the needed height has a fraction.
   EXPECT_EQ(int(std::ceil(view.contentMinimumHeight())), view.height());
   EXPECT_EQ(400, view.width());
}

TEST_F(DetailView, AWrappingValueTakesMoreLinesThanATruncatedOne)
{
   // The text is 200 characters long, far too wide for a view of 300, so the first row must wrap
   // past two lines while the second is shortened to one.
   QString longText = QString("word ").repeated(40);
   rows.rows = {{"Notes", longText, false}, {"Disk", longText, true}};
   view.resize(300, 100);
   view.reloadData();
   float line = float(QFontMetricsF(QApplication::font()).height());
   EXPECT_GT(view.valueRects()[0].height(), 2 * line + 4);
   EXPECT_FLOAT_EQ(line + 4, float(view.valueRects()[1].height()));
}

// The rows without a label but with a value continue the row above, as the second hard disk does;
// fully empty rows set groups apart.
TEST_F(DetailView, Screenshot)
{
   rows.rows = {{"Name", "Windows XP Professional"},
                {"Guest Operating System", "Windows XP"},
                {"Disk Space Required", "8.5 GB"},
                {"", ""},
                {"Memory", "512 MB"},
                {"USB", "Connect devices to guest (when active)"},
                {"Sound", "Available"},
                {"", ""},
                {"Hard Disk", "1. Windows XP.hdd (8 GB)", true},
                {"", "2. Data disk with a rather long file name of its own.hdd (512 MB)", true},
                {"", ""},
                {"CD/DVD", "Automatically detected", true},
                {"", ""},
                {"Network", "Shared networking (NAT)"},
                {"Floppy", "floppy.img (disconnected)"}};
   view.setLabelColor(Qt::darkGray);
   view.resize(420, 300);
   view.reloadData();
   view.show();
   // The window has to handle its show and paint events before the picture is taken.
   QApplication::processEvents();
   EXPECT_TRUE(qttest::SaveScreenshot(&view, "detailView"));
}

// The default locale belongs to the whole process, so it is fixed for these tests and set back to
// the system's afterwards.
class ByteSize : public ::testing::Test {
protected:
   void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
   void TearDown() override { QLocale::setDefault(QLocale::system()); }
};

TEST_F(ByteSize, UnitsAndNumbersInAnEnglishLocale)
{
   // The unit changes at powers of 1024, so 1000 * 1024 is still "1,000 KB". 1.25 MB rounds to
   // 1.3. TB is the largest unit, so 5000 TB stays in it, and the largest 64-bit count, one byte
   // short of 16,777,216 TB, rounds up to that number.
   const uint64 MB = 1048576;
   struct Case {
      uint64 bytes;
      const char *text;
   } cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {2, "2 bytes"},
      {1023, "1,023 bytes"},
      {1024, "1 KB"},
      {1536, "1.5 KB"},
      {1000 * 1024, "1,000 KB"},
      {MB, "1 MB"},
      {MB + MB / 4, "1.3 MB"},   /* at most one fraction digit */
      {2048 * MB, "2 GB"},
      {1048576 * MB, "1 TB"},
      {uint64(5000) * 1048576 * MB, "5,000 TB"},
      {~uint64(0), "16,777,216 TB"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.text, ConfigData_FormatByteSize(c.bytes).toStdString()) << c.bytes;
   }
}

TEST_F(ByteSize, TheNumberFollowsTheLocale)
{
   // German swaps the two separators: the comma marks the fraction and the point the groups. The
   // unit words do not change.
   QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
   EXPECT_EQ("1,5 KB", ConfigData_FormatByteSize(1536).toStdString());
   EXPECT_EQ("1.023 bytes", ConfigData_FormatByteSize(1023).toStdString());
}

}  // namespace
