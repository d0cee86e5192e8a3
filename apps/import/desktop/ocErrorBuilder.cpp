/*
 * The error builder.
 */
#include "appWidgets/vmAppText.h"
#include "foreignVmImport/foreignVmImport.h"
#include "ocErrorBuilder.h"

// Turns a domain and a number into an OCError whose texts come from the string table named after
// the domain. An error made by buildErrorWithDomain can then pass through namingDisk, which
// returns a new error with longer advice and keeps the domain, code, message and recovery options.
const char OCErrorDomain_Import[] = "ImportError";
const char OCErrorDomain_Convert[] = "ConvertError";


OCError
OCErrorBuilder::buildErrorWithDomain(const QString &domain, int code)
{
   QString message = VMAppText_Localized(QStringLiteral("Error%1").arg(code), domain);
   QString adviceKey = QStringLiteral("Suggestion%1").arg(code);
   QString advice = VMAppText_Localized(adviceKey, domain);
   // A lookup that comes back as its own key means the table has no such entry, for example
   // "Suggestion7" for code 7.
   if (advice == adviceKey) {
      advice = VMAppText_Localized(QStringLiteral("The virtual machine cannot be converted."));
   }
   OCError error = VMUtil_MakeError(message, advice, domain, code);
   if ((domain == OCErrorDomain_Import && code == IMPORT_STATUS_SOURCE_SUSPENDED) ||
       (domain == OCErrorDomain_Convert && code == OCConvertError_UndoDisks)) {
      // The order is fixed: Cancel has index 0 and Convert Anyway index 1.
      error.setLocalizedRecoveryOptions({VMAppText_Localized(QStringLiteral("Cancel")),
                                         VMAppText_Localized(QStringLiteral("Convert Anyway"))});
   }
   return error;
}


OCError
OCErrorBuilder::namingDisk(const OCError &error, const QString &diskFileName,
                           const QString &why)
{
   // A null error stays null, so "no error" never gains a text here.
   if (error.isNull() || diskFileName.isEmpty()) {
      return error;
   }
   /* One pass of arg() with every part, so that a '%' in a name or reason stays as it is. */
   QString advice =
      why.isEmpty()
         ? VMAppText_Localized(QStringLiteral("The disk is \"%1\". %2"))
              .arg(diskFileName, error.localizedRecoverySuggestion())
         : VMAppText_Localized(QStringLiteral("The disk is \"%1\": %2. %3"))
              .arg(diskFileName, why, error.localizedRecoverySuggestion());
   // When the error had no advice, the pattern ends in a space, which trimmed() removes.
   return OCError(error.domain(), error.code(), error.localizedDescription(), advice.trimmed(),
                  error.localizedRecoveryOptions());
}
