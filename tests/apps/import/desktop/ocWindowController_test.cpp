/*
 * The main window driven offscreen through the real engine: a fake host product, the
 * sample machines of `make sample`, scripted panels and alerts.
 */
#include "qt/qtWidgetTestSupport.h"

#include <QAbstractScrollArea>
#include <QAction>
#include <QCheckBox>
#include <QDragEnterEvent>
#include <QMenu>
#include <QMenuBar>
#include <QWindow>
#include <QScrollBar>
#include <QMimeData>
#include <QTest>
#include <QToolBar>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktopFixture.h"
#include "windowTestSupport.h"
#include "support/qemuTools.h"
#include "appWidgets/vmAppText.h"
#include "appWidgets/vmPanelServices.h"
#include "apps/import/desktop/ocEULAWindow.h"
#include "apps/import/desktop/ocOptions.h"
#include "apps/import/desktop/ocProgressPanel.h"
#include "apps/import/desktop/ocStartUp.h"
#include "apps/import/desktop/ocWindowController.h"

namespace {

using desktoptest::MakeDirs;
using desktoptest::WriteFile;
using qttest::Q;
namespace fs = std::filesystem;

using Window = desktoptest::WindowFixture;

// Looks at the window straight after Start(), before any drop or panel has given it a source, so
// the enabled states checked at the end are the starting ones. The toolbar is checked by position:
// conversion first, a separator, then the options action.
TEST_F(Window, ToolbarMenusAndEnabling)
{
   Start();
   EXPECT_EQ("ocToolbar", window->toolbar()->objectName());
   QList<QAction *> items = window->toolbar()->actions();
   ASSERT_EQ(3, items.size());
   EXPECT_EQ(window->convertAction(), items[0]);
   EXPECT_TRUE(items[1]->isSeparator());
   EXPECT_EQ(window->optionsAction(), items[2]);
   EXPECT_EQ("Convert", items[0]->iconText());
   EXPECT_EQ("Change the disk creation options.", items[2]->toolTip());
   EXPECT_EQ((QStringList{"pvs", "vpc7"}), window->supportedTypes());
   /* Convert needs a source; Open and Disk Options do not. */
   EXPECT_FALSE(window->convertAction()->isEnabled());
   EXPECT_TRUE(window->openAction()->isEnabled());
   EXPECT_TRUE(window->optionsAction()->isEnabled());
   EXPECT_TRUE(window->progressView()->isHidden());
}

// The refused cases come first and the accepted ones last, so the rows read after the loop
// describe the machine from the final drop, the link. Both accepted cases must lead to the same
// .pvs file.
TEST_F(Window, DropsAndTheDetails)
{
   std::string pvs = MakeParallels(dir / "machines/deep/Sample Linux");
   symlink(pvs.c_str(), (dir / "link.pvs").c_str());
   // These two links name each other, relative to the folder they lie in, so following either one
   // never reaches a file. The drop has to end in a refusal instead of going round.
   symlink("loop-b.pvs", (dir / "loop-a.pvs").c_str());
   symlink("loop-a.pvs", (dir / "loop-b.pvs").c_str());
   WriteFile(dir / "UPPER.PVS", "[System]\n");
   Start();
   struct Case {
      const char *what;
      std::vector<std::string> paths;
      std::string source;   /* empty: refused */
   } cases[] = {
      {"a link loop", {dir / "loop-a.pvs"}, ""},
      {"another letter case", {dir / "UPPER.PVS"}, ""},
      {"a folder walk", {dir / "machines"}, pvs},
      {"a link", {dir / "link.pvs"}, pvs},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(!c.source.empty(), Drop(c.paths));
      if (!c.source.empty()) {
         // For the link case the expected source is the file the link points to, not link.pvs: the
         // window holds the resolved path.
         EXPECT_EQ(Q(c.source), window->sourceFilename());
         // Each accepted drop starts an information run, and a drop during such a run is refused,
         // so the next case must wait for this one to end.
         WaitForDetails();
      }
   }
   EXPECT_EQ("Sample Linux", Row("Name"));
   EXPECT_EQ("Linux 2.6", Row("Guest Operating System"));
   EXPECT_EQ("512 MB", Row("Memory"));
   EXPECT_EQ("Connect devices to guest (when active)", Row("USB"));
   // A find() result of 0 means that the row starts with this text. The size inside the
   // parentheses is left open here; the sample machines' test below checks it.
   EXPECT_EQ(0u, Row("Hard Disk").find("sample-linux.hdd ("));
   EXPECT_TRUE(window->convertAction()->isEnabled());
}

/* A drag of path over the window at the centre of target (or below it), through the
 * window's own dispatch, as a file manager's drop arrives; whether the drop was taken. */
bool
DropOnWindow(QWidget *window, QWidget *target, const std::string &path, bool below = false)
{
   // The events go to the top-level window, so the point must be in its coordinates and not in
   // those of target.
   QPoint at = target->mapTo(window, target->rect().center());
   if (below) {
      // Centred across target but 30 pixels under its lower edge: for a target 100 high, y is 130
      // in its own coordinates, which lies outside it.
      at = target->mapTo(window, QPoint(target->width() / 2, target->height() + 30));
   }
   // A point off the window could be refused for that reason alone and let a refusal case pass
   // wrongly. This is an EXPECT because a fatal assertion cannot be used in a function that
   // returns a value.
   EXPECT_TRUE(window->rect().contains(at)) << "not on the window";
   QMimeData data;
   data.setUrls({QUrl::fromLocalFile(Q(path))});
   // The window handle exists once the native window has been created, so callers wait for the
   // window to be exposed first. Sending to the handle, not to target, leaves Qt to find the
   // widget under the point.
   QWindow *handle = window->windowHandle();
   const Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
   QDragEnterEvent enter(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
   QApplication::sendEvent(handle, &enter);
   QDragMoveEvent move(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
   QApplication::sendEvent(handle, &move);
   // The answer to the move decides what follows, as in a real drag: a refused one ends with a
   // leave and no drop, which gives the window its chance to end the dragging state that the
   // caller checks.
   if (!move.isAccepted()) {
      QDragLeaveEvent leave;
      QApplication::sendEvent(handle, &leave);
      return false;
   }
   QDropEvent drop(QPointF(at), offered, &data, Qt::LeftButton, Qt::NoModifier);
   QApplication::sendEvent(handle, &drop);
   return drop.isAccepted();
}

TEST_F(Window, ADropAnywhereOnTheWindowGoesThroughTheWellsChecks)
{
   std::string pvs = MakeParallels(dir / "machines/Sample Linux");
   WriteFile(dir / "notes.txt", "not a machine");
   Start();
   ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
   QWidget *table = window->vmInfoView();
   QWidget *well = window->vmDropBorderView();
   struct Case {
      const char *what;
      QWidget *target;
      bool below;
      std::string path;
      bool taken;
   } cases[] = {
      {"an unsupported file on the table", table, false, dir / "notes.txt", false},
      {"on the table", table, false, pvs, true},
      {"on the empty area below the well", well, true, pvs, true},
      {"on the well's picture", well, false, pvs, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Every case starts without a source. Otherwise the path left by the previous case, which is
      // the same pvs, would satisfy the check even if this drop had set nothing.
      window->setSourceFilename(QString());
      ASSERT_EQ(c.taken, DropOnWindow(window.get(), c.target, c.path, c.below));
      EXPECT_FALSE(window->vmDropBorderView()->isDragging());
      if (c.taken) {
         EXPECT_EQ(Q(pvs), window->sourceFilename());
         /* A drop during the information run it started is refused. */
         EXPECT_TRUE(window->converter()->isRunning());
         // The same path at the same point was accepted a moment ago, so the run in progress is
         // what makes the difference. WaitForDetails must come after this, as it lets that run
         // end.
         EXPECT_FALSE(DropOnWindow(window.get(), c.target, c.path, c.below));
         WaitForDetails();
         EXPECT_EQ("Sample Linux", Row("Name"));
      } else {
         EXPECT_TRUE(window->sourceFilename().isEmpty());
      }
   }
   /* Nor is a drop taken while the save panel is up. */
   window->startConversion();
   // No answer was queued, so the save panel stays open while the drop is tried. The table
   // accepted this very path in the loop above.
   ASSERT_EQ(1, panels.openCount());
   EXPECT_FALSE(DropOnWindow(window.get(), table, pvs));
   ASSERT_TRUE(panels.answer(VMPanel_Cancel));
}

TEST_F(Window, TheApplicationsNameTitlesTheWindowItsAlertsAndTheAboutBox)
{
   Start();
   EXPECT_EQ("Ombrel Importer", QGuiApplication::applicationDisplayName());
   EXPECT_EQ("Ombrel Importer", window->windowTitle());
   window->handleAbout();
   ASSERT_EQ(1, panels.openCount());
   EXPECT_EQ("About Ombrel Importer", panels.requests().back().alert.windowTitle);
   EXPECT_EQ("Ombrel Importer", panels.requests().back().alert.messageText);
   ASSERT_TRUE(panels.answer(VMAlert_Default));
}

// Required space follows the data in the disks and is rounded up to whole megabytes: 97 KB reads
// as 1 MB and 4.1 MB as 5 MB. The disk row shows the much larger size of the disk itself, 19 MB or
// 32 MB.
TEST_F(Window, TheSampleMachinesShowWholeValuesAndTheSpaceTheyNeed)
{
   OMBREL_REQUIRE_QEMU();
   struct Case {
      const char *what;
      std::string source;
      std::string required;   /* the disks hold a little data each: 97 KB and 4.1 MB */
      std::string disk;
   } cases[] = {
      {"Parallels", MakeParallels(dir / "machines/Sample Linux", "40"), "1 MB",
       "sample-linux.hdd (19 MB)"},
      {"Virtual PC", MakeVirtualPC(dir / "machines"), "5 MB", "Sample Server Disk.vhdp (32 MB)"},
   };
   Start();
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_TRUE(Drop({c.source}));
      WaitForDetails();
      EXPECT_EQ(c.required, Row("Disk Space Required"));
      EXPECT_EQ(c.disk, Row("Hard Disk"));
      // The view's minimum width can change with the new values while its actual width follows
      // later through the event loop, so the geometry is measured after the two agree.
      ASSERT_TRUE(QTest::qWaitFor([&] {
         return window->vmInfoView()->width() >= window->vmInfoView()->minimumWidth();
      }, 2000));
      const VMDetailView *view = window->vmInfoView();
      // Fatal, because the loop below indexes the rectangles by row number.
      ASSERT_EQ(window->rowCount(), view->valueRects().size());
      for (int row = 0; row < window->rowCount(); row++) {
         SCOPED_TRACE(window->valueCellForRow(row).stringValue().toStdString());
         // Every value gets at least the width of the widest one, so none is cut short, and the
         // next check keeps each row within the view's height.
         EXPECT_GE(view->valueRects()[row].width(), view->maxValueWidth());
         EXPECT_LE(view->valueRects()[row].bottom(), view->height());
      }
   }
}

TEST_F(Window, TheAcknowledgementsPageFitsItsWindow)
{
   // The page has to be in place before the window is asked to show it. copy_file throws if the
   // built PDF is absent or the target already exists, which ends the test here.
   fs::copy_file(std::string(OMBREL_TEST_BUILD_DIR) + "/resources/Acknowledgments.pdf",
                 Own("Resources/Acknowledgments.pdf"));
   Start();
   window->showOpenSourceLicenses();
   ASSERT_NE(nullptr, window->oslWindow());
   ASSERT_TRUE(QTest::qWaitForWindowExposed(window->oslWindow()));
   auto *view = window->oslWindow()->findChild<QAbstractScrollArea *>("oslView");
   ASSERT_NE(nullptr, view);
   QTest::qWait(50);
   // A maximum of 0 leaves nothing to scroll sideways, so the page's width fits.
   EXPECT_EQ(0, view->horizontalScrollBar()->maximum());
   EXPECT_GT(view->verticalScrollBar()->maximum(), 0);   /* the pages go on downwards */
   /* The window is titled as the Help menu's item names it. */
   QString item;
   // Each entry of the menu bar must own a menu, since menu() is used unchecked. Without a match
   // item stays empty and the title comparison fails.
   for (QAction *menu : window->menuBar()->actions()) {
      for (QAction *action : menu->menu()->actions()) {
         item = action->text().startsWith("Open &Source") ? action->text() : item;
      }
   }
   // The item's text carries a mnemonic mark and a closing ellipsis (U+2026) that a title does
   // not, so both are removed before comparing.
   EXPECT_EQ(item.remove('&').remove(QChar(0x2026)), window->oslWindow()->windowTitle());
}

TEST_F(Window, ConvertsAParallelsMachineThroughTheOpenPanelAndTheSavePanel)
{
   std::string pvs = MakeParallels(dir / "machines/Sample Linux");
   MakeDirs(dir / "out");
   Start();
   // The answer is queued before the panel opens, so openDocument finds it waiting.
   panels.queueAnswer(VMPanel_OK, Q(pvs));
   window->openDocument();
   WaitForDetails();
   EXPECT_EQ(Q(pvs), window->sourceFilename());

   /* Disk Options: a single-file disk this time. */
   window->diskOptions();
   ASSERT_NE(nullptr, window->optionsSheet()->sheet());
   window->optionsSheet()->splitBox()->setChecked(false);
   window->optionsSheet()->endSheet(OCOptions::OKTag);
   WaitForDetails();

   std::string bundle = dir / "out/Sample Linux.torvanvm";
   panels.queueAnswer(VMPanel_OK, Q(bundle));
   QString diskSeen;
   // Connected before the conversion starts so that no change is missed. The name also changes to
   // empty when no disk is being converted, so the last non-empty one is kept.
   QObject::connect(window->progressSheet(), &OCProgressPanel::diskNameChanged, window.get(),
                    [&] {
                       if (!window->progressSheet()->diskName().isEmpty()) {
                          diskSeen = window->progressSheet()->diskName();
                       }
                    });
   window->startConversion();
   const auto *done = WaitForAlert("Conversion complete");
   ASSERT_NE(nullptr, done);
   EXPECT_EQ("sample-linux.hdd", diskSeen);
   EXPECT_TRUE(done->alert.informativeText.startsWith("Conversion was successful."));
   EXPECT_TRUE(window->createdBundlePath().isEmpty());
   EXPECT_TRUE(fs::exists(bundle + "/Sample Linux.tvx"));
   bool split = false;
   for (const auto &entry : fs::directory_iterator(bundle)) {
      // The extents of a split disk are numbered from -s001, so one such name would show that the
      // unchecked split option was ignored.
      split |= entry.path().filename().string().find("-s001.vmdk") != std::string::npos;
   }
   EXPECT_FALSE(split);
   for (const auto &entry : fs::directory_iterator(bundle)) {
      if (entry.path().extension() == ".vmdk") {
         enginetest::Outcome check =
            enginetest::Spawn({"qemu-img", "check", entry.path().string()}, {}, dir.Path());
         EXPECT_EQ(0, check.exitCode) << check.out << check.err;
      }
   }
   /* Convert Another clears the source and keeps the application. */
   ASSERT_TRUE(panels.answer(VMAlert_Other));
   EXPECT_TRUE(window->sourceFilename().isEmpty());
   EXPECT_EQ(0, window->convertPhase());
   EXPECT_EQ(0, terminations);
   EXPECT_TRUE(fs::exists(bundle + "/Sample Linux.tvx"));
}

TEST_F(Window, RefusedDestinationsShowTheirErrorAndTouchNothing)
{
   std::string pvs = MakeParallels(dir / "machines/Sample Linux");
   MakeDirs(dir / "out/Neighbour.torvanvm");
   WriteFile(dir / "out/Neighbour.torvanvm/Neighbour.tvx", "keep");
   WriteFile(dir / "out/Plain.torvanvm", "not a bundle");
   MakeDirs(dir / "elsewhere/Target.torvanvm");
   symlink((dir / "elsewhere/Target.torvanvm").c_str(), (dir / "out/Linked.torvanvm").c_str());
   Start();
   ASSERT_TRUE(Drop({pvs}));
   WaitForDetails();
   struct Case {
      const char *what;
      std::string destination;
      // This is -1 in all three cases, so that lack of space is not what refuses them; writable
      // and the kind of destination are what vary.
      qint64 freeBytes;
      bool writable;
      int code;
   } cases[] = {
      {"not writable", dir / "out/A.torvanvm", -1, false, 8},
      {"a plain file", dir / "out/Plain.torvanvm", -1, true, 2},
      {"a link to a bundle", dir / "out/Linked.torvanvm", -1, true, 2},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Replaced for each case before converting, so the free space and writability reported are
      // this case's own and not those of the real volume.
      window->setDestinationProbe({[&](const QString &) { return c.freeBytes; },
                                   [&](const QString &) { return c.writable; }});
      panels.queueAnswer(VMPanel_OK, Q(c.destination));
      window->startConversion();
      // The code picks the text by key: 8 looks up Error8 in the ConvertError table, and the alert
      // must show exactly that message.
      QString message = VMAppText_Localized(QString("Error%1").arg(c.code), "ConvertError");
      ASSERT_NE(nullptr, WaitForAlert(message));
      EXPECT_EQ(0, window->convertPhase());
      // The source survives a refusal, which is also why the next case can convert without another
      // drop.
      EXPECT_EQ(Q(pvs), window->sourceFilename());
      ASSERT_TRUE(panels.answer(VMAlert_FirstButton));
      EXPECT_FALSE(fs::exists(dir / "out/A.torvanvm"));
   }
   // Neighbour was never chosen and must remain. The plain file must still be a file, and the
   // folder behind the link must still exist although the link to it was chosen.
   EXPECT_TRUE(fs::exists(dir / "out/Neighbour.torvanvm/Neighbour.tvx"));
   EXPECT_TRUE(fs::is_regular_file(dir / "out/Plain.torvanvm"));
   EXPECT_TRUE(fs::is_directory(dir / "elsewhere/Target.torvanvm"));
   EXPECT_EQ(0, terminations);
}

}  // namespace
