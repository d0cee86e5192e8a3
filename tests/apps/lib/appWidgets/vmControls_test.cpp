/*
 * The ready-made controls, with the scripted panel services answering their panels.
 */
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include "apps/lib/appWidgets/vmControls.h"
#include "apps/lib/foreignVmImport/engineTestSupport.h"
#include "qt/qtWidgetTestSupport.h"

namespace {

using enginetest::TempDir;
using enginetest::WriteFile;
using qttest::Q;

// Installs scripted panel services as the shared ones, so that a control's panel is recorded and
// answered without a user. The shared pointer refers to a member of the fixture, so TearDown has
// to reset it before that member is destroyed.
class Panels : public ::testing::Test {
protected:
   void SetUp() override
   {
      VMPanelServices_SetShared(&services);
      window.resize(300, 200);
   }
   void TearDown() override { VMPanelServices_SetShared(nullptr); }

   // The ASSERT macros only work in functions that return void, so the check here is an EXPECT.
   const VMFilePanel &LastPanel()
   {
      EXPECT_FALSE(services.requests().empty());
      return services.requests().back().panel;
   }

   VMScriptedPanelServices services;
   QWidget window;
};

// An empty optional says that the delegate names no types for that kind of panel, which is how a
// button can tell browsing from saving. Paths reported back are collected in lists, so a test can
// check both their values and how often they came.
class Delegate : public VMBrowseButtonDelegate {
public:
   std::optional<QStringList> fileTypesForBrowse() override { return browseTypes; }
   std::optional<QStringList> fileTypesForSave() override { return saveTypes; }
   // Returning false leaves the panel to the button. With runsPanel set, the delegate answers
   // through end before it returns true, so the result is there without the event loop.
   bool browseForFile(VMBrowseButton *, const QStringList &types, VMPanelEnd end) override
   {
      if (!runsPanel) {
         return false;
      }
      ranWith = types;
      end(VMPanel_OK, "/chosen/by/delegate.pvs");
      return true;
   }
   void filePathFromBrowse(const QString &path) override { browsed << path; }
   void filePathFromSave(const QString &path) override { saved << path; }

   std::optional<QStringList> browseTypes;
   std::optional<QStringList> saveTypes;
   bool runsPanel = false;
   QStringList ranWith;
   QStringList browsed;
   QStringList saved;
};

// A MEMBER property with NOTIFY gets a generated setter that emits pathChanged only when the value
// differs, so counting the signal counts real changes.
class Bound : public QObject {
   Q_OBJECT
   Q_PROPERTY(QString path MEMBER path NOTIFY pathChanged)
public:
   QString path;
signals:
   void pathChanged();
};

using BrowseButton = Panels;

TEST_F(BrowseButton, ASaveButtonWhoseDelegateNamesOnlySaveTypes)
{
   Delegate delegate;
   // The second entry is a marker, not an extension: it is taken out of the panel's file types and
   // turns on treatsFilePackagesAsDirectories instead.
   delegate.saveTypes = QStringList{"torvanvm", VMBrowse_BundlesAsDirectoryFileType};
   QLineEdit field;
   VMSaveBrowseButton button("Save", &window);
   button.setDelegate(&delegate);
   button.setPathTextField(&field);
   // The answer is queued before the click, so that it is ready when the click begins the panel.
   services.queueAnswer(VMPanel_OK, "/machines/New.torvanvm");
   QTest::mouseClick(&button, Qt::LeftButton);

   const VMFilePanel &panel = LastPanel();
   EXPECT_TRUE(panel.save);
   EXPECT_EQ(QStringList{"torvanvm"}, panel.fileTypes);
   EXPECT_TRUE(panel.treatsFilePackagesAsDirectories);
   EXPECT_TRUE(panel.canCreateDirectories);
   EXPECT_EQ("Save", panel.prompt);
   EXPECT_EQ(&window, services.requests().back().window);
   // The panel's fields can be read right after the click, but its answer comes through the event
   // loop, so the delegate and the text field are checked only once no panel is open.
   ASSERT_TRUE(QTest::qWaitFor([&] { return services.openCount() == 0; }));
   EXPECT_EQ(QStringList{"/machines/New.torvanvm"}, delegate.saved);
   EXPECT_TRUE(delegate.browsed.isEmpty());
   EXPECT_EQ("/machines/New.torvanvm", field.text());
}

TEST_F(BrowseButton, BrowsingMayChooseFoldersAndFillsTheBoundProperty)
{
   Delegate delegate;
   // The directory marker works like the one for bundles: it leaves the type list and becomes
   // canChooseDirectories.
   delegate.browseTypes = QStringList{"pvs", VMBrowse_DirectoryFileType};
   Bound bound;
   QSignalSpy changes(&bound, &Bound::pathChanged);
   QLineEdit field;
   VMBrowseButton button("Browse…", &window);
   button.setDelegate(&delegate);
   button.setPathTextField(&field);
   // With both a binding and a text field set, the chosen path goes to the bound property and the
   // field stays empty.
   button.bindValue(&bound, "path");
   services.queueAnswer(VMPanel_OK, "/machines/old.pvs");
   QTest::mouseClick(&button, Qt::LeftButton);

   const VMFilePanel &panel = LastPanel();
   EXPECT_FALSE(panel.save);
   EXPECT_EQ(QStringList{"pvs"}, panel.fileTypes);
   EXPECT_TRUE(panel.canChooseDirectories);
   EXPECT_EQ("Choose", panel.prompt);
   ASSERT_TRUE(QTest::qWaitFor([&] { return services.openCount() == 0; }));
   EXPECT_EQ(QStringList{"/machines/old.pvs"}, delegate.browsed);
   EXPECT_EQ("/machines/old.pvs", bound.path);
   EXPECT_EQ(1, changes.count());
   EXPECT_TRUE(field.text().isEmpty()) << "the binding takes the path";
}

TEST_F(BrowseButton, ADelegateMayRunThePanelAndACancelChangesNothing)
{
   Delegate delegate;
   delegate.runsPanel = true;
   delegate.browseTypes = QStringList{"vpc7"};
   QLineEdit field;
   VMBrowseButton button("Browse…", &window);
   button.setDelegate(&delegate);
   button.setPathTextField(&field);
   // The delegate runs the panel itself, so the shared services see no request, and the field is
   // filled by the time this call returns.
   button.browseForFile();
   EXPECT_TRUE(services.requests().empty());
   EXPECT_EQ(QStringList{"vpc7"}, delegate.ranWith);
   EXPECT_EQ("/chosen/by/delegate.pvs", field.text());

   delegate.runsPanel = false;
   // The cancel carries a path on purpose: the result code decides, and the path must reach
   // neither the field nor the delegate.
   services.queueAnswer(VMPanel_Cancel, "/ignored");
   button.browseForFile();
   ASSERT_TRUE(QTest::qWaitFor([&] { return services.openCount() == 0; }));
   EXPECT_EQ("/chosen/by/delegate.pvs", field.text());
   // The single entry comes from the first round: the delegate is told of the path even when it
   // ran the panel itself.
   EXPECT_EQ(1, delegate.browsed.size());
}

TEST(ContextualActionButton, TheImageIsCentredOnWholePoints)
{
   VMContextualActionButton button;
   button.resize(31, 20);
   QImage image(10, 10, QImage::Format_ARGB32);
   image.fill(Qt::red);
   button.setImage(image);
   // Across, (31 - 10) / 2 is 10.5 and is brought down to 10, since a half point would blur the
   // image; down, (20 - 10) / 2 is 5.
   EXPECT_EQ(QPoint(10, 5), button.imageOrigin(image));
   QImage drawn = button.grab().toImage();
   // Drawn at (10, 5), the 10 by 10 image covers x 10 to 19 and y 5 to 14, so both outer corners
   // are red and (20, 15) is the first point beyond.
   EXPECT_EQ(QColor(Qt::red), drawn.pixelColor(10, 5));
   EXPECT_EQ(QColor(Qt::red), drawn.pixelColor(19, 14));
   EXPECT_NE(QColor(Qt::red), drawn.pixelColor(20, 15));
}

TEST(BubbleView, ARoundedBackdropAroundTheInnerView)
{
   auto *inner = new QWidget;
   inner->resize(100, 40);
   // The margin of 8 lies on both sides: 100 + 16 gives 116 and 40 + 16 gives 56, with the inner
   // view at (8, 8).
   VMBubbleView bubble(inner, 8);
   EXPECT_EQ(QPoint(8, 8), inner->pos());
   EXPECT_EQ(QSize(116, 56), bubble.size());
   EXPECT_EQ(QColor::fromRgbF(0.05, 0.05, 0.05, 1.0), bubble.fillColor());
   const QPainterPath &path = bubble.path();
   EXPECT_EQ(QRectF(0, 0, 116, 56), path.boundingRect());
   // Points near the middle of the top and left edges are inside, so the rounding is confined to
   // the corners.
   EXPECT_TRUE(path.contains(QPointF(58, 1)));
   EXPECT_TRUE(path.contains(QPointF(1, 28)));
   /* The corners are rounded off. */
   EXPECT_FALSE(path.contains(QPointF(0.5, 0.5)));
   EXPECT_FALSE(path.contains(QPointF(115.5, 55.5)));

   QImage drawn = bubble.grab().toImage();
   // QColor keeps 16 bits for a channel but a drawn pixel only 8, so both sides are reduced with
   // rgb() before they are compared.
   EXPECT_EQ(QColor::fromRgbF(0.05, 0.05, 0.05, 1.0).rgb(), drawn.pixelColor(58, 2).rgb());
}

// The base SetUp must be called from here, as the override replaces it; its TearDown is inherited
// and still removes the shared services.
class PopUp : public Panels {
protected:
   void SetUp() override
   {
      Panels::SetUp();
      WriteFile(dir / "exists.pvs", "x");
   }
   TempDir dir;
};

TEST_F(PopUp, TheFirstItemShowsTheChosenFile)
{
   VMOpenPanelPopUpButton button({"None", "", "Other…"});
   EXPECT_EQ("None", button.defaultTitle());
   EXPECT_EQ(0, button.currentIndex());

   // An open button takes only a file that exists. For the missing one the first item goes on
   // showing the default title.
   button.setFilename(Q(dir / "missing.pvs"));
   EXPECT_EQ("None", button.itemText(0)) << "open mode, no such file";
   button.setFilename(Q(dir / "exists.pvs"));
   EXPECT_EQ("exists.pvs", button.itemText(0));
   EXPECT_FALSE(button.itemIcon(0).isNull());
   EXPECT_EQ("exists.pvs", button.defaultFilename());
   button.setFilename(QString());
   EXPECT_EQ("None", button.itemText(0));
   EXPECT_TRUE(button.itemIcon(0).isNull());

   // A save button accepts a name with no file behind it, since the file is still to be made.
   button.setIsSavePanel(true);
   button.setFilename(Q(dir / "new.torvanvm"));
   EXPECT_EQ("new.torvanvm", button.itemText(0));

   // The default title shows in the first item only while no file is chosen, so the filename is
   // cleared before the title is changed.
   button.setFilename(QString());
   button.setDefaultTitle("Nothing chosen");
   EXPECT_EQ("Nothing chosen", button.itemText(0));
   button.setDefaultFilename("Proposed");
   EXPECT_EQ("Proposed", button.defaultFilename());
}

TEST_F(PopUp, TheLastItemOpensAPanelWhoseChoiceIsKept)
{
   VMOpenPanelPopUpButton button({"None", "", "Other…"}, &window);
   button.setFiletypes({"pvs"});
   button.setPrompt("Pick");
   button.setDirectoryPath(Q(dir.Path()));
   QSignalSpy chosen(&button, &VMOpenPanelPopUpButton::fileChosen);
   services.queueAnswer(VMPanel_OK, Q(dir / "exists.pvs"));
   button.setCurrentIndex(2);
   // Changing the index in code does not make a combo box emit activated, so the test sends the
   // signal itself to stand for a user's pick of "Other…".
   emit button.activated(2);
   EXPECT_EQ(0, button.currentIndex()) << "the first item again at once";
   const VMFilePanel &panel = LastPanel();
   EXPECT_EQ(QStringList{"pvs"}, panel.fileTypes);
   EXPECT_EQ("Pick", panel.prompt);
   EXPECT_EQ(Q(dir.Path()), panel.directory);
   EXPECT_FALSE(panel.canChooseDirectories);
   ASSERT_TRUE(QTest::qWaitFor([&] { return chosen.count() == 1; }));
   EXPECT_EQ(Q(dir / "exists.pvs"), button.filename());
   EXPECT_EQ("exists.pvs", button.itemText(0));

   // A cancelled panel keeps the earlier file and emits no second fileChosen.
   services.queueAnswer(VMPanel_Cancel);
   button.browseForFile();
   ASSERT_TRUE(QTest::qWaitFor([&] { return services.openCount() == 0; }));
   EXPECT_EQ(Q(dir / "exists.pvs"), button.filename());
   EXPECT_EQ(1, chosen.count());
}

TEST(PopUpSetUp, ChecksAreFatal)
{
   // Two items are too few: the button needs the item for the file and the one that opens the
   // panel, with one between them.
   EXPECT_DEATH(VMOpenPanelPopUpButton({"One", "Two"}), "ASSERT apps/lib/appWidgets/vmControls:");
   // An empty first item leaves no default title. The block puts both the construction and
   // setFilename into the child process.
   EXPECT_DEATH(
      {
         VMOpenPanelPopUpButton button({"", "", "Other…"});
         button.setFilename("/x");
      },
      "ASSERT apps/lib/appWidgets/vmControls:");
}

TEST(ScalingButton, TheImageIsScaledByTheSmallerRatioAndCentred)
{
   QImage image(40, 20, QImage::Format_ARGB32);
   image.fill(Qt::blue);
   VMScalingButton button(image, 0.5);
   button.resize(100, 100);
   // The ratios are 100 / 40 = 2.5 and 100 / 20 = 5. The smaller one gives 100 by 50, centred with
   // 25 points free above and below; the larger would make the image 200 wide.
   QRectF rect = button.imageRect();
   EXPECT_EQ(QSizeF(100, 50), rect.size());
   EXPECT_EQ(QPointF(50, 50), rect.center());
   QImage drawn = button.grab().toImage();
   QColor middle = drawn.pixelColor(50, 50);
   // At half opacity the blue mixes with whatever background the style paints, so the channels are
   // compared with each other, not with a fixed colour.
   EXPECT_GT(middle.blue(), middle.red()) << "drawn, at half opacity";
   // An opaque widget would have to paint its whole area itself; this one relies on Qt painting
   // the background under the translucent image.
   EXPECT_FALSE(button.testAttribute(Qt::WA_OpaquePaintEvent));
}

}  // namespace

#include "vmControls_test.moc"
