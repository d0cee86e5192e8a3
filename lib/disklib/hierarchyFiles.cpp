/*
 * The public calls that make, join, move and grow the files of a disk hierarchy: child
 * create, attach, rename and grow, with the space estimate of a copy and the refusals of
 * the encrypted operations.
 *
 * Rename and grow leave a disk either as it was or as it is meant to be: a rename refuses
 * to overwrite anything and undoes a half-done move, and a grow finishes the new disk
 * (every file and one complete descriptor) before the single step that puts it in place.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "basicTypes.h"
#include "checks.h"
#include "util_alloc.h"
#include "log.h"
#include "str.h"
#include "strutil.h"
#include "file.h"
#include "fileIO.h"
#include "bitvector.h"
#include "diskGeo.h"
#include "diskLib.h"
#include "dataCache.h"
#include "diskLibInt.h"
#include "diskLibCreate.h"
#include "create.h"
#include "descriptor.h"
#include "extentOps.h"
#include "linkInt.h"
#include "chain.h"
#include "keySafe.h"

#define LGPFX "DISKLIB-LIB   : "

namespace {

DiskLibError
Err(uint32 code)
{
   return DiskLib_MakeError(code, 0);
}

// The handle is dereferenced without a test, so it must be known to be valid before this is
// called. Operations called through the table get handle->chain, not the handle itself.
const DiskChainOpsTable *
Ops(DiskLibHandle handle)
{
   return DISKLIB_CHAIN_OPS(handle->chain);
}

// Tests the library state before the handle, so a call made before initialisation reports
// DISKLIBERR_NOINIT even when its handle is bad as well.
DiskLibError
CheckHandle(DiskLibHandle handle)
{
   if (!DiskLibIsInitialized()) {
      return Err(DISKLIBERR_NOINIT);
   }
   return DiskLibHandleIsValid(handle) ? Err(DISKLIBERR_SUCCESS) : Err(DISKLIBERR_INVAL);
}

/* Owns a chain information record; it may outlive the handle it was read from. */
struct ChainInfo {
   void (*freeInfo)(DiskChainInfo *info) = NULL;
   DiskChainInfo *info = NULL;
   ~ChainInfo()
   {
      if (info != NULL) {
         freeInfo(info);
      }
   }
   // Meant to be called once per record: a second call would overwrite info without freeing the
   // first. The free function is fetched here, while the handle is open, because the destructor
   // may run after the handle is closed. RenameInt, for example, closes its disk and still uses
   // the plan made from this record.
   DiskLibError Read(DiskLibHandle h)
   {
      freeInfo = Ops(h)->FreeInfo;
      return Ops(h)->GetInfo(h->chain, &info);
   }
};

/* Closes a handle that is still open when the scope ends. */
struct OpenDisk {
   DiskLibHandle handle = NULL;
   ~OpenDisk() { Close(); }
   // Clears the handle even when DiskLib_Close fails, so a handle is not closed twice and a second
   // call just reports success. Code that has written through the handle calls this itself to see
   // the error, because the destructor drops it.
   DiskLibError Close()
   {
      DiskLibError err = Err(DISKLIBERR_SUCCESS);
      if (handle != NULL) {
         err = DiskLib_Close(handle);
         handle = NULL;
      }
      return err;
   }
};

// Falls back to the path as given when no full path can be made, so the result may still be
// relative. The path must not be NULL, since the fallback builds a string from it.
std::string
Absolute(const char *path)
{
   char *full = File_FullPath(path);
   std::string result = full != NULL ? full : path;
   free(full);
   return result;
}

/* The directory (first) and file name (second) of path. */
std::pair<std::string, std::string>
SplitPath(const std::string &path)
{
   char *dir = NULL;
   char *base = NULL;
   File_GetPathName(path.c_str(), &dir, &base);
   std::pair<std::string, std::string> result(dir != NULL ? dir : "", base != NULL ? base : "");
   free(dir);
   free(base);
   return result;
}

/* The parent as a child's descriptor names it: bare when both lie in one directory. */
std::string
ParentHint(const char *childPath, const char *parentPath)
{
   std::string child = Absolute(childPath);
   std::string parent = Absolute(parentPath);
   if (strcasecmp(SplitPath(child).first.c_str(), SplitPath(parent).first.c_str()) == 0) {
      return SplitPath(parent).second;
   }
   return parent;
}

// Takes ownership of a malloc'd string and frees it after copying, so the caller must not use or
// free the pointer again. NULL becomes an empty string.
std::string
TakeString(char *text)
{
   std::string result = text != NULL ? text : "";
   free(text);
   return result;
}

}  // namespace

/* ---------------------------------------------------------------------------------------
 * Child create
 */

namespace {

// Turns a freshly created, still unrelated disk into a child by rewriting its descriptor: content
// IDs, create type and the name of its parent. CreateChildInt removes the new disk when this
// fails.
DiskLibError
PostCreateChild(DiskLibHandle parent, const DiskLibCreateParam *param)
{
   OpenDisk child;
   // A child made with encryption needs the same ring again to open the descriptor that was just
   // written.
   struct UserRing *ring = param->encryption != NULL ? param->encryption->keyRing : NULL;
   DiskLibError err = DiskLib_Open(param->descriptorFile, DISKLIB_FLAG_DESCRIBE_ONLY, ring,
                                   &child.handle);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   ChainInfo parentChain;
   err = parentChain.Read(parent);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   DiskLibInfo *info = NULL;
   err = DiskLib_GetInfo(child.handle, &info);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // The assignment below overwrites this pointer without freeing it, so a hint already present
   // would leak; it would also mean that the disk is somebody's child already.
   VERIFY(info->parentFileNameHint == NULL);
   const DiskLinkInfo *top = parentChain.info->linkInfo[0];
   // The new child holds no data of its own, so its content is that of the parent's top link and
   // it takes over that link's CID. The same value goes into parentCID to tie the child to the
   // parent's present content: a parent CID of 5 gives the child CID 5 and parentCID 5.
   info->CID = top->CID;
   info->parentCID = top->CID;
   info->createType = param->createType;
   info->parentFileNameHint = Util_SafeStrdup(
      ParentHint(param->descriptorFile, top->descriptorFileName).c_str());
   err = DiskLib_SetInfo(child.handle, info);
   DiskLib_FreeInfo(info);
   // Closed by hand rather than by the scope so that an error on closing reaches the caller. An
   // error from DiskLib_SetInfo came first and takes precedence.
   DiskLibError closed = child.Close();
   return DISKLIB_FAILED(err) ? err : closed;
}

/* Frees the data-key list a child's create borrowed from its parent. */
struct DataKeysScope {
   // Borrowed from the caller's request and possibly NULL. Whatever dataKeys holds when the scope
   // ends is freed and reset to NULL, so callers must not expect a list of their own to survive a
   // child create.
   DiskLibEncryptParam *enc;
   ~DataKeysScope()
   {
      if (enc != NULL && enc->dataKeys != NULL) {
         Encryption_FreeKeys(enc->dataKeys);
         enc->dataKeys = NULL;
      }
   }
};

// Checks the request against the parent, creates an empty disk of the parent's capacity, then
// links it through PostCreateChild. The refusals come before the create, so a rejected request
// leaves no file behind.
DiskLibError
CreateChildInt(DiskLibHandle parent, const DiskLibCreateParam *request)
{
   if (!DiskLibCreateTypeIsSparse(request->createType)) {
      Log(LGPFX "Child type makes no sense (%d)\n", request->createType);
      return Err(DISKLIBERR_INVAL);
   }
   /* The request's encryption record is the caller's: the inherited keys land there and are
    * freed again whatever the outcome. */
   DiskLibCreateParam inherit = *request;
   // Declared before the keys are inherited, so that each return below, early or late, releases
   // them. They must last until PostCreateChild is done, because the create works from the same
   // encryption record.
   DataKeysScope inherited{request->encryption};
   DiskLibError err = DiskLibInheritDataKeys(parent, &inherit);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   DiskLibInfo *parentInfo = NULL;
   err = DiskLib_GetInfo(parent, &parentInfo);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // Copied out because the information record is freed at once, before the checks that may
   // return.
   const DiskLibCreateType parentType = parentInfo->createType;
   const uint64 capacity = parentInfo->capacity;
   DiskLib_FreeInfo(parentInfo);
   if (!DiskLibCreateTypeMayBeParent(parentType)) {
      Log(LGPFX "Parent type makes no sense (%d)\n", parentType);
      return Err(DISKLIBERR_INVAL);
   }
   // A legacy child is accepted over a legacy parent alone; the other sparse types have no such
   // tie to the parent's type.
   if (request->createType == DISKLIB_CREATETYPE_LEGACY_SPARSE &&
       !DiskLibCreateTypeIsLegacy(parentType)) {
      Log(LGPFX "Invalid child type (%d)\n", parentType);
      return Err(DISKLIBERR_INVAL);
   }
   // A generation link needs a complete chain in which exactly one link has a generation file. A
   // count of 0 and a count of 2 are both refused with DISKLIBERR_INVGENCREATE, while an
   // incomplete chain gets its own error code.
   if (request->genLink) {
      ChainInfo chain;
      err = chain.Read(parent);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      if (!chain.info->complete) {
         return Err(DISKLIBERR_INVGENCREATEOPENCHAIN);
      }
      uint32 withGenFile = 0;
      for (uint32 i = 0; i < chain.info->numLinks; i++) {
         withGenFile += chain.info->linkInfo[i]->genFilePath != NULL ? 1 : 0;
      }
      if (withGenFile != 1) {
         return Err(DISKLIBERR_INVGENCREATE);
      }
   }

   // A fresh copy of the request, so the adapter, capacity and grain size set below do not reach
   // the caller's structure. The encryption pointer is shared with the request, which is how the
   // inherited keys are seen by the create.
   DiskLibCreateParam param = *request;
   param.adapterType = DISKLIB_ADAPTER_IDE;
   // A legacy child takes its adapter type from the parent's disk database instead of the IDE
   // default. A lookup that succeeds without a value counts as an error, because the conversion
   // below needs a string.
   if (param.createType == DISKLIB_CREATETYPE_LEGACY_SPARSE) {
      char *adapter = NULL;
      err = Ops(parent)->DBGet(parent->chain, "adapterType", &adapter, FALSE);
      if (!DISKLIB_FAILED(err) && adapter == NULL) {
         err = Err(DISKLIBERR_INVAL);
      }
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      param.adapterType = DiskLib_AdapterTypeFromString(adapter);
      free(adapter);
   }

   switch (param.createType) {
   case DISKLIB_CREATETYPE_MONOLITHIC_SPARSE:
   case DISKLIB_CREATETYPE_TWOGBMAX_SPARSE:
      if (param.descriptorFile == NULL) {
         return Err(DISKLIBERR_INVAL);
      }
      // The parent's capacity replaces whatever the request holds, so parent and child cover the
      // same range of sectors.
      param.u.sparse.capacity = capacity;
      // Zero stands for the default grain of 128 sectors, which is 128 * 512 = 65536 bytes, or 64
      // KB.
      if (param.u.sparse.grainSize == 0) {
         param.u.sparse.grainSize = 128;
      }
      err = param.createType == DISKLIB_CREATETYPE_MONOLITHIC_SPARSE ?
            DiskLibCreateMonolithicSparse(&param, NULL, NULL) :
            DiskLibCreateTwoGbSparse(&param, NULL, NULL);
      break;
   case DISKLIB_CREATETYPE_LEGACY_SPARSE:
      if (param.descriptorFile == NULL) {
         return Err(DISKLIBERR_INVAL);
      }
      param.u.legacySparse.capacity = capacity;
      err = DiskLibCreateLegacySparse(&param, NULL, NULL, FALSE);
      break;
   default:
      /* The server-file-system types exist on no file system of this product. */
      err = Err(DISKLIBERR_NOTSUPPORTED);
      break;
   }
   if (DISKLIB_FAILED(err)) {
      return err;
   }

   // From here on the new files exist, so a failure has to remove them. The caller gets the error
   // of the linking step; a failed cleanup is logged and does not replace it.
   err = PostCreateChild(parent, &param);
   if (DISKLIB_FAILED(err)) {
      Log(LGPFX "Encountered error in DiskLibPostCreateChild: %s.\n", DiskLib_Err2String(err));
      DiskLibError cleaned = CreateChildUnlink(&param, param.descriptorFile, err);
      if (DISKLIB_FAILED(cleaned)) {
         Log(LGPFX "We could not clean-up the failed ChildCreate: %s.\n",
             DiskLib_Err2String(cleaned));
      }
   }
   return err;
}

}  // namespace

// Tests the arguments and logs the final outcome; the checks on types, capacity and generation
// links are in CreateChildInt. On success the child is left closed on disk and the parent handle
// stays open.
DiskLibError
DiskLib_CreateChild(DiskLibHandle parent, const DiskLibCreateParam *param)
{
   if (!DiskLibIsInitialized()) {
      return Err(DISKLIBERR_NOINIT);
   }
   if (!DiskLibHandleIsValid(parent) || param == NULL) {
      Log(LGPFX "Invalid disk handle\n");
      return Err(DISKLIBERR_INVAL);
   }
   DiskLibError err = CreateChildInt(parent, param);
   if (DISKLIB_FAILED(err)) {
      Log(LGPFX "Failed to create link: %s (%d)\n", DiskLib_Err2String(err), (int)err);
   }
   return err;
}

/* ---------------------------------------------------------------------------------------
 * Attach
 */

DiskLibError
DiskLib_Attach(DiskLibHandle parent, DiskLibHandle child)
{
   if (!DiskLibIsInitialized()) {
      return Err(DISKLIBERR_NOINIT);
   }
   const char *reason = NULL;
   DiskLibError err = Err(DISKLIBERR_SUCCESS);
   if (!DiskLibHandleIsValid(parent) || !DiskLibHandleIsValid(child) || parent == child) {
      reason = "One of the handles passed in is invalid";
      err = Err(DISKLIBERR_INVAL);
   } else if (DISKLIB_FAILED(err = ArfsStub_CloseHierarchy(child, FALSE))) {
      reason = "failed to close child disk hierarchy";
   } else if (DISKLIB_FAILED(err = ArfsStub_CloseHierarchy(parent, FALSE))) {
      reason = "failed to close parent disk hierarchy";
   } else {
      /* Both caches hold pages of the hierarchies as they were: they go, and the child
       * starts again with an empty one over the joined chain (its own parameters, else
       * the parent's); a failed attach gives each handle its own back. */
      DataCacheParams childParams = {}, parentParams = {};
      Bool childHad = FALSE, parentHad = FALSE;
      // The flags record whether a handle had a cache at all, since the parameters alone cannot
      // tell a missing cache from one with zeroed settings. Both caches are dropped before the
      // join, or they could go on serving pages by the old layout.
      DiskLibReleaseHandleResources(child, &childParams, &childHad);
      DiskLibReleaseHandleResources(parent, &parentParams, &parentHad);
      // Done before the join because success consumes the parent's chain; the failure branch below
      // registers the handle again.
      DiskLibUnregisterHandle(parent);
      err = Ops(child)->Attach(parent->chain, child->chain);
      if (DISKLIB_FAILED(err)) {
         reason = "Chain->attach failed";
         DiskLibRestoreHandleResources(parent, parentHad ? &parentParams : NULL);
         DiskLibRegisterHandle(parent);
         DiskLibRestoreHandleResources(child, childHad ? &childParams : NULL);
      } else {
         // For example, a child without a cache over a parent with one gets a cache with the
         // parent's parameters; when neither had one, NULL is passed. The failure branch differs
         // in that it gives the child its own parameters or NULL.
         DiskLibRestoreHandleResources(child, childHad     ? &childParams
                                              : parentHad ? &parentParams
                                                          : NULL);
         /* The parent handle went with its chain. */
         err = ArfsStub_OpenHierarchy(child);
         if (DISKLIB_FAILED(err)) {
            reason = "Failed to reopen child disk hierarchy";
         }
      }
   }
   // A set reason marks a failure at any of the steps above. An error from the last one, the
   // reopening, arrives after the chains are joined, so it does not mean that the parent handle is
   // still there.
   if (reason != NULL) {
      Log(LGPFX "Failed to attach %p to %p: %s.\n", (void *)child, (void *)parent, reason);
   }
   return err;
}

/* ---------------------------------------------------------------------------------------
 * Rename
 */

namespace {

struct Move {
   std::string from;
   std::string to;
};

/* The bytes of a disk's descriptor (its own file or the area inside its extent), kept so
 * that a failed rename can put them back. */
struct DescriptorCopy {
   std::string path;
   uint64 offset = 0;
   uint64 size = 0;
   std::string text;

   // Must run before the descriptor is changed. Descriptor_GetKind tells where the text lies:
   // offset 0 means a file of its own, whose length is then taken from the file, and another
   // offset means an area inside an extent. Areas above 64 MB are refused rather than read into
   // memory.
   DiskLibError Take(const std::string &descriptorPath)
   {
      path = descriptorPath;
      DescriptorKind kind;
      DiskLibError err = Descriptor_GetKind(path.c_str(), 0, &kind, &offset, &size);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      if (size > 64 * 1024 * 1024) {
         return Err(DISKLIBERR_INVALIDDISK);
      }
      FileIOHandle file;
      FileIO_Invalidate(&file);
      FileIOResult result = FileIO_Open(&file, path.c_str(), FILEIO_OPEN_ACCESS_READ,
                                        FILEIO_OPEN);
      if (result == FILEIO_SUCCESS && offset == 0) {
         int64 fileSize = FileIO_GetSize(&file);
         size = fileSize < 0 || fileSize > 64 * 1024 * 1024 ? 0 : (uint64)fileSize;
      }
      if (result == FILEIO_SUCCESS) {
         text.assign(size, '\0');
         struct iovec entry = {text.data(), text.size()};
         result = FileIO_Preadv(&file, &entry, 1, offset, text.size());
         (void)FileIO_Close(&file);
      }
      if (result != FILEIO_SUCCESS) {
         return DiskLib_MakeErrorFromFileIO(result);
      }
      if (offset != 0) {
         // An embedded area is larger than its text, so the copy is cut at the first zero byte:
         // 300 bytes of text in a 10240-byte area leave a 300-byte string. The area size is kept
         // for Restore, whereas a descriptor with its own file has no fixed area and gets size 0.
         text.resize(strnlen(text.data(), text.size()));
      } else {
         size = 0;
      }
      return Err(DISKLIBERR_SUCCESS);
   }

   DiskLibError Restore() const
   {
      return DescriptorWriteFile(path.c_str(), offset, size, text.data(), text.size());
   }
};

/* The moves of a single-link disk by its create type; the new names go into info. */
DiskLibError
PlanMoves(DiskLinkInfo *link, const char *path, const char *newPath, std::vector<Move> *moves,
          Bool *rewrite)
{
   // Nothing is touched on disk here. The function lists the moves in the order they are to be
   // made and changes the extent names in the information record, which RenameInt then writes into
   // the descriptor if rewrite is set.
   const DiskLibCreateType type = link->createType;
   VERIFY(type > DISKLIB_CREATETYPE_NONE && type < DISKLIB_NUM_CREATETYPES);
   // Records the old name as the source of the move before freeing it, then stores the new name in
   // the link. The order matters, because the old string is gone after the free.
   auto renameExtent = [&](int i, std::string to) {
      moves->push_back({link->extents[i]->fileName, to});
      free(link->extents[i]->fileName);
      link->extents[i]->fileName = Util_SafeStrdup(to.c_str());
   };
   *rewrite = TRUE;
   switch (type) {
   case DISKLIB_CREATETYPE_CUSTOM:
      return Err(DISKLIBERR_INVAL);
   case DISKLIB_CREATETYPE_MONOLITHIC_SPARSE:
      // The descriptor lies inside the single extent, so one move carries both. Returning here
      // skips the descriptor move at the end, which would look for a file that has already gone.
      renameExtent(0, newPath);
      *rewrite = !link->descriptorEncrypted;
      return Err(DISKLIBERR_SUCCESS);
   case DISKLIB_CREATETYPE_MONOLITHIC_FLAT:
      renameExtent(0, TakeString(DiskLibMakeExtentFileName(newPath, -1, "flat")));
      break;
   case DISKLIB_CREATETYPE_ARFS:
   case DISKLIB_CREATETYPE_ARFS_SPARSE:
   case DISKLIB_CREATETYPE_ARFS_RDM:
   case DISKLIB_CREATETYPE_ARFS_PASSTHROUGH_RDM:
   case DISKLIB_CREATETYPE_ARFS_FLAT_DELTA:
      renameExtent(0, TakeString(DiskLibARFSExtentName(newPath, "flat")));
      break;
   case DISKLIB_CREATETYPE_LEGACY_SPARSE:
      // Extent i gets the legacy name for index i, so the order of the extents is kept. The
      // extents are all that moves: no separate descriptor follows and none is rewritten.
      for (int i = 0; i < link->numExtents; i++) {
         renameExtent(i, TakeString(DiskLibLegacyExtentName(newPath, i)));
      }
      *rewrite = FALSE;
      return Err(DISKLIBERR_SUCCESS);
   case DISKLIB_CREATETYPE_TWOGBMAX_SPARSE:
   case DISKLIB_CREATETYPE_TWOGBMAX_FLAT:
      // The index in each new name is the position of the extent in the link. NewExtents numbers
      // added extents in the same way, so grown and renamed disks follow one scheme.
      for (int i = 0; i < link->numExtents; i++) {
         const char *kind = type == DISKLIB_CREATETYPE_TWOGBMAX_SPARSE ? "s" : "f";
         renameExtent(i, TakeString(DiskLibMakeExtentFileName(newPath, i, kind)));
      }
      break;
   case DISKLIB_CREATETYPE_PARTITIONED_DEVICE: {
      moves->push_back({path, newPath});
      // Copied into a string because the loop below frees the extent names, the first one possibly
      // among them, and still compares against this value.
      std::string table = link->extents[0]->fileName;
      std::string newTable = TakeString(DiskLibMakeExtentFileName(newPath, -1, "pt"));
      moves->push_back({table, newTable});
      // Several flat extents may lie in the one table file. It is moved once, but each of those
      // extents has to name the new file; extents backed by something else keep their names.
      for (int i = 0; i < link->numExtents; i++) {
         if (link->extents[i]->type == EXTENT_FLAT &&
             strcasecmp(link->extents[i]->fileName, table.c_str()) == 0) {
            free(link->extents[i]->fileName);
            link->extents[i]->fileName = Util_SafeStrdup(newTable.c_str());
         }
      }
      return Err(DISKLIBERR_SUCCESS);
   }
   default:
      *rewrite = FALSE;
      break;
   }
   // Shared by the types that have a descriptor file of their own. It goes after the extents, so
   // in a failed rename it is the last to move and the first to be moved back.
   moves->push_back({path, newPath});
   return Err(DISKLIBERR_SUCCESS);
}

/* Moves back, newest first, what a failed rename moved. */
void
UndoMoves(const std::vector<Move> &moves, size_t done)
{
   while (done-- > 0) {
      if (!File_Move(moves[done].to.c_str(), moves[done].from.c_str())) {
         Log(LGPFX "Failed to move '%s' back to '%s': %d\n", moves[done].to.c_str(),
             moves[done].from.c_str(), errno);
      }
   }
}

/*
 * replace: newPath may name an existing disk, which the moved one replaces by a rename
 * over it (the grow's temporary disk); otherwise every target must be free.
 */
DiskLibError
RenameInt(const char *path, const char *newPath, struct UserRing *keyRing, Bool replace)
{
   // A target that ends in a directory separator has no file name from which the new extent names
   // could be made.
   if (SplitPath(newPath).second.empty()) {
      return Err(DISKLIBERR_INVAL);
   }
   OpenDisk disk;
   DiskLibError err = DiskLib_Open(path, DISKLIB_FLAG_DESCRIBE_ONLY | DISKLIB_FLAG_LOCK,
                                   keyRing, &disk.handle);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   ChainInfo chain;
   err = chain.Read(disk.handle);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // PlanMoves names the files of linkInfo[0] alone, so an opened chain with more links is
   // refused.
   if (chain.info->numLinks != 1) {
      return Err(DISKLIBERR_INVAL);
   }
   std::vector<Move> moves;
   Bool rewrite = FALSE;
   err = PlanMoves(chain.info->linkInfo[0], path, newPath, &moves, &rewrite);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // All targets are tested before anything changes, so a taken extent name is found before the
   // first file moves. With replace set, newPath itself is exempt and other targets must still be
   // free.
   for (const Move &move : moves) {
      if (File_Exists(move.to.c_str()) && !(replace && move.to == newPath)) {
         Log(LGPFX "'%s' already exists.\n", move.to.c_str());
         return Err(DISKLIBERR_FILEEXISTS);
      }
   }
   DescriptorCopy before;
   if (rewrite) {
      // The old text is saved first, since SetInfo then writes the new extent names into the
      // descriptor at its old place. The file with those names is what gets moved afterwards.
      err = before.Take(chain.info->linkInfo[0]->descriptorFileName);
      if (!DISKLIB_FAILED(err)) {
         err = Ops(disk.handle)->SetInfo(disk.handle->chain, chain.info);
      }
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   // The files are closed before they are moved. If closing fails, the loop does not start, done
   // stays 0 and the descriptor is put back below.
   err = disk.Close();
   size_t done = 0;
   for (; !DISKLIB_FAILED(err) && done < moves.size(); done++) {
      const Move &move = moves[done];
      // The two calls take their arguments in opposite order: File_Replace wants the target first,
      // File_Move the source first.
      Bool moved = replace && move.to == newPath ?
                   File_Replace(move.to.c_str(), move.from.c_str()) :
                   File_Move(move.from.c_str(), move.to.c_str());
      if (!moved) {
         // errno is read straight after the failed move, before another call can change it. The
         // break skips the increment: if the third of three moves fails, done is 2 and the first
         // two are undone.
         err = DiskLib_MakeError(DISKLIBERR_SYSTEM, errno);
         break;
      }
   }
   if (DISKLIB_FAILED(err)) {
      /* Put back what moved and the descriptor as it was: the disk stays usable. */
      UndoMoves(moves, done);
      if (rewrite && DISKLIB_FAILED(before.Restore())) {
         Log(LGPFX "Failed to restore the descriptor of '%s'.\n", path);
      }
   }
   return err;
}

}  // namespace

DiskLibError
DiskLib_Rename(const char *path, const char *newPath, struct UserRing *keyRing)
{
   if (!DiskLibIsInitialized()) {
      return Err(DISKLIBERR_NOINIT);
   }
   if (path == NULL || newPath == NULL) {
      return Err(DISKLIBERR_INVAL);
   }
   // Passing FALSE for replace makes an existing disk at newPath an error; replacing one is left
   // to the grow.
   DiskLibError err = RenameInt(path, newPath, keyRing, FALSE);
   if (DISKLIB_FAILED(err)) {
      Log(LGPFX "Failed to replace '%s' : %d.\n", path, (int)err);
   }
   return err;
}

/* ---------------------------------------------------------------------------------------
 * Grow
 */

namespace {

/* What a grow keeps of the disk while it works. */
struct GrowState {
   std::string path;
   struct UserRing *keyRing = NULL;
   DiskLibInfo *info = NULL;
   DiskLibAdapterType adapterType = DISKLIB_ADAPTER_NONE;
   std::vector<std::pair<std::string, std::string>> keys;
   DiskGeometry geometry = {};

   // Frees the record from DiskLib_GetInfo when the grow ends, by whichever return. The strings
   // GrowByCopy takes from it, such as the parent hint, are duplicated for that reason.
   ~GrowState() { DiskLib_FreeInfo(info); }
};

// The format must take exactly a string, a string and an int, in that order: path, error text,
// error code. The compiler cannot check this, as the format is not a literal here.
void
LogFailure(const char *format, const std::string &path, DiskLibError err)
{
   Log(format, path.c_str(), DiskLib_Err2String(err), (int)err);
}

DiskLibError
ReadKeys(DiskLibHandle handle, GrowState *state)
{
   char **keys = DiskLib_DBGetKeys(handle);
   DiskLibError err = Err(DISKLIBERR_SUCCESS);
   // The loop goes on after a failed lookup so that the remaining key strings are freed too; it
   // just stops reading values. Keys without a value are left out, and a NULL list counts as a
   // disk without keys.
   for (char **key = keys; key != NULL && *key != NULL; key++) {
      char *value = NULL;
      if (!DISKLIB_FAILED(err)) {
         err = DiskLib_DBGet(handle, *key, &value);
      }
      if (!DISKLIB_FAILED(err) && value != NULL) {
         state->keys.emplace_back(*key, value);
      }
      free(value);
      free(*key);
   }
   free(keys);
   return err;
}

/* The key safes of an encrypted disk's top link, copied for the disk that replaces it. */
struct KeptKeySafes {
   struct KeySafe *dataKeys = NULL;         /* every seal of the data key */
   struct KeySafe *descriptorKeys = NULL;   /* an encrypted descriptor's, unlocked */

   ~KeptKeySafes()
   {
      KeySafe_Destroy(dataKeys);
      KeySafe_Destroy(descriptorKeys);
   }

   // Copies from the top link, so the handle must still be open. Either pointer stays NULL when
   // the disk has no such safe, and the descriptor's is taken only when the descriptor itself is
   // encrypted. If the second copy fails, the destructor frees the first.
   DiskLibError Take(DiskLibHandle handle)
   {
      const Descriptor *d =
         DiskLinkFromObject(DiskChainFromObject(handle->chain)->top->link)->descriptor;
      KeySafeError kerr = KEYSAFE_ERROR_SUCCESS;
      if (d->encryptionKeys != NULL) {
         kerr = KeySafe_Clone(d->encryptionKeys, &dataKeys);
      }
      if (kerr == KEYSAFE_ERROR_SUCCESS && d->kind == DESCRIPTOR_ENCRYPTED &&
          d->descriptorKeySafe != NULL) {
         kerr = KeySafe_Clone(d->descriptorKeySafe, &descriptorKeys);
      }
      return kerr == KEYSAFE_ERROR_SUCCESS ? Err(DISKLIBERR_SUCCESS)
                                           : DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint32)kerr);
   }
};

/*
 * A monolithicSparse disk grows by a copy: a temporary disk of the new capacity is given
 * the identity of the old one (content IDs, parent, every disk-database key, the geometry)
 * and then renamed over it, so that the old disk stays whole until that one step. The copy
 * of an encrypted disk is encrypted with the disk's own data key and key ID and keeps the
 * disk's whole key safe, so every password that opened the disk still opens it, not only
 * the caller's. The copy of an encrypted descriptor is encrypted under the disk's own
 * descriptor key safe from its creation on, so no plain text of it is ever written.
 */
DiskLibError
GrowByCopy(DiskLibHandle handle, GrowState *state, const DiskLinkInfo *top, uint64 newCapacity,
           uint64 grainSize, DiskLibProgressFunc progressFn, void *progressData)
{
   // Takes over the handle: it is closed on each way out, so the caller must have let go of it
   // before the call.
   std::string temp = state->path + DiskLibGetOptions()->tempSuffix;
   uint64 have = DiskLibFreeSpace(temp.c_str());
   // The reserve is counted in sectors and the allocated size in bytes: a reserve of 2048 sectors
   // adds 1048576 bytes. The test for -1 stands apart because, as an unsigned value, it would
   // otherwise pass for a huge amount of free space.
   uint64 need = DiskLibGetOptions()->createSpaceReserve * 512 + state->info->allocatedBytes;
   if (have == (uint64)-1 || have < need) {
      (void)DiskLib_Close(handle);
      return Err(DISKLIBERR_NOSPACE);
   }
   if (File_Exists(temp.c_str())) {
      /* A stray copy of an interrupted grow; the disk itself is intact. */
      (void)File_UnlinkIfExists(temp.c_str());
   }
   DiskLibCreateParam param = {};
   param.adapterType = state->adapterType;
   param.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
   param.descriptorFile = temp.c_str();
   param.u.sparse.capacity = newCapacity;
   VERIFY(grainSize != 0);
   param.u.sparse.grainSize = grainSize;
   param.u.sparse.compressionAlgorithm = DiskLib_GetCompression(handle);
   DiskLibEncryptParam encryption = {};
   DiskLibError err = Err(DISKLIBERR_SUCCESS);
   // The data is encrypted but no key for it was unlocked, so it cannot be read for the copy. The
   // error is kept in err, not returned, so that the handle is still closed below.
   if (top->dataEncrypted && top->sector == NULL) {
      err = Err(DISKLIBERR_NEEDKEY);
   } else if (top->sector != NULL) {
      encryption.encrypt = TRUE;
      encryption.keyRing = state->keyRing;
      err = DiskLib_GetCipher(handle, &encryption.cipher);
      param.encryption = &encryption;
   } else if (top->descriptorEncrypted) {
      /* Plain data: the ring only opens the copy's encrypted descriptor. */
      encryption.keyRing = state->keyRing;
      param.encryption = &encryption;
   }
   // Declared outside the block of the clone so that the key safes outlive the hold that is given
   // pointers to them.
   KeptKeySafes safes;
   if (!DISKLIB_FAILED(err) && (top->sector != NULL || top->descriptorEncrypted)) {
      err = safes.Take(handle);
   }
   if (!DISKLIB_FAILED(err)) {
      std::optional<DiskLinkDataKeyHold> kept;
      if (top->sector != NULL || safes.descriptorKeys != NULL) {
         // The hold exists just while the clone runs. It carries the old key ID, data key and key
         // safes over to the disk being created, in place of new ones.
         kept.emplace(top->keyID, top->sector, safes.dataKeys, safes.descriptorKeys);
         for (const auto &key : state->keys) {
            if (key.first == "virtualHWVersion") {
               // Points into a string owned by state, which outlives the hold, so no copy is made.
               kept->virtualHWVersion = key.second.c_str();
            }
         }
      }
      err = DiskLibCloneInt(handle, &param, progressFn, progressData, TRUE);
   }
   DiskLibError closed = DiskLib_Close(handle);
   if (DISKLIB_FAILED(err)) {
      LogFailure(LGPFX "Unable to grow disk '%s' : %s (%d).\n", state->path, err);
      return err;
   }
   // The copy was finished, but closing the old disk failed, so the copy is deleted and the old
   // disk stays the one in use.
   if (DISKLIB_FAILED(closed)) {
      (void)DiskLib_Unlink(temp.c_str(), state->keyRing);
      return closed;
   }

   OpenDisk copy;
   err = DiskLib_Open(temp.c_str(), 0, state->keyRing, &copy.handle);
   DiskLibInfo *info = NULL;
   if (!DISKLIB_FAILED(err)) {
      err = DiskLib_GetInfo(copy.handle, &info);
   }
   if (!DISKLIB_FAILED(err)) {
      // The clone is a disk with an identity of its own. Giving it the old CID and parentCID keeps
      // its links to a parent and to children valid, since those are matched by content ID.
      info->CID = state->info->CID;
      info->parentCID = state->info->parentCID;
      info->createType = state->info->createType;
      free(info->parentFileNameHint);
      info->parentFileNameHint = state->info->parentFileNameHint != NULL ?
                                 Util_SafeStrdup(state->info->parentFileNameHint) : NULL;
      err = DiskLib_SetInfo(copy.handle, info);
   }
   DiskLib_FreeInfo(info);
   // Stops at the first key that cannot be written; the copy is then thrown away below instead of
   // replacing the disk with part of its database missing.
   for (size_t i = 0; !DISKLIB_FAILED(err) && i < state->keys.size(); i++) {
      err = DiskLib_DBSet(copy.handle, state->keys[i].first.c_str(),
                          state->keys[i].second.c_str());
   }
   if (!DISKLIB_FAILED(err)) {
      // Set after the old keys, so that the geometry computed for the new capacity is written
      // last.
      err = DiskLib_SetGeometry(copy.handle, &state->geometry, FALSE);
   }
   // The copy has to be closed before the rename, which opens it again with a lock. A failed close
   // counts as a failed grow, as the copy may then be incomplete on disk.
   closed = copy.Close();
   if (!DISKLIB_FAILED(err)) {
      err = closed;
   }
   if (!DISKLIB_FAILED(err)) {
      // The single step that changes the original: with replace set, the copy's one file is put
      // over the old path. Before this point a failure costs only the temporary file.
      err = RenameInt(temp.c_str(), state->path.c_str(), state->keyRing, TRUE);
      if (DISKLIB_FAILED(err)) {
         Log("Failed to renamed temporary disk: %s (%d).\n", DiskLib_Err2String(err),
             (int)err);
      }
   }
   if (DISKLIB_FAILED(err)) {
      (void)File_UnlinkIfExists(temp.c_str());
   }
   return err;
}

/* The extents a grow in place or by new extents adds; count 0 when the type cannot. */
DiskLibExtentCreateParam *
NewExtents(DiskLibHandle handle, const DiskChainInfo *chain, const GrowState *state,
           uint64 newCapacity, uint64 grainSize, int *count, Bool *inPlace)
{
   const DiskLinkInfo *top = chain->linkInfo[0];
   const uint64 capacity = state->info->capacity;
   const Bool thin = DiskLibIsThinProvisioned(handle);
   *inPlace = FALSE;
   *count = 0;
   DiskLibExtentCreateParam *extents = NULL;
   switch (top->createType) {
   case DISKLIB_CREATETYPE_MONOLITHIC_FLAT:
      // The extent describes the whole file at its new capacity, not just the added part. The
      // generated file name is swapped for the one in use and creation is switched off, so the
      // existing file is extended.
      extents = DiskLibMonolithicFlatExtent(top->descriptorFileName, newCapacity,
                                            thin ? DISKLIB_ALLOC_ON_DEMAND_ALLOCATE :
                                                   DISKLIB_ALLOC_ZERO_PRE_ALLOCATE,
                                            FALSE);
      free(const_cast<char *>(extents[0].backingFile));
      extents[0].backingFile = Util_SafeStrdup(top->extents[0]->fileName);
      extents[0].u.flat.create = FALSE;
      /* Where the new part of the file starts. */
      extents[0].u.flat.backingFileOffset = capacity;
      *count = 1;
      *inPlace = TRUE;
      break;
   case DISKLIB_CREATETYPE_TWOGBMAX_SPARSE:
   case DISKLIB_CREATETYPE_TWOGBMAX_FLAT: {
      Bool sparse = top->createType == DISKLIB_CREATETYPE_TWOGBMAX_SPARSE;
      // These extents cover the added sectors alone: growing from 1000 to 5000 sectors asks for
      // 4000. The existing extents are not touched.
      extents = sparse ?
                DiskLibSplitSparseExtents(top->descriptorFileName, newCapacity - capacity,
                                          grainSize, DiskLib_GetCompression(handle), count) :
                DiskLibSplitFlatExtents(top->descriptorFileName, newCapacity - capacity, TRUE,
                                        FALSE, count);
      /* Numbered after the extents the disk has. */
      for (int i = 0; i < *count; i++) {
         // The split numbers its names from the start, which would collide with the disk's own
         // files. With 3 extents present, 2 new ones get the indexes 3 and 4.
         free(const_cast<char *>(extents[i].backingFile));
         extents[i].backingFile = DiskLibMakeExtentFileName(top->descriptorFileName,
                                                            top->numExtents + i,
                                                            sparse ? "s" : "f");
      }
      break;
   }
   default:
      break;
   }
   return extents;
}

// Gathers what the new disk must keep, settles the capacity and geometry, then picks one of two
// ways: a full copy for monolithicSparse, or a grow of the open chain for the types that
// NewExtents knows.
DiskLibError
GrowInt(const char *path, struct UserRing *keyRing, uint64 newCapacity,
        DiskLibProgressFunc progressFn, void *progressData)
{
   GrowState state;
   state.path = path;
   state.keyRing = keyRing;
   OpenDisk disk;
   // The lock is held from here on, so the information, keys and capacity read below stay true
   // while the grow is prepared.
   DiskLibError err = DiskLib_Open(path, DISKLIB_FLAG_LOCK, keyRing, &disk.handle);
   if (DISKLIB_FAILED(err)) {
      LogFailure(LGPFX "Unable to open disk '%s' : %s (%d).\n", state.path, err);
      return err;
   }
   ChainInfo chain;
   err = DiskLib_GetInfo(disk.handle, &state.info);
   if (!DISKLIB_FAILED(err)) {
      err = chain.Read(disk.handle);
   }
   if (DISKLIB_FAILED(err)) {
      LogFailure(LGPFX "Unable to get information for '%s' : %s (%d).\n", state.path, err);
      return err;
   }
   char *adapter = NULL;
   err = DiskLib_DBGet(disk.handle, "adapterType", &adapter);
   if (!DISKLIB_FAILED(err) && adapter == NULL) {
      err = Err(DISKLIBERR_INVAL);
   }
   if (DISKLIB_FAILED(err)) {
      LogFailure(LGPFX "Unable to get adaptertype for '%s' : %s (%d)\n", state.path, err);
      return err;
   }
   state.adapterType = DiskLib_AdapterTypeFromString(adapter);
   free(adapter);
   err = ReadKeys(disk.handle, &state);
   if (DISKLIB_FAILED(err)) {
      return err;
   }

   const DiskLinkInfo *top = chain.info->linkInfo[0];
   const uint64 capacity = state.info->capacity;
   std::string typeName = TakeString(DiskLib_CreateTypeToString(top->createType));
   std::string oldSize = TakeString(StrUtil_FormatSizeInBytes(capacity * 512));
   std::string newSize = TakeString(StrUtil_FormatSizeInBytes(newCapacity * 512));
   Log(LGPFX "Growing disk '%s' : createType = %s\n", path, typeName.c_str());
   Log(LGPFX "Growing disk '%s' : capacity = %lld sectors - %s\n", path, (long long)capacity,
       oldSize.c_str());
   Log(LGPFX "Growing disk '%s' : new capacity = %lld sectors - %s\n", path,
       (long long)newCapacity, newSize.c_str());
   // Compared before rounding, so asking for the present size is refused even if rounding would
   // have made it larger.
   if (newCapacity <= capacity) {
      Log(LGPFX "capacity needs to be bigger than : %lld (%lld)\n.", (long long)capacity,
          (long long)newCapacity);
      return Err(DISKLIBERR_INVAL);
   }
   // Zero when the link has no extents; the test below then skips the rounding and with it a
   // division by zero.
   const uint64 grainSize = top->numExtents > 0 ? top->extents[0]->grainSize : 0;
   if (DiskLibCreateTypeHasGrains(top->createType) && grainSize != 0) {
      // Rounds up to whole grains: 1000 sectors with a grain of 128 give (1000 + 127) / 128 = 8
      // grains, or 1024 sectors.
      newCapacity = (newCapacity + grainSize - 1) / grainSize * grainSize;
   }
   if (!DiskLibCreateTypeIsGrowable(top->createType)) {
      Log(LGPFX "Grow operation not implemented for createType = %s\n", typeName.c_str());
      return Err(DISKLIBERR_INVAL);
   }
   /* The geometry is known before any file changes, so a size without one stops here. */
   if (!DiskGeo_Compute(state.adapterType, newCapacity, &state.geometry)) {
      Log(LGPFX "Invalid disk size of %lld sectors specified\n", (long long)newCapacity);
      return Err(DISKLIBERR_INVAL);
   }

   if (top->createType == DISKLIB_CREATETYPE_MONOLITHIC_SPARSE) {
      // Clearing disk.handle hands ownership over; otherwise the scope would close the handle a
      // second time. The chain information stays with this function, so top remains valid during
      // the copy.
      DiskLibHandle open = disk.handle;
      disk.handle = NULL;   /* the copy closes it */
      return GrowByCopy(open, &state, top, newCapacity, grainSize, progressFn, progressData);
   }
   if (top->createType == DISKLIB_CREATETYPE_ARFS) {
      return Err(DISKLIBERR_NOTSUPPORTED);
   }

   int count = 0;
   Bool inPlace = FALSE;
   DiskLibExtentCreateParam *extents = NewExtents(disk.handle, chain.info, &state, newCapacity,
                                                  grainSize, &count, &inPlace);
   // Made just for the space check. It borrows the extent list and the descriptor name, so nothing
   // is freed through it.
   DiskLibCreateParam custom = {};
   custom.adapterType = state.adapterType;
   custom.createType = DISKLIB_CREATETYPE_CUSTOM;
   custom.descriptorFile = top->descriptorFileName;
   custom.u.custom.numExtents = count;
   custom.u.custom.extents = extents;
   // New extent files must fit on the file system before any of them is created. A grow in place
   // skips this check, as it creates no file.
   if (!inPlace) {
      err = DiskLibCheckCreateSpace(&custom);
   }
   if (!DISKLIB_FAILED(err)) {
      err = Ops(disk.handle)->Grow(disk.handle->chain, extents, count, state.adapterType,
                                   inPlace, progressFn, progressData);
      if (DISKLIB_FAILED(err)) {
         LogFailure(LGPFX "Unable to grow disk '%s' : %s (%d).\n", state.path, err);
      }
   }
   // The list is freed whether or not the grow succeeded. The disk is then closed by hand so that
   // a late write error is reported, unless the grow has already failed.
   DiskLibFreeExtentList(extents, count);
   DiskLibError closed = disk.Close();
   return DISKLIB_FAILED(err) ? err : closed;
}

}  // namespace

DiskLibError
DiskLib_Grow(const char *path, struct UserRing *keyRing, uint64 newCapacity,
             DiskLibProgressFunc progressFn, void *progressData)
{
   if (!DiskLibIsInitialized()) {
      return Err(DISKLIBERR_NOINIT);
   }
   if (path == NULL) {
      return Err(DISKLIBERR_INVAL);
   }
   DiskLibError err = GrowInt(path, keyRing, newCapacity, progressFn, progressData);
   if (DISKLIB_FAILED(err)) {
      Log(LGPFX "Failed to grow disk '%s' : %s (%d).\n", path, DiskLib_Err2String(err),
          (int)err);
   }
   return err;
}

/* ---------------------------------------------------------------------------------------
 * Space for a copy; encrypted operations
 */

DiskLibError
DiskLib_SpaceNeededForCopy(DiskLibHandle handle, const DiskLibCreateType *targetType,
                           uint64 *bytes)
{
   if (bytes == NULL || !DiskLibHandleIsValid(handle)) {
      return Err(DISKLIBERR_INVAL);
   }
   ChainInfo chain;
   DiskLibError err = chain.Read(handle);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   const DiskChainInfo *info = chain.info;
   // Link 0 is the top of the chain and the last one its base. The base decides the default type
   // of the copy, the top gives the capacity.
   const uint32 base = info->numLinks - 1;
   const DiskLibCreateType baseType = info->linkInfo[base]->createType;
   const DiskLibCreateType effective = targetType != NULL ? *targetType : baseType;
   const uint64 capacity = info->linkInfo[0]->capacity;
   // Without grains on both sides, or with an ARFS target, the estimate is the full capacity in
   // bytes and no allocation map is read.
   if (!DiskLibCreateTypeHasGrains(baseType) ||
       (targetType != NULL && !DiskLibCreateTypeHasGrains(*targetType)) ||
       DiskLibCreateTypeIsARFS(effective)) {
      *bytes = capacity * 512;
      return err;
   }
   const uint64 g = DiskLibMinGrainSize(info, base, 0);
   // One bit for each grain, with a partly filled last grain counted whole: 1000 sectors at 128
   // per grain need 8 bits.
   BitVector *map = BitVector_Alloc((uint32)((capacity + g - 1) / g));
   ASSERT_MEM_ALLOC(map);
   uint64 metadata = 0;
   // Covers all links together, so a grain present in several of them sets one bit and is counted
   // once, as a copy writes it once.
   err = Ops(handle)->GetAllocationMap(handle->chain, 0, info->numLinks, g, map, &metadata);
   if (!DISKLIB_FAILED(err)) {
      // The sum is in sectors until the final multiplication. With g = 128, 3 grains set, 200
      // sectors of metadata and a reserve of 100, it is (384 + 200 + 100) * 512 = 350208 bytes.
      // When the map cannot be read, the output is left unset.
      uint64 set = 0;
      for (uint32 i = 0; i < map->numBits; i++) {
         set += BitVector_Test(map, i) ? 1 : 0;
      }
      *bytes = (g * set + metadata + DiskLibGetOptions()->createSpaceReserve) * 512;
   }
   BitVector_Free(map);
   return err;
}

DiskLibError
DiskLib_Rekey(DiskLibHandle handle, struct UserRing *keyRing)
{
   DiskLibError err = CheckHandle(handle);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // A missing or empty ring is refused before the chain is touched, since it holds no key under
   // which the disk could be opened afterwards.
   if (keyRing == NULL || UserRing_IsEmpty(keyRing)) {
      return Err(DISKLIBERR_NOKEY);
   }
   Log(LGPFX "Rekey chain %p.\n", (void *)handle);
   return Ops(handle)->Rekey(handle->chain, NULL, keyRing);
}

// Unlike DiskLib_Rekey, this does not test the ring: NULL or an empty one is passed on, and the
// chain operation decides what becomes of it.
DiskLibError
DiskLib_ReencryptDescriptor(DiskLibHandle handle, struct UserRing *keyRing)
{
   if (!DiskLibHandleIsValid(handle)) {
      Log(LGPFX "incorrect ReencryptDescriptor operation\n");
      return Err(DISKLIBERR_INVAL);
   }
   return Ops(handle)->ReencryptDescriptor(handle->chain, keyRing);
}
