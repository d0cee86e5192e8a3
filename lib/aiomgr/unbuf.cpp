/*
 * The "Unbuf" back end: "Simple" with every file opened uncached (the file module's
 * unbuffered access bit). Transfers finish inline, through the routine the manager state
 * records at init.
 */

#include "aioMgrPosix.h"
#include "checks.h"

namespace {

// The signature is that of AIOMgrPosixTransfer, which UnbufInit stores; a replacement must also
// set *done, since UnbufQueue passes it to the callback.
typedef AIOMgrError (*UnbufDoIOFn)(AIOMgrPosixHandle *hs, const struct iovec *entries,
                                   uint32 count, int isWrite, uint64 offset, uint64 length,
                                   uint64 *done);

// Extends the shared counters with the transfer routine, so the shared code can go on using a
// plain AIOMgrPosixStats pointer.
struct UnbufManagerState {
   AIOMgrPosixStats stats;  /* first: handles reach it through their stats pointer */
   UnbufDoIOFn doIO;
};

void
UnbufGetSizes(size_t *managerStateSize, size_t *handleStateSize)
{
   *managerStateSize = sizeof(UnbufManagerState);
   *handleStateSize = sizeof(AIOMgrPosixHandle);
}

Bool
UnbufInit(AIOMgrManager *mgr)
{
   // The state block already exists and is zeroed when init runs, so only the routine needs
   // setting; without it the first UnbufQueue would call a null pointer.
   static_cast<UnbufManagerState *>(mgr->state)->doIO = AIOMgrPosixTransfer;
   return TRUE;
}

void
UnbufExit(AIOMgrManager *mgr)
{
   AIOMgrPosixLogStats("AIOMGR-U", &static_cast<const UnbufManagerState *>(mgr->state)->stats);
}

AIOMgrError
UnbufOpen(AIOMgrManager *mgr, AIOMgrHandle *h, const char *path, FileIOAccess access,
          FileIOOpenAction action)
{
   AIOMgrPosixHandle *hs = AIOMgrPosixState(h);
   UnbufManagerState *ms = static_cast<UnbufManagerState *>(mgr->state);

   FileIO_Invalidate(&hs->file);
   // UnbufQueue casts this pointer back to the whole manager state, so it must point at the stats
   // inside an UnbufManagerState.
   hs->stats = &ms->stats;
   ms->stats.opens++;
   FileIOResult res = FileIO_Open(&hs->file, path, access | FILEIO_OPEN_UNBUFFERED, action);
   if (res == FILEIO_SUCCESS) {
      // The flags are checked only after a successful open, to confirm that the file module kept
      // the uncached bit.
      ASSERT((FileIO_GetFlags(&hs->file) & FILEIO_OPEN_UNBUFFERED) != 0);
   }
   return AIOMgrMakeError(AIOMGR_ERROR_FILEIO, res);
}

AIOMgrError
UnbufQueue(AIOMgrHandle *h, const struct iovec *entries, uint32 count, int isWrite,
           uint64 offset, uint64 length, void *tag, AIOMgrCallback callback, void *data)
{
   ASSERT(isWrite == 0 || isWrite == 1);
   AIOMgrPosixHandle *hs = AIOMgrPosixState(h);
   // Valid only because stats is the first member, which gives it the same address as the
   // structure around it.
   UnbufManagerState *ms = reinterpret_cast<UnbufManagerState *>(hs->stats);

   AIOMgrPosixCount(&ms->stats, isWrite, length);
   uint64 done = 0;
   AIOMgrError result = ms->doIO(hs, entries, count, isWrite, offset, length, &done);
   return AIOMgrPosixFinish(result, done, tag, callback, data);
}

}  // namespace

// Only the sizes, init, exit, open and queue entries differ from "Simple". The shared ones work
// here because both back ends use AIOMgrPosixHandle as handle state.
const AIOMgrOps AIOMgrUnbufOps = {
   "Unbuf",
   UnbufGetSizes,
   UnbufInit,
   UnbufExit,
   UnbufOpen,
   AIOMgrSimpleClose,
   UnbufQueue,
   AIOMgrSimpleReserved,
   AIOMgrSimpleIoctl,
   AIOMgrSimplePoll,
   AIOMgrSimpleGetSize,
   AIOMgrSimpleSetSize,
   AIOMgrSimpleSync,
   AIOMgrSimpleIsAsync,
   AIOMgrSimpleHint,
   AIOMgrSimplePollAll,
   AIOMgrSimpleSupportsFileSize,
};
