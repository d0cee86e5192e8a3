/*
 * Texts from the bundle and the application's end.
 */
#include "vmAppText.h"

#include <QCoreApplication>

#include "platform_bundle.h"

namespace {

std::function<void()> &
TerminateHook()
{
   static std::function<void()> hook;
   return hook;
}

bool terminating = false;

}  // namespace


QString
VMAppText_Localized(const QString &key, const QString &table)
{
   PlatformBundle *own = PlatformBundle_Main();
   if (own == nullptr) {
      return key;
   }
   QByteArray keyUtf8 = key.toUtf8();
   QByteArray tableUtf8 = table.toUtf8();
   return QString::fromUtf8(PlatformBundle_LocalizedString(
      own, keyUtf8.constData(), nullptr, table.isEmpty() ? nullptr : tableUtf8.constData()));
}


void
VMApplication_Terminate()
{
   terminating = true;
   if (TerminateHook()) {
      TerminateHook()();
      return;
   }
   /* The quit asks every window to close before it returns, and ends the event loop only
    * when all of them did. A window closed after it is closed by its user again, whether
    * the quit was refused (the application goes on) or not (no window is left to close). */
   QCoreApplication::quit();
   terminating = false;
}


bool
VMApplication_IsTerminating()
{
   return terminating;
}


void
VMApplication_SetTerminateHook(std::function<void()> hook)
{
   terminating = false;
   TerminateHook() = std::move(hook);
}
