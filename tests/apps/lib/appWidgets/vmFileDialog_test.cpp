/*
 * The application's file dialog: machine packages are chosen, not entered; save mode asks
 * before it replaces. Driven through the Qt panel services, as the windows use it.
 */
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QHeaderView>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QTest>
#include <QTreeView>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "apps/lib/appWidgets/vmFileDialog.h"
#include "apps/lib/foreignVmImport/engineTestSupport.h"
#include "qt/qtWidgetTestSupport.h"

namespace {

using enginetest::TempDir;
using enginetest::WriteFile;
using qttest::Q;
namespace fs = std::filesystem;

// Fills a folder with two packages, a plain folder and loose files, and opens panels on it over a
// visible window. The tests act on the dialog as a user would and find the panel's answer in
// result, which stays empty until the panel has ended.
class FileDialog : public ::testing::Test {
protected:
   void SetUp() override
   {
      // These three are directories on disk. Only the extension makes the first two packages that
      // can be chosen as a whole, while "plain" can only be entered.
      for (const char *folder : {"machine.vpc7", "Old.torvanvm", "plain"}) {
         ASSERT_EQ(0, mkdir((dir / folder).c_str(), 0755));
      }
      WriteFile(dir / "machine.vpc7/Configuration.plist", "<plist/>");
      WriteFile(dir / "machine.pvs", "[Main]\n");
      WriteFile(dir / "notes.txt", "notes");
      window.resize(640, 480);
      window.show();
   }

   // The panel is taken by value so that its directory can be set here without touching the
   // caller's copy.
   VMFileDialog *Open(VMFilePanel panel)
   {
      panel.directory = Q(dir.Path());
      services.beginFilePanel(panel, &window, [this](int code, const QString &path) {
         result = std::make_pair(code, path);
      });
      /* The dialog of an earlier round may not be deleted yet. */
      VMFileDialog *dialog = nullptr;
      // Dialogs are children of the window, so one that has already answered can still be found
      // here. Only the new one is visible.
      for (VMFileDialog *candidate : window.findChildren<VMFileDialog *>()) {
         if (candidate->isVisible()) {
            dialog = candidate;
         }
      }
      EXPECT_NE(nullptr, dialog);
      EXPECT_TRUE(dialog->isVisible());
      EXPECT_EQ(Qt::WindowModal, dialog->windowModality());
      return dialog;
   }

   /* Types name and presses the accept button. */
   void Type(VMFileDialog *dialog, const QString &name)
   {
      /* A name typed over the last one, as a user retypes after a refusal: the list's
       * selection, which the dialog copies into the name while the name has no focus, goes
       * first. */
      dialog->findChild<QListView *>("listView")->clearSelection();
      auto *edit = dialog->findChild<QLineEdit *>("fileNameEdit");
      // The name goes in as key strokes rather than through setText, so that the dialog reacts to
      // it as to a user's typing.
      edit->clear();
      QTest::keyClicks(edit, name);
      QPushButton *accept = AcceptButton(dialog);
      ASSERT_NE(nullptr, accept);
      // A disabled button would swallow the click, and the test would then fail later with a less
      // telling message.
      ASSERT_TRUE(accept->isEnabled()) << name.toStdString();
      QTest::mouseClick(accept, Qt::LeftButton);
   }

   // The box holds a Save button in save mode and an Open button otherwise, so the lookup has to
   // follow the accept mode.
   QPushButton *AcceptButton(VMFileDialog *dialog)
   {
      auto *box = dialog->findChild<QDialogButtonBox *>("buttonBox");
      return box->button(dialog->acceptMode() == QFileDialog::AcceptSave
                            ? QDialogButtonBox::Save
                            : QDialogButtonBox::Open);
   }

   /* Clicks the entry name in the dialog's list, once the folder has been read. */
   void Click(VMFileDialog *dialog, const QString &name) { ClickEntry(dialog, name, false); }
   /* Double-clicks the entry name in the dialog's list, once the folder has been read. */
   void DoubleClick(VMFileDialog *dialog, const QString &name) { ClickEntry(dialog, name, true); }

   // The folder is read in the background, so the entry is looked for again and again for up to
   // five seconds. On success its index is kept for the clicks.
   void ClickEntry(VMFileDialog *dialog, const QString &name, bool twice)
   {
      auto *list = dialog->findChild<QListView *>("listView");
      ASSERT_NE(nullptr, list);
      QModelIndex found;
      auto find = [&] {
         QAbstractItemModel *model = list->model();
         for (int row = 0; row < model->rowCount(list->rootIndex()); row++) {
            QModelIndex index = model->index(row, 0, list->rootIndex());
            if (index.data().toString() == name) {
               found = index;
               return true;
            }
         }
         return false;
      };
      ASSERT_TRUE(QTest::qWaitFor(find, 5000)) << name.toStdString();
      // The entry must be scrolled into view before its rectangle is taken; otherwise the click
      // could land outside the viewport.
      list->scrollTo(found);
      QPoint at = list->visualRect(found).center();
      QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
      // A double click reaches a widget as a single click followed by the double-click event, so
      // the single click is sent in both cases.
      if (twice) {
         QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
      }
   }

   void ExpectChosen(const std::string &name)
   {
      // The answer may come only after the event loop has run. Using an optional keeps "no answer
      // yet" apart from a cancel, which does set a result.
      ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }));
      EXPECT_EQ(VMPanel_OK, result->first);
      EXPECT_EQ(Q(dir / name), result->second);
   }

   TempDir dir;
   QWidget window;
   VMQtPanelServices services;
   std::optional<std::pair<int, QString>> result;
};

// The types mix plain files such as pvs with the package type vpc7, which is a directory here, so
// one panel has to offer both.
VMFilePanel
SourcePanel()
{
   VMFilePanel panel;
   panel.fileTypes = {"pvs", "vpc7", "vhdp", "plist"};
   return panel;
}

TEST_F(FileDialog, APackageAndAFileAreChosenByTyping)
{
   for (const char *name : {"machine.vpc7", "machine.pvs"}) {
      // The last round's answer must go first; otherwise the wait in ExpectChosen would end at
      // once on the old result.
      result.reset();
      Type(Open(SourcePanel()), name);
      ExpectChosen(name);
   }
}

TEST_F(FileDialog, APackageAndAFileAreChosenByDoubleClick)
{
   for (const char *name : {"machine.vpc7", "machine.pvs"}) {
      result.reset();
      // Double-clicking a directory normally enters it. For machine.vpc7 it must choose the
      // package instead.
      DoubleClick(Open(SourcePanel()), name);
      ExpectChosen(name);
   }
}

TEST_F(FileDialog, APlainFolderIsEnteredAndAFileOfAnotherTypeRefused)
{
   VMFileDialog *dialog = Open(SourcePanel());
   Type(dialog, "notes.txt");
   // Handling the pending events gives an answer sent by mistake the chance to arrive before its
   // absence is checked.
   QApplication::processEvents();
   EXPECT_FALSE(result.has_value());
   EXPECT_TRUE(dialog->isVisible());

   Type(dialog, "plain");
   QApplication::processEvents();
   EXPECT_FALSE(result.has_value());
   // The dialog stays open and moves into the folder, where a package of the same kind on disk
   // would have been returned.
   EXPECT_EQ(Q(dir / "plain"), dialog->directory().absolutePath());
   // The services belong to this test alone and have opened one panel, which is sheet 1. Ending it
   // with a cancel must give an empty path.
   services.endSheet(1, VMPanel_Cancel);
   ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }));
   EXPECT_EQ(VMPanel_Cancel, result->first);
   EXPECT_TRUE(result->second.isEmpty());
}

TEST_F(FileDialog, ThePanelsPredicateIsConsulted)
{
   VMFilePanel panel = SourcePanel();
   // The predicate comes on top of the type list: "pvs" is among the types, yet the file is
   // refused because this function says no.
   panel.isValidFilename = [](const QString &path) { return !path.endsWith(".pvs"); };
   VMFileDialog *dialog = Open(panel);
   Type(dialog, "machine.pvs");
   QApplication::processEvents();
   EXPECT_FALSE(result.has_value());
   Type(dialog, "machine.vpc7");
   ExpectChosen("machine.vpc7");
}

// With a single type in save mode, that type's extension is added to a name typed without one.
VMFilePanel
BundlePanel()
{
   VMFilePanel panel;
   panel.save = true;
   panel.fileTypes = {"torvanvm"};
   panel.fileName = "New Machine";
   return panel;
}

TEST_F(FileDialog, SavingOverAnExistingBundleAsksFirst)
{
   VMFileDialog *dialog = Open(BundlePanel());
   // "Old" is completed to "Old.torvanvm" before the dialog looks for an existing entry; without
   // that order the bundle would be missed and no question asked.
   Type(dialog, "Old");
   ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->replaceQuestion() != nullptr; }));
   QMessageBox *question = dialog->replaceQuestion();
   EXPECT_TRUE(question->text().contains("Old.torvanvm")) << question->text().toStdString();
   // Answering No drops only the question. The panel stays open without a result, so another name
   // can be typed.
   QTest::mouseClick(question->button(QMessageBox::No), Qt::LeftButton);
   QApplication::processEvents();
   EXPECT_FALSE(result.has_value());
   EXPECT_TRUE(dialog->isVisible());

   // A name that already has the extension does not get it twice, and the question comes up again
   // after the earlier No.
   Type(dialog, "Old.torvanvm");
   ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->replaceQuestion() != nullptr; }));
   // The question is fetched anew from the dialog, because the pointer from the first round
   // belongs to a box that has been answered.
   QTest::mouseClick(dialog->replaceQuestion()->button(QMessageBox::Yes), Qt::LeftButton);
   ExpectChosen("Old.torvanvm");
}

TEST_F(FileDialog, AnExistingBundlePickedInTheListIsSavedOver)
{
   VMFileDialog *dialog = Open(BundlePanel());
   // A bundle is a directory, and a save dialog normally offers to open a selected directory. Here
   // the name must go into the edit field and the button must keep saying Save.
   Click(dialog, "Old.torvanvm");
   EXPECT_EQ("Old.torvanvm", dialog->findChild<QLineEdit *>("fileNameEdit")->text());
   QPushButton *accept = AcceptButton(dialog);
   EXPECT_TRUE(
      QTest::qWaitFor([&] { return accept->text() == QFileDialog::tr("&Save"); }, 2000))
      << accept->text().toStdString();
   ASSERT_TRUE(accept->isEnabled());
   // The click must lead to the question about replacing, not into the bundle's folder.
   QTest::mouseClick(accept, Qt::LeftButton);
   ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->replaceQuestion() != nullptr; }));
   QTest::mouseClick(dialog->replaceQuestion()->button(QMessageBox::Yes), Qt::LeftButton);
   ExpectChosen("Old.torvanvm");
}

TEST_F(FileDialog, AProposedNameOfAnExistingBundleIsSavedNotOpened)
{
   VMFilePanel panel = BundlePanel();
   panel.fileName = "Old";
   VMFileDialog *dialog = Open(panel);
   /* The name has the focus, as when the panel comes up on a desktop: once the folder's
    * listing has come, the dialog selects the bundle that the name completes to. */
   dialog->activateWindow();
   dialog->findChild<QLineEdit *>("fileNameEdit")->setFocus();
   // The button says Save from the start, so checking at once would pass before the listing
   // arrives. The fixed wait lets the selection happen first, and the label is checked after it.
   QTest::qWait(300);
   EXPECT_TRUE(QTest::qWaitFor(
      [&] { return AcceptButton(dialog)->text() == QFileDialog::tr("&Save"); }, 2000))
      << AcceptButton(dialog)->text().toStdString();
   services.endSheet(1, VMPanel_Cancel);
   ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }));
}

TEST_F(FileDialog, ANameInAFolderThatDoesNotExistIsRefusedWithANotice)
{
   VMFileDialog *dialog = Open(BundlePanel());
   Type(dialog, "missing/New");
   ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->replaceQuestion() != nullptr; }));
   // The same accessor returns the notice, which is told apart here by its text and its Ok button.
   QMessageBox *notice = dialog->replaceQuestion();
   EXPECT_TRUE(notice->text().contains(Q(dir / "missing"))) << notice->text().toStdString();
   EXPECT_TRUE(notice->text().contains("does not exist")) << notice->text().toStdString();
   QTest::mouseClick(notice->button(QMessageBox::Ok), Qt::LeftButton);
   QApplication::processEvents();
   EXPECT_FALSE(result.has_value());
   EXPECT_TRUE(dialog->isVisible());
   // Refusing the name must leave the disk as it was: the missing folder is not created on the
   // user's behalf.
   EXPECT_FALSE(fs::exists(dir / "missing"));
   // A refusal does not wear the dialog out; a name in the existing folder is accepted straight
   // afterwards.
   Type(dialog, "New");
   ExpectChosen("New.torvanvm");
}

TEST_F(FileDialog, APathThePanelGivesAReasonAgainstIsRefusedWithThatReason)
{
   VMFilePanel panel = BundlePanel();
   std::vector<std::string> asked;
   // An empty string lets the path pass, and any other text is shown as the reason. The names
   // asked about are recorded to show what the dialog hands over.
   panel.refusalFor = [&asked](const QString &path) {
      asked.push_back(QFileInfo(path).fileName().toStdString());
      return path.contains("Bad") ? QStringLiteral("Bad names are refused.") : QString();
   };
   VMFileDialog *dialog = Open(panel);
   Type(dialog, "Bad");
   ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->replaceQuestion() != nullptr; }));
   EXPECT_EQ("Bad names are refused.", dialog->replaceQuestion()->text().toStdString());
   // The function is asked once, and about the completed name, so it judges the path that would
   // really be saved.
   EXPECT_EQ(std::vector<std::string>{"Bad.torvanvm"}, asked);
   // Escape closes the notice like its button would. The wait makes sure it is gone, since it
   // would otherwise stand in the way of the next typing.
   QTest::keyClick(dialog->replaceQuestion(), Qt::Key_Escape);
   ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->replaceQuestion() == nullptr; }));
   EXPECT_FALSE(result.has_value());
   EXPECT_TRUE(dialog->isVisible());
   Type(dialog, "Good");
   ExpectChosen("Good.torvanvm");
}

TEST_F(FileDialog, TheFilterNamesItsTypes)
{
   VMFilePanel panel = SourcePanel();
   panel.fileTypesName = "Virtual machines";
   // The name comes first and then a pattern for each type, in the order the panel lists them.
   EXPECT_EQ(QStringList{"Virtual machines (*.pvs *.vpc7 *.vhdp *.plist)"},
             Open(panel)->nameFilters());
}

TEST_F(FileDialog, SavingANewNameGetsTheBundleExtensionAndAWrongOneIsRefused)
{
   VMFileDialog *dialog = Open(BundlePanel());
   // A foreign extension is not extended to "New.vpc7.torvanvm". The name is refused, and without
   // a message box, as the null question below shows.
   Type(dialog, "New.vpc7");
   QApplication::processEvents();
   EXPECT_FALSE(result.has_value());
   EXPECT_EQ(nullptr, dialog->replaceQuestion());

   Type(dialog, "New");
   ExpectChosen("New.torvanvm");
}

TEST_F(FileDialog, AFilterHidesEntries)
{
   // No file types are set, so it is the function alone that keeps the text file out of the list.
   VMFilePanel panel;
   panel.shouldShowFilename = [](const QString &path) { return !path.endsWith(".txt"); };
   VMFileDialog *dialog = Open(panel);
   // The double click waits for the folder's listing, so the loop below looks at a list that has
   // been filled.
   DoubleClick(dialog, "machine.pvs");
   ExpectChosen("machine.pvs");
   /* The list never held the hidden file. */
   auto *list = dialog->findChild<QListView *>("listView");
   for (int row = 0; row < list->model()->rowCount(list->rootIndex()); row++) {
      EXPECT_NE("notes.txt", list->model()->index(row, 0, list->rootIndex()).data().toString());
   }
}

/* The list's columns show what they hold whole at the panel's opening size: a size in bytes,
 * a type name of several words, a date with its time. */
TEST_F(FileDialog, TheListsColumnsFitTheirContents)
{
   WriteFile(dir / "small.pvs", std::string(419, 'x'));
   {
      std::ofstream large((dir / "large.pvs").c_str());
      large << "[Main]\n";
   }
   // Setting the length makes a large file without writing its contents. At just under 1024 MB the
   // size keeps four digits before the unit, which makes a wide text for its column.
   fs::resize_file(dir / "large.pvs", 1023ull * 1024 * 1024 + 900 * 1024);
   /* As a first panel opens: without the column widths an earlier one left. */
   QSettings(QSettings::UserScope, "QtProject").remove("FileDialog/treeViewHeader");
   /* A window in the middle of the screen, with room around it for a wider panel. */
   QRect area = window.screen()->availableGeometry();
   // Adds the distance between the two centres to the window's position, which puts the window's
   // frame in the middle of the free screen area.
   window.move(area.center() - window.frameGeometry().center() + window.pos());
   VMFilePanel panel = SourcePanel();
   panel.message = "Select a virtual machine for conversion.";
   VMFileDialog *dialog = Open(panel);
   auto *tree = dialog->findChild<QTreeView *>("treeView");
   ASSERT_NE(nullptr, tree);
   ASSERT_TRUE(tree->isVisible()) << "the detailed list is the one shown";
   auto listed = [&] {
      return tree->model()->rowCount(tree->rootIndex()) >= 4;   /* 2 packages, 3 files */
   };
   ASSERT_TRUE(QTest::qWaitFor(listed, 5000));
   // The rows can arrive before the columns have been fitted to them, so pending work gets a
   // moment to finish.
   QTest::qWait(50);
   QAbstractItemModel *model = tree->model();
   for (int row = 0; row < model->rowCount(tree->rootIndex()); row++) {
      for (int column = 0; column < model->columnCount(tree->rootIndex()); column++) {
         QModelIndex index = model->index(row, column, tree->rootIndex());
         SCOPED_TRACE(index.data().toString().toStdString());
         // A cell narrower than its size hint would show its text cut short, so every cell of
         // every column is compared with its own hint.
         EXPECT_GE(tree->visualRect(index).width(), tree->sizeHintForIndex(index).width())
            << "column " << column << " of " << model->index(row, 0, tree->rootIndex())
                                                   .data().toString().toStdString();
      }
   }
   /* All of it, without scrolling sideways, and still over the window that opened it. */
   EXPECT_LE(tree->header()->length(), tree->viewport()->width());
   EXPECT_FALSE(tree->horizontalScrollBar()->isVisible());
   // The centres may differ by a few points, as halving odd sizes rounds.
   EXPECT_LE((dialog->frameGeometry().center() - window.frameGeometry().center())
                .manhattanLength(), 4);

   /* Fitted, the columns still follow the user's hand: a drag of a column's edge sets its
    * width, and the folder's next reading does not fit it again. */
   QHeaderView *header = tree->header();
   // Starts after the name column. Positions are read afresh in each round because narrowing one
   // column moves those after it.
   for (int column = 1; column < header->count(); column++) {
      SCOPED_TRACE(column);
      const int before = header->sectionSize(column);
      // The last pixel of a section lies within the grip for resizing. A column at 200 that is 90
      // wide has it at 289; dragging to 269 leaves a width of 70.
      const int edge = header->sectionViewportPosition(column) + before - 1;
      const int y = header->height() / 2;
      QTest::mousePress(header->viewport(), Qt::LeftButton, {}, QPoint(edge, y));
      QTest::mouseMove(header->viewport(), QPoint(edge - 20, y));
      QTest::mouseRelease(header->viewport(), Qt::LeftButton, {}, QPoint(edge - 20, y));
      EXPECT_EQ(before - 20, header->sectionSize(column));
   }
   const int narrowed = header->sectionSize(1);
   // A new file makes the folder be read again, which is the moment when a dialog that still
   // fitted its columns would undo the user's width.
   WriteFile(dir / "another.pvs", "x");
   ASSERT_TRUE(QTest::qWaitFor([&] { return model->rowCount(tree->rootIndex()) >= 5; }, 5000));
   QTest::qWait(50);
   EXPECT_EQ(narrowed, header->sectionSize(1));
}

/* The panel's title names it; the prompt keeps its full stop. */
TEST_F(FileDialog, TheTitleIsThePromptWithoutItsFullStop)
{
   VMFilePanel panel = SourcePanel();
   // Only the stop at the end goes from the title; the words before it are kept as they are.
   panel.message = "Select a virtual machine for conversion.";
   EXPECT_EQ("Select a virtual machine for conversion", Open(panel)->windowTitle().toStdString());
}

}  // namespace
