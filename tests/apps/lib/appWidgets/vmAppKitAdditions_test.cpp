/*
 * Additions to images, menus, actions and windows, and the login-session test.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QSignalSpy>

#include <sys/stat.h>

#include <cstdlib>

#include "apps/lib/appWidgets/vmAppKitAdditions.h"
#include "apps/lib/foreignVmImport/engineTestSupport.h"
#include "qt/qtWidgetTestSupport.h"

namespace {

using enginetest::TempDir;
using enginetest::WriteFile;

// The premultiplied format keeps the alpha of the fill colour, which the half-transparent case
// below depends on.
QImage
Solid(QSize size, QColor color)
{
   QImage image(size, QImage::Format_ARGB32_Premultiplied);
   image.fill(color);
   return image;
}

TEST(ImageWithImage, DrawsTheSourceIntoTheNewSize)
{
   QImage source = Solid(QSize(40, 20), QColor(255, 0, 0, 128));
   // The mode changes only how pixels are sampled. In a single-colour source both modes must give
   // the same pixels, up to the last one at (9, 9).
   for (Qt::TransformationMode mode : {Qt::FastTransformation, Qt::SmoothTransformation}) {
      QImage made = VMImage_WithImage(source, QSize(10, 10), mode);
      ASSERT_EQ(QSize(10, 10), made.size());
      /* Copied, not blended over the empty image: the half alpha stays. */
      EXPECT_EQ(source.pixelColor(0, 0), made.pixelColor(5, 5));
      EXPECT_EQ(source.pixelColor(0, 0), made.pixelColor(9, 9));
   }
   EXPECT_EQ(QSize(40, 20), source.size());
}

TEST(ImageWithImage, AnEmptySizeCopiesAndANullSourceGivesNothing)
{
   QImage source = Solid(QSize(8, 8), Qt::blue);
   // An empty size stands for the source's own size. Filling the copy afterwards shows that
   // writing to it leaves the source's pixels alone.
   QImage copy = VMImage_WithImage(source, QSize(0, 0), Qt::SmoothTransformation);
   EXPECT_EQ(source, copy);
   copy.fill(Qt::green);
   EXPECT_EQ(QColor(Qt::blue), source.pixelColor(0, 0));

   EXPECT_TRUE(VMImage_WithImage(QImage(), QSize(4, 4), Qt::FastTransformation).isNull());
   /* Drawing goes on as before. */
   EXPECT_EQ(QSize(4, 4), VMImage_WithImage(source, QSize(4, 4), Qt::FastTransformation).size());
}

TEST(Menus, PopAndMove)
{
   QMenu menu;
   QMenu other;
   QAction *first = menu.addAction("First");
   menu.addAction("Second");
   other.addAction("Third");
   other.addAction("Fourth");

   // Popping takes the first item and clears its parent, so the menu no longer deletes it and the
   // test has to.
   QAction *popped = VMMenu_Pop(&menu);
   EXPECT_EQ(first, popped);
   EXPECT_EQ(1, menu.actions().size());
   EXPECT_EQ(nullptr, popped->parent()) << "the caller owns it";
   delete popped;

   // The items move, they are not copied: "Third" and "Fourth" land behind the remaining "Second"
   // at indexes 1 and 2, and the new menu becomes their parent, so they outlive the menu they came
   // from.
   VMMenu_AddItemsFromMenu(&menu, &other);
   EXPECT_TRUE(VMMenu_Empty(&other));
   ASSERT_EQ(3, menu.actions().size());
   EXPECT_EQ("Third", menu.actions()[1]->text());
   EXPECT_EQ("Fourth", menu.actions()[2]->text());
   EXPECT_EQ(&menu, menu.actions()[2]->parent());

   VMMenu_RemoveAllItems(&menu);
   EXPECT_TRUE(VMMenu_Empty(&menu));
   // Popping needs at least one item; an empty menu is a fatal check, not a null result.
   EXPECT_DEATH(VMMenu_Pop(&menu), "ASSERT apps/lib/appWidgets/vmAppKitAdditions:");
}

// SLOT() finds its method by name in the meta-object, so the receiver has to be a Q_OBJECT class
// with a declared slot.
class Target : public QObject {
   Q_OBJECT
public slots:
   void chosen() { calls++; }

public:
   int calls = 0;
};

TEST(MenuItems, ANewItemWithASmallIconCallsItsTarget)
{
   Target target;
   QObject owner;
   QIcon big(QPixmap::fromImage(Solid(QSize(64, 64), Qt::red)));
   // The 64 by 64 icon is reduced to 16 by 16 for the menu, the value 42 travels as the action's
   // data, and the owner deletes the item.
   QAction *item = VMMenuItem_New("Open", &target, SLOT(chosen()), big, 42, &owner);
   EXPECT_EQ(&owner, item->parent());
   EXPECT_TRUE(item->shortcut().isEmpty());
   EXPECT_EQ(42, item->data().toInt());
   ASSERT_FALSE(item->icon().availableSizes().isEmpty());
   EXPECT_EQ(QSize(16, 16), item->icon().availableSizes().first());
   item->trigger();
   EXPECT_EQ(1, target.calls);

   // Without a target, a slot or an icon the item is still made; its icon stays null.
   QAction *plain = VMMenuItem_New("Plain", nullptr, nullptr, QIcon(), {}, &owner);
   EXPECT_TRUE(plain->icon().isNull());

   QAction upper("OPEN");
   QAction lower("open");
   QAction later("Quit");
   EXPECT_EQ(0, VMMenuItem_CaseInsensitiveTitleCompare(&upper, &lower));
   // A case-sensitive order would put "Quit" before "open", since capitals have the lower codes.
   // The expected sign holds only when case is ignored.
   EXPECT_LT(VMMenuItem_CaseInsensitiveTitleCompare(&lower, &later), 0);
   EXPECT_GT(VMMenuItem_CaseInsensitiveTitleCompare(&later, &upper), 0);
}

TEST(Windows, ATitleBarHasRoomForTheTitleAsThePlatformWordsIt)
{
   // The display name belongs to the whole process, so it is kept here and put back at the end for
   // the tests that follow.
   QString before = QGuiApplication::applicationDisplayName();
   QGuiApplication::setApplicationDisplayName("Ombrel Importer");
   QWidget window;
   QFont bold = window.font();
   bold.setBold(true);
   const QFontMetrics metrics(bold);
   // The application's name is appended to a title, except where the title already ends with it,
   // and it stands alone when the title is empty.
   struct Case {
      const char *title;
      QString shown;   /* what the title bar says */
   } cases[] = {
      {"Disk Options", QString::fromUtf8("Disk Options — Ombrel Importer")},
      {"About Ombrel Importer", "About Ombrel Importer"},
      {"", "Ombrel Importer"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.title);
      window.setWindowTitle(c.title);
      int width = VMWindow_TitleBarWidth(&window);
      // The width must exceed the bold text's own, which leaves room for the buttons; the 400
      // keeps that extra room within reason without fixing it to one window style.
      EXPECT_GT(width, metrics.horizontalAdvance(c.shown));
      EXPECT_LT(width, metrics.horizontalAdvance(c.shown) + 400);
   }
   QGuiApplication::setApplicationDisplayName(before);
}

TEST(Windows, SurfacesAreTheNativeSubWindows)
{
   QWidget window;
   window.resize(100, 100);
   window.show();
   EXPECT_TRUE(VMWindow_MakePublic(&window));
   /* A window of plain widgets has no surfaces of its own: an empty list, not a stop. */
   EXPECT_TRUE(VMWindow_SurfaceArray(&window).isEmpty());

   // The attribute and the call to winId give this child a native window of its own. The plain
   // child gets none, so one surface is expected, and the top-level window does not count as its
   // own surface.
   auto *surface = new QWidget(&window);
   surface->setAttribute(Qt::WA_NativeWindow);
   surface->winId();
   auto *plain = new QWidget(&window);
   (void)plain;
   QList<quintptr> surfaces = VMWindow_SurfaceArray(&window);
   ASSERT_EQ(1, surfaces.size());
   EXPECT_EQ(quintptr(surface->winId()), surfaces[0]);

   // The list needs a window that has been shown; one that has not is a fatal check, unlike the
   // empty list above.
   QWidget notShown;
   EXPECT_DEATH(VMWindow_SurfaceArray(&notShown), "ASSERT apps/lib/appWidgets/vmAppKitAdditions:");
}

// Points the session lookup at a temporary folder, and afterwards restores the systemd folder and
// clears the variable, because both are state of the whole process.
class Session : public ::testing::Test {
protected:
   void SetUp() override
   {
      mkdir((dir / "sessions").c_str(), 0755);
      VMWorkspace_SetSessionRoot(qttest::Q(dir / "sessions"));
   }
   void TearDown() override
   {
      VMWorkspace_SetSessionRoot("/run/systemd/sessions");
      unsetenv("XDG_SESSION_ID");
   }
   TempDir dir;
};

TEST_F(Session, TheStateFileOfTheSessionSaysWhetherItIsActive)
{
   // Session 5 holds INACTIVE=1, which a plain search for "ACTIVE=1" would wrongly accept. The
   // file 7 lies outside the root and says active, so "../7" would give true if the id were
   // followed as a path. Session 6 has no file at all.
   WriteFile(dir / "sessions/3", "# This is private data.\nUID=1000\nACTIVE=1\nSTATE=active\n");
   WriteFile(dir / "sessions/4", "UID=1000\nACTIVE=0\nSTATE=online\n");
   WriteFile(dir / "sessions/5", "UID=1000\nINACTIVE=1\n");
   WriteFile(dir / "7", "ACTIVE=1\n");
   struct Case {
      const char *id;
      bool active;
   } cases[] = {
      {"3", true}, {"4", false}, {"5", false}, {"6", false}, {"", false},
      /* An id names a file of the root and nothing else. */
      {"../7", false}, {"..", false},
   };
   for (const Case &c : cases) {
      setenv("XDG_SESSION_ID", c.id, 1);
      EXPECT_EQ(c.active, VMWorkspace_CurrentUserSessionIsActive()) << c.id;
   }
   // A variable that is not set is a different case from the empty id in the table, and it too
   // means not active.
   unsetenv("XDG_SESSION_ID");
   EXPECT_FALSE(VMWorkspace_CurrentUserSessionIsActive());
}

}  // namespace

#include "vmAppKitAdditions_test.moc"
