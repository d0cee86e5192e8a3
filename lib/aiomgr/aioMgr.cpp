/*
 * The I/O manager's front end: the registry of back ends and the checked dispatch of
 * every call to the handle's operations table.
 */

#include "aioMgr.h"
#include "aioMgrPosix.h"
#include "aioMgrFile.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "cryptoError.h"
#include "file.h"
#include "log.h"
#include "util_alloc.h"
#include "checks.h"

namespace {

/* Newest first; built by AIOMgr_Init before any open and torn down by AIOMgr_Exit. */
AIOMgrManager *gManagers = NULL;

// Eight characters open each tagged message, followed by an identifier and a closing parenthesis.
// AIOMgr_ErrorEnglish compares the first seven of them and looks for the parenthesis after the
// eighth.
const char *const kMsgPrefix = "@&!*@*@(";

// A handle gets its table in AIOMgr_Open and keeps it until AIOMgr_Close, so dispatch never goes
// back to the registry.
const AIOMgrOps *
HandleOps(AIOMgrHandle *handle)
{
   ASSERT(handle != NULL);
   ASSERT(handle->ops != NULL);
   return handle->ops;
}

}  // namespace

// The registry must be empty, so a second call needs an AIOMgr_Exit in between. Registration
// pushes at the head, which leaves "Unbuf" ahead of "Simple" in the list.
Bool
AIOMgr_Init(void)
{
   ASSERT(gManagers == NULL);
   Bool ok = AIOMgr_Register(&AIOMgrSimpleOps);
   ASSERT(ok);
   ok = AIOMgr_Register(&AIOMgrUnbufOps);
   ASSERT(ok);
   return TRUE;
}

// The manager and its back end's private state share one zeroed block. The table is kept by
// pointer, not copied, so it must outlive the registration. Duplicate names are not refused; the
// newest enabled one wins in AIOMgr_Open.
Bool
AIOMgr_Register(const AIOMgrOps *ops)
{
   // These entries are required of every back end. The ones that may be NULL, such as setSize,
   // ioctl, sync, isAsync and hint, are checked by their dispatchers, and pollAll is skipped when
   // absent.
   ASSERT(ops != NULL);
   ASSERT(ops->name != NULL);
   ASSERT(ops->getSizes != NULL);
   ASSERT(ops->init != NULL);
   ASSERT(ops->exit != NULL);
   ASSERT(ops->open != NULL);
   ASSERT(ops->close != NULL);
   ASSERT(ops->queue != NULL);
   ASSERT(ops->poll != NULL);
   ASSERT(ops->getSize != NULL);
   ASSERT(ops->supportsFileSize != NULL);

   size_t mgrStateSize = 0;
   size_t handleStateSize = 0;
   ops->getSizes(&mgrStateSize, &handleStateSize);

   size_t size = sizeof(AIOMgrManager) + mgrStateSize;
   AIOMgrManager *mgr = static_cast<AIOMgrManager *>(Util_SafeCalloc(1, size));
   mgr->size = size;
   mgr->kind = 0;
   mgr->ops = ops;
   // The state starts right behind the manager structure, so freeing the manager frees it too.
   mgr->state = mgrStateSize != 0 ? static_cast<void *>(mgr + 1) : NULL;
   mgr->handleStateSize = handleStateSize;
   mgr->enabled = TRUE;

   // The back end is initialised before it is linked in, so a failed init leaves the registry as
   // it was and no open can find the manager.
   if (!ops->init(mgr)) {
      free(mgr);
      return FALSE;
   }
   mgr->next = gManagers;
   gManagers = mgr;
   return TRUE;
}

// Handles of the built-in back ends count their transfers in manager state, so none may be used
// for I/O after this frees it.
void
AIOMgr_Exit(void)
{
   while (gManagers != NULL) {
      AIOMgrManager *mgr = gManagers;
      // The exit hook still needs the manager's state, for example to log its counters, so it runs
      // before the block is unlinked and freed.
      mgr->ops->exit(mgr);
      gManagers = mgr->next;
      free(mgr);
   }
}

// Matches by the table's address, not by name, and returns NULL if that table was never
// registered. Only later opens are affected: handles already open dispatch through their own
// table.
AIOMgrManager *
AIOMgr_SetBackendEnabled(Bool enabled, const AIOMgrOps *ops)
{
   for (AIOMgrManager *mgr = gManagers; mgr != NULL; mgr = mgr->next) {
      if (mgr->ops == ops) {
         mgr->enabled = enabled;
         return mgr;
      }
   }
   return NULL;
}

void
AIOMgr_PollAll(void)
{
   for (AIOMgrManager *mgr = gManagers; mgr != NULL; mgr = mgr->next) {
      if (mgr->ops->pollAll != NULL) {
         mgr->ops->pollAll(mgr);
      }
   }
}

// Finds an enabled back end by name, builds a zeroed handle for it and lets it open the path.
// *handle is written only on success.
AIOMgrError
AIOMgr_Open(AIOMgrHandle **handle, const char *path, FileIOAccess access,
            FileIOOpenAction action, const char *backEndName)
{
   ASSERT(handle != NULL);
   ASSERT_BUG(34742, path != NULL);

   const char *name = backEndName != NULL ? backEndName : "Simple";
   AIOMgrManager *mgr = gManagers;
   // Names match without regard to case, so "unbuf" finds "Unbuf". A disabled manager is passed
   // over, and the search goes on to older ones.
   while (mgr != NULL && !(mgr->enabled && strcasecmp(mgr->ops->name, name) == 0)) {
      mgr = mgr->next;
   }
   if (mgr == NULL) {
      Log("AIOMGR: Failed to open \"%s\": aiomgr \"%s\" not found.\n", path, name);
      return AIOMGR_ERROR_INVALID_TYPE;
   }

   size_t size = sizeof(AIOMgrHandle) + mgr->handleStateSize;
   AIOMgrHandle *h = static_cast<AIOMgrHandle *>(Util_SafeCalloc(1, size));
   h->size = size;
   h->kind = 1;
   h->ops = mgr->ops;
   // The table and state pointer must be set before the back end's open runs, because that open
   // reaches its own data through h->state.
   h->state = mgr->handleStateSize != 0 ? static_cast<void *>(h + 1) : NULL;

   AIOMgrError err = mgr->ops->open(mgr, h, path, access, action);
   if (!AIOMGR_ERROR_IS_SUCCESS(err)) {
      // The back end's close is not called for a failed open, so its open must release whatever it
      // took before it returns an error.
      free(h);
      return err;
   }
   *handle = h;
   return err;
}

// The back end's close result is dropped, so a caller that must know its data reached the file has
// to call AIOMgr_Sync first.
void
AIOMgr_Close(AIOMgrHandle *handle)
{
   const AIOMgrOps *ops = HandleOps(handle);
   // The back end must answer FALSE to this poll; the built-in ones always do, since their
   // requests finish before the queue call returns.
   ASSERT(!ops->poll(handle, 0, 0));
   (void)ops->close(handle);
   free(handle);
}

// With a callback, the built-in back ends run it before this returns and then answer
// AIOMGR_ERROR_ASYNC. Without one, the return value is the outcome itself.
AIOMgrError
AIOMgr_Queue(AIOMgrHandle *handle, const struct iovec *entries, uint32 count, int isWrite,
             uint64 offset, uint64 length, void *tag, AIOMgrCallback callback, void *data)
{
   const AIOMgrOps *ops = HandleOps(handle);
   ASSERT(entries != NULL);
   ASSERT(count != 0);
   uint64 sum = 0;
   for (uint32 i = 0; i < count; i++) {
      sum += entries[i].iov_len;
   }
   // The length must be the exact sum of the entries: two of 512 and 1536 bytes need a length of
   // 2048.
   ASSERT(sum == length);
   return ops->queue(handle, entries, count, isWrite, offset, length, tag, callback, data);
}

AIOMgrError
AIOMgr_IoctlAsync(AIOMgrHandle *handle, unsigned long request, void *argument, void *tag,
                  AIOMgrCallback callback, void *data)
{
   const AIOMgrOps *ops = HandleOps(handle);
   ASSERT(ops->ioctl != NULL);
   return ops->ioctl(handle, request, argument, tag, callback, data);
}

// Passing no callback makes the built-in back ends return the ioctl's own result instead of
// AIOMGR_ERROR_ASYNC.
AIOMgrError
AIOMgr_Ioctl(AIOMgrHandle *handle, unsigned long request, void *argument)
{
   return AIOMgr_IoctlAsync(handle, request, argument, NULL, NULL, NULL);
}

Bool
AIOMgr_Poll(AIOMgrHandle *handle, int a, int b)
{
   return HandleOps(handle)->poll(handle, a, b);
}

AIOMgrError
AIOMgr_GetSize(AIOMgrHandle *handle, uint64 *size)
{
   const AIOMgrOps *ops = HandleOps(handle);
   ASSERT(size != NULL);
   return ops->getSize(handle, size);
}

AIOMgrError
AIOMgr_SetSize(AIOMgrHandle *handle, uint64 size)
{
   const AIOMgrOps *ops = HandleOps(handle);
   ASSERT(ops->setSize != NULL);
   return ops->setSize(handle, size);
}

AIOMgrError
AIOMgr_Sync(AIOMgrHandle *handle)
{
   ASSERT_BUG(21986, handle != NULL);
   const AIOMgrOps *ops = HandleOps(handle);
   ASSERT(ops->sync != NULL);
   return ops->sync(handle);
}

Bool
AIOMgr_IsAsync(AIOMgrHandle *handle)
{
   ASSERT_BUG(21986, handle != NULL);
   const AIOMgrOps *ops = HandleOps(handle);
   ASSERT(ops->isAsync != NULL);
   return ops->isAsync(handle);
}

void
AIOMgr_Hint(AIOMgrHandle *handle, Bool raise)
{
   const AIOMgrOps *ops = HandleOps(handle);
   ASSERT(ops->hint != NULL);
   ops->hint(handle, raise);
}

Bool
AIOMgr_SupportsFileSize(AIOMgrHandle *handle, uint64 bytes)
{
   return HandleOps(handle)->supportsFileSize(handle, bytes);
}

int
AIOMgr_FileDescriptor(AIOMgrHandle *handle)
{
   const AIOMgrOps *ops = HandleOps(handle);
   // Comparing table addresses is what makes the cast in AIOMgrPosixState valid: another back end
   // may lay out its handle state in any way, or have none.
   if (ops != &AIOMgrSimpleOps && ops != &AIOMgrUnbufOps) {
      return -1;
   }
   return AIOMgrPosixState(handle)->file.fd;
}

void
AIOMgr_Reserved1(void)
{
   NOT_IMPLEMENTED();
}

void
AIOMgr_Reserved2(void)
{
   NOT_IMPLEMENTED();
}

// Undoes the packing of AIOMgrMakeError: the class picks the text or the module that supplies it,
// and the shifts must match the ones used there.
const char *
AIOMgr_ErrorMsg(AIOMgrError error)
{
   switch (AIOMGR_ERROR_CLASS(error)) {
   case AIOMGR_ERROR_SUCCESS:
      return "@&!*@*@(msg.aiomgr.success)The command completed successfully";
   case AIOMGR_ERROR_ASYNC:
      return "@&!*@*@(msg.aiomgr.async)Command completes asynchronously";
   case AIOMGR_ERROR_ERRNO:
      // An errno is stored from bit 8 up: 2 is packed as 0x200 plus the class, and the shift
      // brings back 2.
      return Err_ErrnoText((int)((error >> 8) & 0xFFFF));
   case AIOMGR_ERROR_FILEIO:
      // File and crypto details start at bit 4, and only four bits are read back, so codes up to
      // 15 survive.
      return FileIO_MsgError(static_cast<FileIOResult>((error >> 4) & 0xF));
   case AIOMGR_ERROR_CRYPTO:
      return CryptoError_ToString((CryptoError)((error >> 4) & 0xF));
   case AIOMGR_ERROR_INVALID_TYPE:
      return "@&!*@*@(msg.aiomgr.invalid)Invalid IO manager type";
   case AIOMGR_ERROR_SECTOR_CHECK:
      return "@&!*@*@(msg.aiomgr.sectorcheck)Disk sector size check failed";
   case AIOMGR_ERROR_EOF:
      return "@&!*@*@(msg.aiomgr.endoffile)Read beyond the end of file";
   case AIOMGR_ERROR_CORRUPT:
      return "@&!*@*@(msg.aiomgr.corrupt)Data corruption detected";
   case AIOMGR_ERROR_RDONLY:
      return "@&!*@*@(msg.aiomgr.rdonly)Cannot write read-only file";
   case AIOMGR_ERROR_AUTHD:
      return "@&!*@*@(msg.aiomgr.authd)Failed to open file using authd";
   default:
      return "@&!*@*@(msg.aiomgr.unknown)Invalid IO Manager error";
   }
}

// Skips the identifier, so "@&!*@*@(msg.aiomgr.async)Command completes asynchronously" yields
// "Command completes asynchronously". The result points into the message itself and must not be
// freed. Text without the prefix or the closing parenthesis comes back whole.
const char *
AIOMgr_ErrorEnglish(AIOMgrError error)
{
   const char *text = AIOMgr_ErrorMsg(error);
   // The length test keeps text + 8 within the string, at worst on its terminator.
   if (strncmp(text, kMsgPrefix, 7) == 0 && strlen(text) >= 8) {
      const char *close = strchr(text + 8, ')');
      if (close != NULL) {
         return close + 1;
      }
   }
   return text;
}
