/*
 * The helper machine's seam. Only the guest test is real so far; preparing and running the
 * helper are not built yet, so a run goes on as if the helper had nothing to say: no
 * statement is written, no process is started, and the verdict is success with the source's
 * guest code kept. Each step logs that it was skipped.
 */
#include "reconfig.h"

#include "log.h"
#include "vm_assert.h"

Bool
Reconfig_IsGuestSupported(const ForeignConfigFile &reader)
{
   int32 code = reader.GetGuestOS();
   return code == 0 || (code >= 133 && code <= 138);
}

void
Reconfig_SetupHelper(const ImportSupportInfo &support, const std::string &destVmDir,
                     const ForeignConfigFile &reader)
{
   (void)reader;
   Log("Reconfig_SetupHelper: helper machine not available, not preparing %s for %s\n",
       support.pathHelperVm != NULL ? support.pathHelperVm : "(none)", destVmDir.c_str());
}

void
ReconfigMergeFolder(const std::string &sourceDir, const std::string &helperDir)
{
   Log("ReconfigMergeFolder: helper machine not available, not merging %s into %s\n",
       sourceDir.c_str(), helperDir.c_str());
}

void
Reconfig_RunHelper(const char *pathTorvanTvx, const char *pathHelperVm,
                   ImportCallback callback, void *cbData)
{
   (void)callback;
   (void)cbData;
   Log("Reconfig_RunHelper: helper machine not available, not running %s on %s\n",
       pathTorvanTvx != NULL ? pathTorvanTvx : "(none)",
       pathHelperVm != NULL ? pathHelperVm : "(none)");
}

ImportStatus
Reconfig_ReadHelperLog(const char *pathHelperVm, int32 *guestOS)
{
   ASSERT(guestOS != NULL);
   Log("Reconfig_ReadHelperLog: helper machine not available, no verdict read from %s\n",
       pathHelperVm != NULL ? pathHelperVm : "(none)");
   return IMPORT_STATUS_SUCCESS;
}
