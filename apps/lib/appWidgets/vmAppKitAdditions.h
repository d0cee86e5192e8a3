/*
 * Small additions to Qt's image, menu, action and window classes, and the login-session
 * test.
 */
#pragma once

#include <QImage>
#include <QList>
#include <QString>
#include <QVariant>

class QAction;
class QIcon;
class QKeySequence;
class QMenu;
class QObject;
class QWidget;

/*
 * A new image of size with the whole source drawn into it (copied, not blended), smoothly
 * or not as mode says. An empty size answers a copy of the source; a null source answers a
 * null image.
 */
QImage VMImage_WithImage(const QImage &source, const QSize &size, Qt::TransformationMode mode);

/* Moves every action of from to the end of menu, in order; from ends empty. */
void VMMenu_AddItemsFromMenu(QMenu *menu, QMenu *from);
bool VMMenu_Empty(const QMenu *menu);
/* Removes and answers the first action (the caller owns it); an empty menu is fatal. */
QAction *VMMenu_Pop(QMenu *menu);
/* Removes every action, deleting those the menu owns. */
void VMMenu_RemoveAllItems(QMenu *menu);

/* Compares the titles ignoring case: negative, 0 or positive. */
int VMMenuItem_CaseInsensitiveTitleCompare(const QAction *item, const QAction *other);
/*
 * An action without shortcut that calls slot of target (both may be null), with the icon
 * resized to 16 x 16 and representedObject as its data. Owned by parent.
 */
QAction *VMMenuItem_New(const QString &title, QObject *target, const char *slot,
                        const QIcon &icon, const QVariant &representedObject, QObject *parent);

/*
 * Lets other programs of the display read the window. Any client of an X11 display may read
 * every window already, so there is nothing to change and this succeeds.
 */
bool VMWindow_MakePublic(QWidget *window);
/*
 * The native ids of the window's native sub-windows, in the order of the widget tree; empty
 * when it has none. The window must have a native window of its own (fatal).
 */
QList<quintptr> VMWindow_SurfaceArray(QWidget *window);

/*
 * The width a title bar needs to show the window's title whole as the platform words it
 * (the application's display name after it), with room for its buttons.
 */
int VMWindow_TitleBarWidth(const QWidget *window);

/* A key that closes the window as its close button does, wherever the focus is in it. */
void VMWindow_AddCloseKey(QWidget *window, const QKeySequence &key);

/*
 * Whether the login session of this process is the active one on its seat: the session
 * named by XDG_SESSION_ID, whose state file "<root>/<id>" says "ACTIVE=1". False without a
 * session, a readable state file or that line.
 */
bool VMWorkspace_CurrentUserSessionIsActive();
/* Where the session state files lie; "/run/systemd/sessions" unless a test moved it. */
void VMWorkspace_SetSessionRoot(const QString &root);
