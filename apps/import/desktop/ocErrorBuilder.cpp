/*
 * The error builder.
 */
#include "foreignVmImport/foreignVmImport.h"
#include "ocErrorBuilder.h"
#include "platform_bundle.h"

const char OCErrorDomain_Import[] = "ImportError";
const char OCErrorDomain_Convert[] = "ConvertError";

namespace {

/* key in table of the application's bundle; the key itself without a bundle or an entry. */
QString
Localized(const QString &key, const QString &table)
{
   PlatformBundle *own = PlatformBundle_Main();
   QByteArray keyUtf8 = key.toUtf8();
   if (own == nullptr) {
      return key;
   }
   QByteArray tableUtf8 = table.toUtf8();
   return QString::fromUtf8(PlatformBundle_LocalizedString(
      own, keyUtf8.constData(), nullptr, table.isEmpty() ? nullptr : tableUtf8.constData()));
}

}  // namespace


OCError
OCErrorBuilder::buildErrorWithDomain(const QString &domain, int code)
{
   QString message = Localized(QStringLiteral("Error%1").arg(code), domain);
   QString adviceKey = QStringLiteral("Suggestion%1").arg(code);
   QString advice = Localized(adviceKey, domain);
   if (advice == adviceKey) {
      advice = Localized(QStringLiteral("The virtual machine cannot be converted."), QString());
   }
   OCError error = VMUtil_MakeError(message, advice, domain, code);
   if ((domain == OCErrorDomain_Import && code == IMPORT_STATUS_SOURCE_SUSPENDED) ||
       (domain == OCErrorDomain_Convert && code == OCConvertError_UndoDisks)) {
      error.setLocalizedRecoveryOptions({Localized(QStringLiteral("Cancel"), QString()),
                                         Localized(QStringLiteral("Convert Anyway"),
                                                   QString())});
   }
   return error;
}
