/*
 * The end of a test that drove the main window: its runs finished and cleaned up, the
 * shared services and defaults it used handed back.
 */
#pragma once

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

#include "appWidgets/vmAppText.h"
#include "appWidgets/vmPanelServices.h"
#include "apps/import/desktop/ocEULAWindow.h"
#include "apps/import/desktop/ocWindowController.h"

namespace desktoptest {

inline void
EndWindow(std::unique_ptr<OCWindowController> &window, PlatformUserDefaults *defaults)
{
   if (window != nullptr && window->converter() != nullptr) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return !window->converter()->isRunning(); }, 10000));
      window->converter()->cleanup();
   }
   window.reset();
   QCoreApplication::processEvents();
   VMPanelServices_SetShared(nullptr);
   VMApplication_SetTerminateHook({});
   OCEULAWindow::sharedEULAWindowController()->setUserDefaults(nullptr);
   PlatformUserDefaults_Close(defaults);
}

}  // namespace desktoptest
