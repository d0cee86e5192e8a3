/*
 * Additions to Qt's interface classes.
 */
#include "vmAppKitAdditions.h"

#include <QAction>
#include <QFile>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QShortcut>
#include <QWidget>
#include <QWindow>

#include <cstdlib>

#include "checks.h"

namespace {

// Side of the square icon VMMenuItem_New gives an action, used both to ask for the pixmap and to
// scale it.
constexpr int MenuIconSize = 16;
/* Room a title bar gives its buttons and margins besides the title. */
constexpr int TitleBarButtonsWidth = 160;
/* A session state file is a few lines; more is not one. */
constexpr qint64 MaxStateLength = 64 * 1024;

// Answers a reference to a static made on first use, so the setter can assign through it and later
// session checks read the new root.
QString &
SessionRoot()
{
   static QString root = QStringLiteral("/run/systemd/sessions");
   return root;
}

/* A session id names one file of the root, never a path elsewhere. */
bool
IsSessionId(const QString &id)
{
   // Lengths 1 to 64 pass. The loop below lets no slash through, so the id cannot add a directory
   // level to the path.
   if (id.isEmpty() || id.size() > 64) {
      return false;
   }
   for (QChar c : id) {
      if (!(c.isLetterOrNumber() || c == '_' || c == '-' || c == '.')) {
         return false;
      }
   }
   // Dots are allowed above, so these two names get this far, yet they mean the root itself and
   // its parent.
   return id != "." && id != "..";
}

}  // namespace


QImage
VMImage_WithImage(const QImage &source, const QSize &size, Qt::TransformationMode mode)
{
   // QSize counts as empty when either side is zero or less, so 0 x 20 also answers a copy.
   if (size.isEmpty()) {
      return source.copy();
   }
   if (source.isNull()) {
      return QImage();
   }
   // The format has an alpha channel whatever the source has, and a new QImage holds undefined
   // pixels until it is filled.
   QImage image(size, QImage::Format_ARGB32_Premultiplied);
   image.fill(Qt::transparent);
   QPainter painter(&image);
   painter.setCompositionMode(QPainter::CompositionMode_Source);
   painter.setRenderHint(QPainter::SmoothPixmapTransform, mode == Qt::SmoothTransformation);
   // The source is stretched to the whole rectangle without keeping its proportions: 100 x 50
   // drawn into 32 x 32 shrinks more across than down.
   painter.drawImage(QRect(QPoint(0, 0), size), source);
   return image;
}


void
VMMenu_AddItemsFromMenu(QMenu *menu, QMenu *from)
{
   // actions() answers a list by value, so removing actions from the menu does not disturb the
   // loop.
   for (QAction *action : from->actions()) {
      from->removeAction(action);
      // An action owned by the old menu would be deleted with it, so ownership moves along. One
      // with another parent keeps that parent.
      if (action->parent() == from) {
         action->setParent(menu);
      }
      menu->addAction(action);
   }
}


bool
VMMenu_Empty(const QMenu *menu)
{
   return menu->actions().isEmpty();
}


QAction *
VMMenu_Pop(QMenu *menu)
{
   ASSERT(!VMMenu_Empty(menu));
   QAction *first = menu->actions().first();
   menu->removeAction(first);
   // Without this the menu would still delete the action when it is destroyed.
   if (first->parent() == menu) {
      first->setParent(nullptr);
   }
   return first;
}


void
VMMenu_RemoveAllItems(QMenu *menu)
{
   menu->clear();
}


int
VMMenuItem_CaseInsensitiveTitleCompare(const QAction *item, const QAction *other)
{
   // The comparison goes by character codes, not by the locale's sorting, so "ä" comes after "z".
   return item->text().compare(other->text(), Qt::CaseInsensitive);
}


QAction *
VMMenuItem_New(const QString &title, QObject *target, const char *slot, const QIcon &icon,
               const QVariant &representedObject, QObject *parent)
{
   auto *action = new QAction(title, parent);
   if (!icon.isNull()) {
      // pixmap() may answer less than the size asked for. The scaling then fills the square, so a
      // 16 x 8 picture is stretched to 16 x 16.
      action->setIcon(QIcon(icon.pixmap(MenuIconSize, MenuIconSize)
                               .scaled(MenuIconSize, MenuIconSize, Qt::IgnoreAspectRatio,
                                       Qt::SmoothTransformation)));
   }
   action->setData(representedObject);
   if (target != nullptr && slot != nullptr) {
      // The slot is a string as SLOT() makes it, matched by name at run time. triggered() is
      // connected without its checked argument, so the slot cannot take one.
      QObject::connect(action, SIGNAL(triggered()), target, slot);
   }
   return action;
}


bool
VMWindow_MakePublic(QWidget *)
{
   return true;
}


QList<quintptr>
VMWindow_SurfaceArray(QWidget *window)
{
   // internalWinId() only reads the id, where winId() would create a native window as a side
   // effect.
   ASSERT(window != nullptr && window->isWindow() && window->internalWinId() != 0);
   QList<quintptr> surfaces;
   for (QWidget *child : window->findChildren<QWidget *>()) {
      // The search goes through all descendants, and a dialog parented to this window is among
      // them. Its window() is itself, so it and its contents are left out.
      if (child->window() == window && child->internalWinId() != 0) {
         surfaces.append(quintptr(child->internalWinId()));
      }
   }
   return surfaces;
}


void
VMWorkspace_SetSessionRoot(const QString &root)
{
   SessionRoot() = root;
}


bool
VMWorkspace_CurrentUserSessionIsActive()
{
   // An unset variable gives a null string, which IsSessionId refuses as empty.
   QString id = QString::fromUtf8(getenv("XDG_SESSION_ID"));
   if (!IsSessionId(id)) {
      return false;
   }
   QFile state(SessionRoot() + "/" + id);
   if (!state.open(QIODevice::ReadOnly)) {
      return false;
   }
   for (const QByteArray &line : state.read(MaxStateLength).split('\n')) {
      // The whole line must match apart from white space around it, so "ACTIVE=10" does not count.
      if (line.trimmed() == "ACTIVE=1") {
         return true;
      }
   }
   return false;
}


int
VMWindow_TitleBarWidth(const QWidget *window)
{
   QString title = window->windowTitle();
   const QString app = QGuiApplication::applicationDisplayName();
   // With the application "Editor", "Notes" becomes "Notes — Editor", an empty title becomes
   // "Editor", and a title already ending in "Editor" stays as it is.
   if (!app.isEmpty() && !title.endsWith(app)) {
      title = title.isEmpty() ? app : title + QStringLiteral(" \u2014 ") + app;
   }
   QFont bold = window->font();
   bold.setBold(true);
   return QFontMetrics(bold).horizontalAdvance(title) + TitleBarButtonsWidth;
}


void
VMWindow_AddCloseKey(QWidget *window, const QKeySequence &key)
{
   // The window is the shortcut's parent and deletes it.
   auto *shortcut = new QShortcut(key, window);
   shortcut->setContext(Qt::WindowShortcut);
   // close() sends a close event, so the window can still refuse to close.
   QObject::connect(shortcut, &QShortcut::activated, window, &QWidget::close);
}
