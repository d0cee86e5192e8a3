/*
 * The application's errors, built from the string tables of its bundle.
 *
 * Domains double as table names: "ImportError" carries the engine's ImportStatus as its
 * code, "ConvertError" the application's own checks (OCConvertError). Each table holds
 * "Error<code>" (the message) and "Suggestion<code>" (the advice).
 */
#pragma once

#include <QString>

#include "appCore/vmUtil.h"

extern const char OCErrorDomain_Import[];    /* "ImportError" */
extern const char OCErrorDomain_Convert[];   /* "ConvertError" */

/* The codes of "ConvertError". */
enum OCConvertError {
   OCConvertError_HostNotFound = 1,      /* host product or a piece of it missing */
   OCConvertError_BundleNotRemoved = 2,  /* an existing bundle could not be removed */
   OCConvertError_NotStarted = 3,        /* the converter could not start */
   OCConvertError_DirectImport = 4,      /* the host product imports machines itself */
   OCConvertError_VersionTooOld = 5,     /* the host product needs a newer importer */
   OCConvertError_NoSpace = 6,           /* not enough free space at the destination */
   OCConvertError_BundleInUse = 7,       /* the existing bundle's configuration is locked */
   OCConvertError_NotWritable = 8,       /* the destination folder is not writable */
   OCConvertError_UndoDisks = 9,         /* the source has undo disks (step 10) */
};

class OCErrorBuilder {
public:
   /*
    * The error of domain and code: message and advice from the domain's table (a missing
    * message shows its key, a missing advice "The virtual machine cannot be converted."
    * from the main table), and for ("ImportError", 15) and ("ConvertError", 9) the recovery
    * options "Cancel" and "Convert Anyway". Safe on any thread.
    */
   static OCError buildErrorWithDomain(const QString &domain, int code);
   /*
    * error with its advice led by the file name of the source disk that ended the run and,
    * where the engine recorded one, why that disk could not be used (its words, as the
    * console importer prints them: an encrypted disk, a disk too small to convert).
    */
   static OCError namingDisk(const OCError &error, const QString &diskFileName,
                             const QString &why = QString());
};
