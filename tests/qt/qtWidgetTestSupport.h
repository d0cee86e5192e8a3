/*
 * Helpers of the widget tests. A test that includes this header is built as a widget test
 * (a QApplication runs it; see tests/CMakeLists.txt).
 */
#pragma once

#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <cstdlib>

#include "qtTestSupport.h"

namespace qttest {

/* <build>/screenshots/<name>.png, its folder made. */
inline QString
ScreenshotPath(const QString &name)
{
   const char *build = getenv("OMBREL_BUILD_DIR");
   QString folder = QString::fromUtf8(build != nullptr ? build : ".") + "/screenshots";
   QDir().mkpath(folder);
   return folder + "/" + name + ".png";
}

/* Saves a picture of widget as <build>/screenshots/<name>.png; false when it cannot. */
inline bool
SaveScreenshot(QWidget *widget, const QString &name)
{
   return widget->grab().save(ScreenshotPath(name));
}

/*
 * The whole screen as a real display shows it, every window and dialog included (the
 * offscreen platform has none); null when there is no screen.
 */
inline QPixmap
GrabScreen()
{
   QScreen *screen = QGuiApplication::primaryScreen();
   return screen != nullptr ? screen->grabWindow(0) : QPixmap();
}

}  // namespace qttest
