/*
 * Disk creation: from a create request to the list of extents with their names and sizes,
 * the free-space check, the chain's create, and the settings that finish a new disk.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "create.h"
#include "linkInt.h"
#include "deviceCreate.h"
#include "extentOps.h"
#include "cryptoError.h"
#include "cryptoRegistry.h"
#include "diskGeo.h"
#include "file.h"
#include "fileIO.h"
#include "log.h"
#include "partition.h"
#include "str.h"
#include "util_alloc.h"
#include "checks.h"

#define LGPFX "DISKLIB-LIB   : "

namespace {

const uint64 SECTOR = 512;
// Both device builders refuse a capacity equal to this limit, so the largest device they accept
// has 4294967295 sectors, one sector short of 2 TiB.
const uint64 DEVICE_LIMIT = 4294967296ULL;   /* sectors of a device disk */

// NULL means that DiskLibFreeSpace asks the file system. Unlike activeFiles this is one variable
// for the whole process, so a replacement function affects creates on every thread.
DiskLibFreeSpaceFunc freeSpaceFn = NULL;

// Declared ahead so that the pointer below can name it. DiskLibCreateInt points activeFiles at its
// own list for the duration of BuildByType and then restores the outer one, so DiskLibCreateCustom
// notes files for the innermost create.
class NewFiles;
/* The files of the create in progress on this thread (creates nest: a clone's create). */
thread_local NewFiles *activeFiles = NULL;

DiskLibError
Err(uint32 code)
{
   return DiskLib_MakeError(code, 0);
}

void
LogNotTested(int line)
{
   // The caller passes its own __LINE__; the macro used here would report this function's line at
   // each call.
   Log("NOT_TESTED %s:%d\n", __FILE__, line);
}

/* The new content ID: the two halves of the time-stamp counter folded together; never the
 * "no parent" value, which would make the disk look like a base without content. */
uint32
NewContentID(void)
{
   uint64 tsc = DiskLibReadTimeStamp();
   uint32 cid = (uint32)tsc ^ (uint32)(tsc >> 32);
   // One value is remapped and the rest pass unchanged. For example, a counter of
   // 0x0000000100000003 folds to 3 ^ 1 = 2.
   return cid == DISKLIB_CID_NOPARENT ? cid - 1 : cid;
}

/* The extension of base for split names: from the last "." of the file-name part. */
size_t
ExtensionStart(const char *base)
{
   // Answers an index into base, or its full length when the name has no dot, so base + index is
   // then an empty extension. "/vm/disk.img" gives 8; "/a.b/disk" gives 9, because the dot belongs
   // to a directory.
   size_t len = strlen(base);
   const char *slash = strrchr(base, '/');
   const char *name = slash != NULL ? slash + 1 : base;
   const char *dot = strrchr(name, '.');
   return dot != NULL ? (size_t)(dot - base) : len;
}

/*
 * The files a create will make that are not there yet, with their lock directories, so
 * that a failure can take back everything the create left behind, whatever layer failed.
 */
class NewFiles {
public:
   // Has to be called before the file is made. A path that already exists is taken as belonging to
   // someone else and is left out, which is what keeps Remove from deleting a disk that was there
   // before the create. Block devices are left out for the same reason.
   void Note(const char *path)
   {
      if (path == NULL || IsBlockDevice(path) || File_Exists(path)) {
         return;
      }
      std::string lock = std::string(path) + ".lck";
      struct stat st;
      // lstat looks at the name itself, so a symbolic link called "<path>.lck" counts as already
      // there even when its target is gone, and Remove then leaves it alone.
      entries.push_back({path, lock, lstat(lock.c_str(), &st) != 0});
   }

   // Existence is tested again because the create may have failed before it reached this file. A
   // file that can't be unlinked is logged and the loop goes on, so one failure does not keep the
   // other entries from being taken back.
   void Remove() const
   {
      for (const Entry &e : entries) {
         if (File_Exists(e.path.c_str()) && File_Unlink(e.path.c_str()) != 0) {
            Log(LGPFX "Could not remove '%s' after a failed create.\n", e.path.c_str());
         }
         if (e.lockIsNew) {
            RemoveLockDirectory(e.lock);
         }
      }
   }

private:
   struct Entry {
      std::string path;
      std::string lock;
      Bool lockIsNew;
   };

   /* A lock directory that did not exist before the create held only this process's
    * member files. */
   static void RemoveLockDirectory(const std::string &dir)
   {
      DIR *d = opendir(dir.c_str());
      // Nothing to do when the create failed before it took this lock, or when the directory is
      // already gone.
      if (d == NULL) {
         return;
      }
      for (struct dirent *de = readdir(d); de != NULL; de = readdir(d)) {
         if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0) {
            unlink((dir + "/" + de->d_name).c_str());
         }
      }
      closedir(d);
      // The result is ignored on purpose of the cleanup: rmdir refuses a directory that still
      // holds something, such as a subdirectory that unlink could not remove, and the directory
      // then stays.
      rmdir(dir.c_str());
   }

   std::vector<Entry> entries;
};

// Lists the files that the chain's create will make itself. A flat extent with create unset lies
// over storage that exists already, such as a device, and must not end up in the list. A NULL
// descriptorFile is dropped by Note.
void
NoteCustomFiles(const DiskLibCreateParam *param, NewFiles *files)
{
   files->Note(param->descriptorFile);
   for (int i = 0; i < param->u.custom.numExtents; i++) {
      const DiskLibExtentCreateParam *e = &param->u.custom.extents[i];
      Bool makes = e->type == EXTENT_SPARSE || (e->type == EXTENT_FLAT && e->u.flat.create);
      if (makes) {
         files->Note(e->backingFile);
      }
   }
}

/* What the settings step needs from the build. */
struct BuildResult {
   DiskGeometry geometry = {0, 0, 0};
   // Zero cylinders mean that no separate BIOS geometry is known, and ApplySettings then writes
   // none. The two device builders are the ones that fill it.
   DiskGeometry biosGeometry = {0, 0, 0};
   // Makes ApplySettings store "thinProvisioned" in the disk database; set for flat and ARFS disks
   // that allocate on demand.
   Bool thin = FALSE;
};

// Wraps an extent list in a custom request, the one form DiskLibCreateCustom accepts. The copy is
// shallow: names, extents and the encryption block stay the caller's and must outlive the create.
// Sharing the encryption block also carries along the data key list made by DiskLibCreateInt. A
// NULL descriptorFile asks for no separate descriptor.
DiskLibCreateParam
CustomFrom(const DiskLibCreateParam *param, const char *descriptorFile,
           DiskLibExtentCreateParam *extents, int count)
{
   DiskLibCreateParam custom;
   memset(&custom, 0, sizeof custom);
   custom.adapterType = param->adapterType;
   custom.createType = DISKLIB_CREATETYPE_CUSTOM;
   custom.genLink = param->genLink;
   custom.encryption = param->encryption;
   custom.descriptorFile = descriptorFile;
   custom.u.custom.numExtents = count;
   custom.u.custom.extents = extents;
   return custom;
}

DiskLibExtentCreateParam *
NewExtents(int count)
{
   // The zeroed memory matters: DiskLibFreeExtentList frees legacyMagic of each sparse extent, and
   // the split sparse builder leaves that field untouched, so it has to start as NULL.
   return (DiskLibExtentCreateParam *)Util_SafeCalloc(count, sizeof(DiskLibExtentCreateParam));
}

// BuildByType calls this before it starts building, so a capacity that the adapter's geometry
// can't express is refused while there is still nothing on disk to take back.
Bool
ComputeGeometry(const DiskLibCreateParam *param, uint64 capacity, DiskGeometry *geometry)
{
   if (!DiskGeo_Compute(param->adapterType, capacity, geometry)) {
      Log(LGPFX "Invalid disk size of %lld sectors specified\n", (long long)capacity);
      return FALSE;
   }
   return TRUE;
}

DiskLibError
CheckDeviceAdapter(const DiskLibCreateParam *param, Bool isIDE)
{
   // An IDE device needs the IDE adapter, and any other device needs an adapter that is not IDE.
   // Comparing isIDE with FALSE first reduces it to true or false, so a nonzero value other than 1
   // still compares correctly.
   if ((param->adapterType == DISKLIB_ADAPTER_IDE) != (isIDE != FALSE)) {
      LogNotTested(__LINE__);
      Log(LGPFX "Mismatched adapter type (%d vs %d)\n", param->adapterType, isIDE ? 1 : 0);
      return Err(DISKLIBERR_INVALIDDEVICE);
   }
   return Err(DISKLIBERR_SUCCESS);
}

DiskLibError
CreateFullDevice(DiskLibCreateParam *param, DiskLibProgressFunc progressFn, void *progressData,
                 BuildResult *build)
{
   const char *device = param->u.fullDevice.devicePath;
   if (device == NULL) {
      return Err(DISKLIBERR_INVAL);
   }
   uint64 capacity = 0;
   Bool isIDE = FALSE;
   // The geometries come from the device instead of being computed from the capacity, and go
   // straight into build, from where ApplySettings records them.
   DiskLibError err = GetDeviceFacts(device, &capacity, &build->geometry, &build->biosGeometry,
                                     &isIDE);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   if (capacity >= DEVICE_LIMIT) {
      Log(LGPFX "Full device disk too big (%lld, max: %lld)\n", (long long)capacity,
          (long long)DEVICE_LIMIT);
      return Err(DISKLIBERR_RAWTOOBIG);
   }
   err = CheckDeviceAdapter(param, isIDE);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   DiskLibExtentCreateParam extent;
   memset(&extent, 0, sizeof extent);
   extent.backingFile = device;
   extent.perm = DISKLIB_PERM_RW;
   extent.length = capacity;
   extent.type = EXTENT_FLAT;
   // The device itself is the backing file. With create unset, NoteCustomFiles skips it and a
   // failed create won't try to remove it.
   extent.u.flat.create = FALSE;
   extent.u.flat.allocate = DISKLIB_ALLOC_ON_DEMAND_ALLOCATE;
   DiskLibCreateParam custom = CustomFrom(param, param->descriptorFile, &extent, 1);
   return DiskLibCreateCustom(&custom, progressFn, progressData);
}

/* The extents of a partitioned-device disk, one step of the walk over the device. */
class PartitionLayout {
public:
   // The extents hold bare pointers to these names, so the layout has to stay alive until
   // DiskLibCreateCustom has returned.
   ~PartitionLayout()
   {
      for (char *name : names) {
         free(name);
      }
   }

   // Stores the file pointer without copying the string. An allocated name therefore goes through
   // Keep first, while constants and the caller's device path can be passed as they are. The flat
   // settings share a union with those of other types, so they are set for flat extents alone.
   void Add(const char *file, uint64 length, int type, Bool flatCreate, uint64 offset)
   {
      DiskLibExtentCreateParam e;
      memset(&e, 0, sizeof e);
      e.backingFile = file;
      e.perm = DISKLIB_PERM_RW;
      e.length = length;
      e.type = type;
      if (type == EXTENT_FLAT) {
         e.u.flat.create = flatCreate;
         e.u.flat.backingFileOffset = offset;
         e.u.flat.allocate = DISKLIB_ALLOC_ON_DEMAND_ALLOCATE;
      }
      extents.push_back(e);
   }

   // Takes ownership of a malloc'ed name and hands the same pointer back, so that it can be used
   // directly as an argument of Add.
   const char *Keep(char *name)
   {
      names.push_back(name);
      return name;
   }

   std::vector<DiskLibExtentCreateParam> extents;

private:
   std::vector<char *> names;
};

// Walks the device from sector 0 to its capacity and adds one extent per step, each starting where
// the last one ended. Selected partitions map to the device, sectors of partition tables map to a
// side file with copies of them, and everything else reads as zeros. The side file is written
// after the walk and before the chain is created over it. The partitions must be sorted by start
// sector.
DiskLibError
CreatePartitionedDevice(DiskLibCreateParam *param, DiskLibProgressFunc progressFn,
                        void *progressData, BuildResult *build, NewFiles *files)
{
   DevicePartitionList *list = param->u.partitionedDevice.partitions;
   if (list == NULL || list->facts == NULL || param->descriptorFile == NULL) {
      return Err(DISKLIBERR_INVAL);
   }
   DeviceFacts *facts = list->facts;
   if (facts->capacity >= DEVICE_LIMIT) {
      Log(LGPFX "Partitioned device disk too big (%lld, max: %lld)\n",
          (long long)facts->capacity, (long long)DEVICE_LIMIT);
      return Err(DISKLIBERR_RAWTOOBIG);
   }
   DiskLibError err = CheckDeviceAdapter(param, facts->isIDE);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   build->geometry = facts->geometry;
   build->biosGeometry = facts->biosGeometry;
   // The sector count of the geometry caps the length of a table extent in the walk below, so a
   // zero here would produce an empty extent.
   if (facts->partitionTable == NULL || facts->geometry.sectors == 0 ||
       list->devicePath == NULL) {
      return Err(DISKLIBERR_INVAL);
   }

   PartitionLayout layout;
   // A descriptor "disk.img" gives "disk-pt.img".
   const char *ptName = layout.Keep(DiskLibMakeExtentFileName(param->descriptorFile, -1, "pt"));
   const uint64 capacity = facts->capacity;
   int nextPart = 0;
   int nextTable = 0;
   for (uint64 cur = 0; cur < capacity;) {
      // Tables that lie behind cur were covered by an extent already added, for instance one
      // inside a partition. They are stepped over, not removed, because nextTable is also the
      // index of the table's slot in the side file.
      while (nextTable < facts->numTables && facts->tableSectors[nextTable] < cur) {
         nextTable++;
      }
      // Once the partitions are used up, capacity stands in as the next start, which the loop
      // condition keeps above cur.
      uint64 partStart = nextPart < list->numPartitions ? list->partitions[nextPart].start
                                                        : capacity;
      // Catches overlapping and unsorted partitions alike. After a partition at 63 with 100
      // sectors cur is 163, so a next start of 150 is refused.
      if (partStart < cur) {
         Log(LGPFX "Partitions overlap at sector %lld\n", (long long)partStart);
         return Err(DISKLIBERR_INVALIDPARTITIONTABLE);
      }
      uint64 length;
      if (nextPart >= list->numPartitions) {
         // Behind the last partition the rest of the device becomes a single zero extent,
         // including any table sectors found there.
         length = capacity - cur;
         layout.Add(DISKLIB_ZERO_EXTENT_NAME, length, EXTENT_ZERO, FALSE, 0);
      } else if (partStart == cur) {
         // A partition is tested for before a table, so when both start at the same sector the
         // partition wins and the table is stepped over on the next round.
         DevicePartition *p = &list->partitions[nextPart++];
         length = p->size;
         if (p->selected) {
            // A partition with a device node of its own is used from offset 0 of that node.
            // Otherwise the same sectors are reached through the whole device at the partition's
            // start.
            char *node = DeviceCreateMacos_GetPartitionDevice(list->devicePath, p);
            if (node != NULL) {
               layout.Add(layout.Keep(node), length, EXTENT_FLAT, FALSE, 0);
            } else {
               layout.Add(list->devicePath, length, EXTENT_FLAT, FALSE, p->start);
            }
         } else {
            layout.Add(DISKLIB_ZERO_EXTENT_NAME, length, EXTENT_ZERO, FALSE, 0);
            // An unselected partition reads as zeros, so its table entry is hidden as well. This
            // changes the caller's table and has to happen during the walk, before the table
            // copies are written to the side file.
            if (!Partition_HideEntry(facts->partitionTable, p->entry)) {
               Log(LGPFX "Couldn't hide partition\n");
               return Err(DISKLIBERR_INVAL);
            }
         }
      } else if (nextTable < facts->numTables && facts->tableSectors[nextTable] == cur) {
         // A table extent takes at most one track and stops short of the next partition. With 63
         // sectors per track, a table at 0 and a partition at 2048, it is 63 sectors long and the
         // next step fills 63 to 2048 with zeros.
         length = MIN(partStart - cur, (uint64)facts->geometry.sectors);
         // Each table has a slot of fixed size in the side file, so table number 2 starts at
         // sector 2 * PARTITION_TABLE_SECTORS, however short its extent is.
         layout.Add(ptName, length, EXTENT_FLAT, FALSE,
                    (uint64)PARTITION_TABLE_SECTORS * nextTable);
         nextTable++;
      } else {
         // The gap runs to the nearer of the next partition and the next table. Both lie beyond
         // cur at this point, because the earlier branches took the equal cases and tables behind
         // cur were stepped over, so the length is above zero and the walk moves on.
         uint64 end = partStart;
         if (nextTable < facts->numTables) {
            end = MIN(end, facts->tableSectors[nextTable]);
         }
         length = end - cur;
         layout.Add(DISKLIB_ZERO_EXTENT_NAME, length, EXTENT_ZERO, FALSE, 0);
      }
      cur += length;
   }

   const PartitionTable *table = facts->partitionTable;
   // The offsets given to the table extents assume exactly one copy per table sector, stored in
   // the order of tableSectors. A different count or size would shift tables into each other's
   // slots.
   ASSERT(table->numCopies == facts->numTables &&
          DynBuf_GetSize(&table->copies) == (size_t)facts->numTables * PARTITION_COPY_SIZE);
   // Noted here because the extents over this file have create unset, so NoteCustomFiles passes
   // over it. It must come before the open, which makes the file exist.
   files->Note(ptName);
   FileIOHandle fd;
   FileIO_Invalidate(&fd);
   FileIOResult fr = FileIO_Open(&fd, ptName, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                 FILEIO_OPEN_CREATE_SAFE);
   if (fr != FILEIO_SUCCESS) {
      Log(LGPFX "Couldn't create partition table backing file.\n");
      return DiskLib_MakeErrorFromFileIO(fr);
   }
   fr = FileIO_Write(&fd, DynBuf_Get(&table->copies), DynBuf_GetSize(&table->copies), NULL);
   FileIO_Close(&fd);
   if (fr != FILEIO_SUCCESS) {
      File_Unlink(ptName);
      Log(LGPFX "Failed to write partition table. (%d)\n", (int)fr);
      return DiskLib_MakeErrorFromFileIO(fr);
   }

   DiskLibCreateParam custom = CustomFrom(param, param->descriptorFile, layout.extents.data(),
                                          (int)layout.extents.size());
   return DiskLibCreateCustom(&custom, progressFn, progressData);
}

// Turns an ARFS request into a custom one with a single extent. The create type decides the extent
// type, the suffix of the extent's file name and whether a device path is required.
DiskLibError
CreateARFS(DiskLibCreateParam *param, DiskLibProgressFunc progressFn, void *progressData)
{
   const DiskLibCreateType type = param->createType;
   ASSERT(DiskLibCreateTypeIsARFS(type));
   if (type == DISKLIB_CREATETYPE_ARFS_LEGACY || type == DISKLIB_CREATETYPE_ARFS_LEGACY_SPARSE) {
      Warning(LGPFX ":CreateARFS: creation of legacy disks not supported\n");
      return Err(DISKLIBERR_NOTSUPPORTED);
   }
   // The two settings contradict each other: one leaves space unallocated until it is written, the
   // other asks for all of it up front.
   if (param->u.arfs.allocateOnDemand && param->u.arfs.scrubbedPreallocate) {
      Warning(LGPFX ":CreateARFS: allocate-on-demand and scrubbed-preallocated shouldn't be "
              "used simultaneously\n");
      return Err(DISKLIBERR_INVAL);
   }

   const char *kind = NULL;
   int extentType = EXTENT_ARFS;
   Bool usesDevice = FALSE;
   switch (type) {
   case DISKLIB_CREATETYPE_ARFS: kind = "flat"; extentType = EXTENT_ARFS; break;
   case DISKLIB_CREATETYPE_ARFS_SPARSE: kind = "delta"; extentType = EXTENT_ARFSSPARSE; break;
   case DISKLIB_CREATETYPE_ARFS_RDM:
      kind = "rdm"; extentType = EXTENT_ARFSRDM; usesDevice = TRUE; break;
   case DISKLIB_CREATETYPE_ARFS_PASSTHROUGH_RDM:
      kind = "rdmp"; extentType = EXTENT_ARFSRDM; usesDevice = TRUE; break;
   case DISKLIB_CREATETYPE_ARFS_FLAT_DELTA:
      kind = "flatdelta"; extentType = EXTENT_ARFSFLATDELTA; break;
   // kind stays NULL here, which makes the device path itself the name of the extent below.
   case DISKLIB_CREATETYPE_ARFS_RAW: extentType = EXTENT_ARFSRAW; usesDevice = TRUE; break;
   default: NOT_REACHED();
   }
   if (param->descriptorFile == NULL || (usesDevice && param->u.arfs.devicePath == NULL)) {
      return Err(DISKLIBERR_INVAL);
   }

   // Both branches yield an allocated string, so the single free after the create fits either
   // case.
   char *name = kind != NULL ? DiskLibARFSExtentName(param->descriptorFile, kind)
                             : Util_SafeStrdup(param->u.arfs.devicePath);
   DiskLibExtentCreateParam extent;
   memset(&extent, 0, sizeof extent);
   extent.backingFile = name;
   extent.perm = DISKLIB_PERM_RW;
   extent.length = param->u.arfs.capacity;
   extent.type = extentType;
   extent.u.arfs.allocateOnDemand = param->u.arfs.allocateOnDemand;
   extent.u.arfs.scrubbedPreallocate = param->u.arfs.scrubbedPreallocate;
   extent.u.arfs.cowGran = param->u.arfs.cowGran;
   extent.u.arfs.devicePath = usesDevice ? param->u.arfs.devicePath : NULL;
   DiskLibCreateParam custom = CustomFrom(param, param->descriptorFile, &extent, 1);
   DiskLibError err = DiskLibCreateCustom(&custom, progressFn, progressData);
   free(name);
   return err;
}

/* Builds and creates the disk by its type; fills what the settings need. */
DiskLibError
BuildByType(DiskLibCreateParam *param, Bool isClone, DiskLibProgressFunc progressFn,
            void *progressData, BuildResult *build, NewFiles *files)
{
   const DiskLibCreateType type = param->createType;
   // This is 0 for the custom and the two device types. The custom case adds up its extents
   // instead, and the device builders ask the device or use the facts in the request.
   uint64 capacity = DiskLibCreateParamCapacity(param);

   switch (type) {
   case DISKLIB_CREATETYPE_CUSTOM: {
      capacity = 0;
      for (int i = 0; i < param->u.custom.numExtents; i++) {
         capacity += param->u.custom.extents[i].length;
      }
      if (!ComputeGeometry(param, capacity, &build->geometry)) {
         return Err(DISKLIBERR_INVAL);
      }
      return DiskLibCreateCustom(param, progressFn, progressData);
   }
   case DISKLIB_CREATETYPE_MONOLITHIC_SPARSE:
      if (!ComputeGeometry(param, capacity, &build->geometry)) {
         return Err(DISKLIBERR_INVAL);
      }
      return DiskLibCreateMonolithicSparse(param, progressFn, progressData);
   case DISKLIB_CREATETYPE_MONOLITHIC_FLAT: {
      build->thin = param->u.flat.allocate == DISKLIB_ALLOC_ON_DEMAND_ALLOCATE;
      if (!ComputeGeometry(param, capacity, &build->geometry)) {
         return Err(DISKLIBERR_INVAL);
      }
      DiskLibExtentCreateParam *extent =
         DiskLibMonolithicFlatExtent(param->descriptorFile, capacity, param->u.flat.allocate,
                                     isClone);
      DiskLibCreateParam custom = CustomFrom(param, param->descriptorFile, extent, 1);
      DiskLibError err = DiskLibCreateCustom(&custom, progressFn, progressData);
      // custom borrows both the extent and its name, so they can't be freed until the create has
      // returned. The split cases below follow the same order.
      DiskLibFreeExtentList(extent, 1);
      return err;
   }
   case DISKLIB_CREATETYPE_LEGACY_SPARSE:
      if (!ComputeGeometry(param, capacity, &build->geometry)) {
         return Err(DISKLIBERR_INVAL);
      }
      return DiskLibCreateLegacySparse(param, progressFn, progressData, TRUE);
   case DISKLIB_CREATETYPE_TWOGBMAX_SPARSE: {
      if (!ComputeGeometry(param, capacity, &build->geometry)) {
         return Err(DISKLIBERR_INVAL);
      }
      int count = 0;
      DiskLibExtentCreateParam *extents =
         DiskLibSplitSparseExtents(param->descriptorFile, capacity, param->u.sparse.grainSize,
                                   param->u.sparse.compressionAlgorithm, &count);
      DiskLibCreateParam custom = CustomFrom(param, param->descriptorFile, extents, count);
      DiskLibError err = DiskLibCreateCustom(&custom, progressFn, progressData);
      DiskLibFreeExtentList(extents, count);
      return err;
   }
   case DISKLIB_CREATETYPE_TWOGBMAX_FLAT: {
      if (!ComputeGeometry(param, capacity, &build->geometry)) {
         return Err(DISKLIBERR_INVAL);
      }
      int count = 0;
      DiskLibExtentCreateParam *extents =
         DiskLibSplitFlatExtents(param->descriptorFile, capacity, param->u.splitFlat.preallocate,
                                 isClone, &count);
      DiskLibCreateParam custom = CustomFrom(param, param->descriptorFile, extents, count);
      DiskLibError err = DiskLibCreateCustom(&custom, progressFn, progressData);
      DiskLibFreeExtentList(extents, count);
      return err;
   }
   case DISKLIB_CREATETYPE_FULL_DEVICE:
      return CreateFullDevice(param, progressFn, progressData, build);
   case DISKLIB_CREATETYPE_PARTITIONED_DEVICE:
      return CreatePartitionedDevice(param, progressFn, progressData, build, files);
   case DISKLIB_CREATETYPE_ARFS:
      // The fall through shares the geometry and the build with the other two types, which leave
      // thin unset.
      build->thin = param->u.arfs.allocateOnDemand;
      /* fall through */
   case DISKLIB_CREATETYPE_ARFS_SPARSE:
   case DISKLIB_CREATETYPE_ARFS_FLAT_DELTA:
      if (!ComputeGeometry(param, capacity, &build->geometry)) {
         return Err(DISKLIBERR_INVAL);
      }
      return CreateARFS(param, progressFn, progressData);
   case DISKLIB_CREATETYPE_ARFS_RDM:
   case DISKLIB_CREATETYPE_ARFS_PASSTHROUGH_RDM:
   case DISKLIB_CREATETYPE_ARFS_RAW: {
      int64 size = File_GetSize(param->u.arfs.devicePath);
      // The device decides the capacity, and the request is overwritten with it because CreateARFS
      // reads it from there. Bytes are rounded down to whole sectors: 1000000 bytes give 1953. A
      // negative size, meaning a failed query, gives 0.
      param->u.arfs.capacity = size > 0 ? (uint64)size / SECTOR : 0;
      // A pass-through device that reports exactly 0 bytes gets 8192 sectors (4 MiB), so that a
      // geometry can be computed. A negative size does not qualify.
      if (size == 0 && type == DISKLIB_CREATETYPE_ARFS_PASSTHROUGH_RDM) {
         param->u.arfs.capacity = 8192;
      }
      if (!ComputeGeometry(param, param->u.arfs.capacity, &build->geometry)) {
         return Err(DISKLIBERR_INVAL);
      }
      return CreateARFS(param, progressFn, progressData);
   }
   case DISKLIB_CREATETYPE_ARFS_LEGACY:
   case DISKLIB_CREATETYPE_ARFS_LEGACY_SPARSE:
      return Err(DISKLIBERR_NOTSUPPORTED);
   default:
      Log(LGPFX "Invalid create type (%d)\n", type);
      return Err(DISKLIBERR_INVAL);
   }
}

/* Gives a freshly built disk its final create type, content IDs, geometry and keys. */
DiskLibError
ApplySettings(const DiskLibCreateParam *param, const BuildResult &build)
{
   // The disk is opened again by its descriptor file. A custom disk without one is opened through
   // its first extent, which then has to carry the descriptor.
   const char *name = param->descriptorFile;
   if (name == NULL && param->createType == DISKLIB_CREATETYPE_CUSTOM &&
       param->u.custom.numExtents > 0) {
      name = param->u.custom.extents[0].backingFile;
   }
   /* The request's ring opens the new disk's data keys, or the encrypted descriptor of a
    * copy of plain data (a grow's). */
   struct UserRing *ring = param->encryption != NULL ? param->encryption->keyRing : NULL;
   DiskLibHandle handle = NULL;
   DiskLibError err = DiskLib_Open(name, DISKLIB_FLAG_DESCRIBE_ONLY, ring, &handle);
   if (DISKLIB_FAILED(err)) {
      return err;
   }

   /* The settings reach the descriptor in one write, at the close. */
   DiskLinkDescriptorWriteHold hold;
   DiskLibInfo *info = NULL;
   err = DiskLib_GetInfo(handle, &info);
   if (!DISKLIB_FAILED(err)) {
      ASSERT(info->parentFileNameHint == NULL);
      // Most types are built through CustomFrom, whose request says "custom"; the type the caller
      // asked for is put back here.
      info->createType = param->createType;
      info->CID = NewContentID();
      info->parentCID = DISKLIB_CID_NOPARENT;
      err = DiskLib_SetInfo(handle, info);
      DiskLib_FreeInfo(info);
   }
   // From here on each step runs only if those before it succeeded. There is no early return, so
   // the handle reaches DiskLib_Close after a failure too.
   if (!DISKLIB_FAILED(err)) {
      err = DiskLib_SetGeometry(handle, &build.geometry, FALSE);
   }
   if (!DISKLIB_FAILED(err) && build.biosGeometry.cylinders != 0) {
      err = DiskLib_SetGeometry(handle, &build.biosGeometry, TRUE);
   }
   if (!DISKLIB_FAILED(err)) {
      char *adapter = DiskLib_AdapterTypeToString(param->adapterType);
      err = DiskLib_DBSet(handle, "adapterType", adapter);
      free(adapter);
   }
   if (!DISKLIB_FAILED(err) && build.thin) {
      err = DiskLib_DBSet(handle, "thinProvisioned", "1");
   }
   DiskLibError closeErr = DiskLib_Close(handle);
   // An error from the settings wins, being the first cause. Otherwise the result of the close
   // counts, since that is where the descriptor is written.
   return DISKLIB_FAILED(err) ? err : closeErr;
}

} // namespace

// Answers the previous function so that a caller can put it back afterwards; NULL returns to
// asking the file system.
DiskLibFreeSpaceFunc
DiskLibSetFreeSpaceFunc(DiskLibFreeSpaceFunc fn)
{
   DiskLibFreeSpaceFunc before = freeSpaceFn;
   freeSpaceFn = fn;
   return before;
}

// The answer is in bytes, and a replacement function must keep to that, because
// DiskLibCheckCreateSpace divides it by the sector size.
uint64
DiskLibFreeSpace(const char *path)
{
   return freeSpaceFn != NULL ? freeSpaceFn(path) : File_GetFreeSpace(path);
}

uint64
DiskLibCreateParamCapacity(const DiskLibCreateParam *param)
{
   switch (param->createType) {
   // The request of these types holds no capacity of its own, so 0 here means "find out
   // elsewhere", not an empty disk.
   case DISKLIB_CREATETYPE_CUSTOM:
   case DISKLIB_CREATETYPE_FULL_DEVICE:
   case DISKLIB_CREATETYPE_PARTITIONED_DEVICE:
      return 0;
   default:
      /* Every other variant starts with its capacity. */
      return param->u.sparse.capacity;
   }
}

// Puts the kind, and a three-digit number counted from 1, before the extension; index -1 leaves
// the number out. With "disk.img", index 0 and kind "s" give "disk-s001.img", while index -1 and
// "flat" give "disk-flat.img". The caller frees the result.
char *
DiskLibMakeExtentFileName(const char *base, int index, const char *kind)
{
   ASSERT(base != NULL && kind != NULL && index >= -1);
   size_t ext = ExtensionStart(base);
   std::string stem(base, ext);
   if (index == -1) {
      return Str_Asprintf(NULL, "%s-%s%s", stem.c_str(), kind, base + ext);
   }
   return Str_Asprintf(NULL, "%s-%s%03d%s", stem.c_str(), kind, index + 1, base + ext);
}

// The first member keeps the base name and later ones get a two-digit number, so index 1 of
// "disk.img" is "disk-02.img". The caller frees the result.
char *
DiskLibLegacyExtentName(const char *base, int index)
{
   ASSERT(base != NULL && index >= 0);
   if (index == 0) {
      return Util_SafeStrdup(base);
   }
   const char *dot = strrchr(base, '.');
   if (dot != NULL && strcmp(dot, ".REDO") == 0) {
      // With a ".REDO" ending the number goes before the extension in front of it: "disk.img.REDO"
      // becomes "disk-02.img.REDO". Without an earlier dot, as in "disk.REDO", the ending itself
      // serves as the extension and the result is "disk-02.REDO".
      const char *before = dot;
      while (before > base && before[-1] != '.') {
         before--;
      }
      if (before > base) {
         dot = before - 1;
      }
   }
   size_t ext = dot != NULL ? (size_t)(dot - base) : strlen(base);
   std::string stem(base, ext);
   return Str_Asprintf(NULL, "%s-%02d%s", stem.c_str(), index + 1, base + ext);
}

char *
DiskLibARFSExtentName(const char *base, const char *kind)
{
   return DiskLibMakeExtentFileName(base, -1, kind);
}

// Adds up the demand per file system, because files on the same one compete for the same free
// space. Two files of 4000 and 1000 sectors on one mount become a single node of 5000. The node
// keeps the first path seen, which is enough to query that file system later.
void
DiskLibSpaceListAdd(DiskLibSpaceNode **list, const char *path, uint64 sectors)
{
   ASSERT(list != NULL && path != NULL);
   char *fsId = File_GetMountDevice(path);
   if (fsId == NULL) {
      Warning(LGPFX "Unable to get file system ID for filename \"%s\"\n", path);
      // Without an ID the sectors can't be assigned to a file system, so they are left out of the
      // sum and the create is not stopped for it.
      return;
   }
   for (DiskLibSpaceNode *node = *list; node != NULL; node = node->next) {
      if (strcmp(node->fsId, fsId) == 0) {
         node->sectors += sectors;
         free(fsId);
         return;
      }
      LogNotTested(__LINE__);
   }
   DiskLibSpaceNode *node = (DiskLibSpaceNode *)Util_SafeCalloc(1, sizeof *node);
   node->fsId = fsId;
   node->path = Util_SafeStrdup(path);
   node->sectors = sectors;
   node->next = *list;
   *list = node;
}

void
DiskLibSpaceListFree(DiskLibSpaceNode *list)
{
   while (list != NULL) {
      DiskLibSpaceNode *next = list->next;
      free(list->fsId);
      free(list->path);
      free(list);
      list = next;
   }
}

// The chain fills the list with the demand per file system and clears enough when the layout does
// not fit the file system's limits. That case has its own error, distinct from a lack of free
// space.
DiskLibError
DiskLibCheckCreateSpace(const DiskLibCreateParam *param)
{
   const DiskChainOpsTable *chainOps = DiskLibGetChainOps();
   ASSERT(chainOps != NULL);
   DiskLibSpaceNode *list = NULL;
   Bool enough = TRUE;
   chainOps->CreateSpace(param, &list, &enough);

   DiskLibError err = Err(DISKLIBERR_SUCCESS);
   if (!enough) {
      err = Err(DISKLIBERR_TOOBIGFORFS);
   } else {
      const uint64 reserve = DiskLibGetOptions()->createSpaceReserve;
      for (const DiskLibSpaceNode *node = list; node != NULL; node = node->next) {
         uint64 freeBytes = DiskLibFreeSpace(node->path);
         uint64 freeSectors = freeBytes / SECTOR;
         // The first test protects the unsigned subtraction in the second: 1000 free and 1200
         // needed would wrap to a huge number. With 1000 free, 900 needed and a reserve of 200,
         // the first test passes and the second refuses, as only 100 would remain.
         if (freeSectors < node->sectors || freeSectors - node->sectors < reserve) {
            err = Err(DISKLIBERR_NOSPACE);
            break;
         }
      }
   }
   DiskLibSpaceListFree(list);
   return err;
}

// The successful builds all end here. The checks come first, so a refused request leaves no files
// behind. Noting must sit between the checks and the create, since NewFiles ignores files that
// exist already.
DiskLibError
DiskLibCreateCustom(DiskLibCreateParam *param, DiskLibProgressFunc progressFn,
                    void *progressData)
{
   ASSERT(param != NULL && param->createType == DISKLIB_CREATETYPE_CUSTOM);
   const DiskChainOpsTable *chainOps = DiskLibGetChainOps();
   if (chainOps == NULL) {
      return Err(DISKLIBERR_NOTSUPPORTED);
   }
   DiskLibError err = chainOps->CreateCheck(param);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // A disk whose first extent is ARFS sparse skips the space check. The count is tested first so
   // that extents[0] is not read from an empty list.
   if (param->u.custom.numExtents < 1 || param->u.custom.extents[0].type != EXTENT_ARFSSPARSE) {
      err = DiskLibCheckCreateSpace(param);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   // NULL when the function is called outside DiskLibCreateInt on this thread; the caller then has
   // to clean up after a failure itself.
   if (activeFiles != NULL) {
      NoteCustomFiles(param, activeFiles);
   }
   return chainOps->Create(param, progressFn, progressData);
}

// The result and its name are allocated, so it is released with DiskLibFreeExtentList and a count
// of 1.
DiskLibExtentCreateParam *
DiskLibMonolithicFlatExtent(const char *descriptorFile, uint64 capacity,
                            DiskLibAllocateType allocate, Bool isClone)
{
   DiskLibExtentCreateParam *e = NewExtents(1);
   e->backingFile = DiskLibMakeExtentFileName(descriptorFile, -1, "flat");
   e->perm = DISKLIB_PERM_RW;
   e->length = capacity;
   e->type = EXTENT_FLAT;
   e->u.flat.create = TRUE;
   e->u.flat.backingFileOffset = 0;
   e->u.flat.allocate = allocate;
   e->u.flat.cloneTarget = isClone;
   return e;
}

/*
 * The extents of a disk split every split sectors: names "<base>-<tag>NNN", read-write,
 * each split long but the last. The caller fills in the format's own settings.
 */
static DiskLibExtentCreateParam *
SplitExtents(const char *descriptorFile, uint64 capacity, uint64 split, const char *tag,
             int *count)
{
   ASSERT(split > 0 && count != NULL);
   // Rounds up without adding to capacity first, which could overflow. A capacity of 10 with a
   // split of 4 gives 3 extents of 4, 4 and 2.
   const uint64 n = capacity / split + (capacity % split != 0 ? 1 : 0);
   ASSERT(n <= INT32_MAX);
   // A capacity of 0 still allocates one element, so the caller gets a valid pointer to free,
   // while the count stays 0.
   DiskLibExtentCreateParam *extents = NewExtents(n > 0 ? (int)n : 1);
   uint64 left = capacity;
   for (uint64 i = 0; i < n; i++) {
      DiskLibExtentCreateParam *e = &extents[i];
      e->backingFile = DiskLibMakeExtentFileName(descriptorFile, (int)i, tag);
      e->perm = DISKLIB_PERM_RW;
      e->length = MIN(split, left);
      left -= e->length;
   }
   ASSERT(left == 0);
   *count = (int)n;
   return extents;
}

DiskLibExtentCreateParam *
DiskLibSplitSparseExtents(const char *descriptorFile, uint64 capacity, uint64 grainSize,
                          uint32 compressionAlgorithm, int *count)
{
   DiskLibExtentCreateParam *extents =
      SplitExtents(descriptorFile, capacity, DiskLibGetOptions()->sparseSplitSize, "s", count);
   for (int i = 0; i < *count; i++) {
      DiskLibExtentCreateParam *e = &extents[i];
      e->type = EXTENT_SPARSE;
      e->u.sparse.grainSize = grainSize;
      // No room is kept for a descriptor inside the extents, because the callers pass a separate
      // descriptor file along with this list.
      e->u.sparse.embeddedDescSize = 0;
      e->u.sparse.sparseLegacyType = DISKLIB_SPARSE_NEW;
      e->u.sparse.compressionAlgorithm = compressionAlgorithm;
   }
   return extents;
}

DiskLibExtentCreateParam *
DiskLibSplitFlatExtents(const char *descriptorFile, uint64 capacity, Bool preallocate,
                        Bool isClone, int *count)
{
   DiskLibExtentCreateParam *extents =
      SplitExtents(descriptorFile, capacity, DiskLibGetOptions()->flatSplitSize, "f", count);
   for (int i = 0; i < *count; i++) {
      DiskLibExtentCreateParam *e = &extents[i];
      e->type = EXTENT_FLAT;
      e->u.flat.create = TRUE;
      e->u.flat.backingFileOffset = 0;
      e->u.flat.allocate = preallocate ? DISKLIB_ALLOC_ZERO_PRE_ALLOCATE
                                       : DISKLIB_ALLOC_ON_DEMAND_ALLOCATE;
      e->u.flat.cloneTarget = isClone;
   }
   return extents;
}

// Meant for lists from the builders above, where each backing file name is allocated. Extents set
// up on the stack borrow their names and must not be passed here.
void
DiskLibFreeExtentList(DiskLibExtentCreateParam *extents, int count)
{
   if (extents == NULL) {
      return;
   }
   for (int i = 0; i < count; i++) {
      free(const_cast<char *>(extents[i].backingFile));
      // legacyMagic lies in a union, so it is read for sparse extents alone; in a flat extent the
      // same bytes hold other settings.
      if (extents[i].type == EXTENT_SPARSE) {
         free(extents[i].u.sparse.legacyMagic);
      }
   }
   free(extents);
}

DiskLibError
DiskLibCreateMonolithicSparse(DiskLibCreateParam *param, DiskLibProgressFunc progressFn,
                              void *progressData)
{
   DiskLibExtentCreateParam extent;
   memset(&extent, 0, sizeof extent);
   // The disk is one file: the extent takes the descriptor's path and reserves embeddedDescSize
   // for the descriptor inside it. That is why CustomFrom gets NULL as the descriptor file below.
   extent.backingFile = param->descriptorFile;
   extent.perm = DISKLIB_PERM_RW;
   extent.length = param->u.sparse.capacity;
   extent.type = EXTENT_SPARSE;
   extent.u.sparse.grainSize = param->u.sparse.grainSize;
   extent.u.sparse.embeddedDescSize = DiskLibGetOptions()->embeddedDescSize;
   extent.u.sparse.sparseLegacyType = DISKLIB_SPARSE_NEW;
   extent.u.sparse.compressionAlgorithm = param->u.sparse.compressionAlgorithm;
   DiskLibCreateParam custom = CustomFrom(param, NULL, &extent, 1);
   return DiskLibCreateCustom(&custom, progressFn, progressData);
}

DiskLibError
DiskLibCreateTwoGbSparse(DiskLibCreateParam *param, DiskLibProgressFunc progressFn,
                         void *progressData)
{
   int count = 0;
   DiskLibExtentCreateParam *extents =
      DiskLibSplitSparseExtents(param->descriptorFile, param->u.sparse.capacity,
                                param->u.sparse.grainSize, param->u.sparse.compressionAlgorithm,
                                &count);
   DiskLibCreateParam custom = CustomFrom(param, param->descriptorFile, extents, count);
   DiskLibError err = DiskLibCreateCustom(&custom, progressFn, progressData);
   DiskLibFreeExtentList(extents, count);
   return err;
}

// Builds the member files of a legacy sparse disk, each carrying a legacyMagic block that places
// it in the set. With isRoot the block also holds the geometry, and the capacity is adjusted to
// match it.
DiskLibError
DiskLibCreateLegacySparse(DiskLibCreateParam *param, DiskLibProgressFunc progressFn,
                          void *progressData, Bool isRoot)
{
   const int adapter = param->adapterType;
   if (adapter != DISKLIB_ADAPTER_IDE && adapter != DISKLIB_ADAPTER_BUSLOGIC) {
      Log(LGPFX "Invalid adapter type (%d)\n", adapter);
      return Err(DISKLIBERR_INVAL);
   }
   uint64 capacity = param->u.legacySparse.capacity;
   // In 512-byte sectors the limits are 128 GiB for IDE and 256 GiB for the other adapter. Both
   // fit in 32 bits, which the cast of totalCapacity below depends on.
   const uint64 limit = adapter == DISKLIB_ADAPTER_IDE ? 0x10000000ULL : 0x20000000ULL;
   if (capacity > limit) {
      LogNotTested(__LINE__);
      Log(LGPFX "Too big a disk for legacy use (%lld)\n", (long long)capacity);
      return Err(DISKLIBERR_INVAL);
   }
   DiskGeometry geometry = {0, 0, 0};
   if (isRoot) {
      uint32 covered = 0;
      if (!DiskGeo_ComputeForCapacity(adapter, capacity, &covered, &geometry) || covered == 0) {
         Log(LGPFX "Disk is too small\n");
         return Err(DISKLIBERR_INVAL);
      }
      // A root disk takes the capacity that its geometry covers, so cylinders, heads and sectors
      // agree with the total. Writing it back to the request lets the caller see the size really
      // used.
      capacity = covered;
      param->u.legacySparse.capacity = capacity;
   }

   // A full member has 4192256 sectors, which is 2047 MiB. A capacity of 5000000 sectors gives two
   // members, of 4192256 and 807744.
   const uint64 member = 0x3FF800;
   const uint64 n = capacity / member + (capacity % member != 0 ? 1 : 0);
   DiskLibExtentCreateParam *extents = NewExtents((int)n);
   for (uint64 i = 0; i < n; i++) {
      DiskLibExtentCreateParam *e = &extents[i];
      e->backingFile = DiskLibLegacyExtentName(param->descriptorFile, (int)i);
      e->perm = DISKLIB_PERM_RW;
      e->length = i + 1 < n ? member : capacity - member * (n - 1);
      e->type = EXTENT_SPARSE;
      e->u.sparse.grainSize = 128;
      e->u.sparse.sparseLegacyType = DISKLIB_SPARSE_LEGACY;
      e->u.sparse.dynamicAllocGT = param->u.legacySparse.dynamicAllocGT;
      // Owned by the extent from here on and freed by DiskLibFreeExtentList. driveType points to a
      // string constant and is not freed.
      DiskLibLegacyMagic *magic = (DiskLibLegacyMagic *)Util_SafeCalloc(1, sizeof *magic);
      magic->isRoot = isRoot;
      magic->driveType = adapter == DISKLIB_ADAPTER_IDE ? "ide" : "scsi";
      if (isRoot) {
         magic->u.root.totalCylinders = (int)geometry.cylinders;
         magic->u.root.totalHeads = (int)geometry.heads;
         magic->u.root.totalSectors = (int)geometry.sectors;
      }
      magic->diskNum = (int)i;
      magic->numDisks = (int)n;
      magic->totalCapacity = (uint32)capacity;
      e->u.sparse.legacyMagic = magic;
   }
   DiskLibCreateParam custom = CustomFrom(param, NULL, extents, (int)n);
   DiskLibError err = DiskLibCreateCustom(&custom, progressFn, progressData);
   DiskLibFreeExtentList(extents, (int)n);
   return err;
}

// Validates the request, prepares the encryption, builds the disk and applies the settings. If
// either of the last two fails, the files noted during the build are removed, so a disk that was
// built but could not be finished is taken back as well.
DiskLibError
DiskLibCreateInt(DiskLibCreateParam *param, Bool isClone, DiskLibProgressFunc progressFn,
                 void *progressData)
{
   if (!DiskLibIsInitialized()) {
      return Err(DISKLIBERR_NOINIT);
   }
   if (param == NULL) {
      LogNotTested(__LINE__);
      Log(LGPFX "Invalid create param\n");
      return Err(DISKLIBERR_INVAL);
   }
   const DiskLibCreateType type = param->createType;
   if (type < DISKLIB_CREATETYPE_CUSTOM || type >= DISKLIB_NUM_CREATETYPES ||
       type == DISKLIB_CREATETYPE_UNNAMED_15) {
      LogNotTested(__LINE__);
      Log(LGPFX "Invalid create type (%d)\n", type);
      return Err(DISKLIBERR_INVAL);
   }
   if (type == DISKLIB_CREATETYPE_LEGACY_PLAIN || type == DISKLIB_CREATETYPE_LEGACY_SAFE_RAW) {
      LogNotTested(__LINE__);
      Log(LGPFX "Unsupported create type (%d)\n", type);
      return Err(DISKLIBERR_INVAL);
   }
   if (param->adapterType < DISKLIB_ADAPTER_IDE ||
       param->adapterType > DISKLIB_ADAPTER_LEGACY_HRX) {
      LogNotTested(__LINE__);
      Log(LGPFX "Invalid adapter type (%d)\n", param->adapterType);
      return Err(DISKLIBERR_INVAL);
   }
   // The exempt types deal with a missing descriptor file later: the partitioned and ARFS builders
   // test it themselves, and a custom disk can be reopened through its first extent.
   if (type != DISKLIB_CREATETYPE_CUSTOM && type != DISKLIB_CREATETYPE_FULL_DEVICE &&
       type != DISKLIB_CREATETYPE_PARTITIONED_DEVICE &&
       !DiskLibCreateTypeIsARFS(type) && param->descriptorFile == NULL) {
      return Err(DISKLIBERR_INVAL);
   }
   if (type == DISKLIB_CREATETYPE_CUSTOM &&
       (param->u.custom.numExtents < 1 || param->u.custom.extents == NULL)) {
      return Err(DISKLIBERR_INVAL);
   }

   DiskLibEncryptParam *enc = param->encryption;
   const Bool encrypt = enc != NULL && enc->encrypt;
   if (encrypt) {
      if (enc->cipher == NULL) {
         // The default cipher is stored in the caller's encryption block, so it is still set there
         // after the call.
         CryptoError cerr = CryptoCipher_FromString(DiskLibGetOptions()->cipherName,
                                                    &enc->cipher);
         if (cerr != 0) {
            return DiskLib_MakeError(DISKLIBERR_CRYPTO, (uint32)cerr);
         }
      }
      if (enc->keyRing == NULL || UserRing_IsEmpty(enc->keyRing)) {
         return Err(DISKLIBERR_NOKEY);
      }
      // The list lives for this one create. The returns above come before it is made and none
      // follow until it is freed at the end, so it does not leak on an error.
      enc->dataKeys = Encryption_NewKeyList();
   }

   BuildResult build;
   NewFiles files;
   NewFiles *outer = activeFiles;
   activeFiles = &files;
   DiskLibError err = BuildByType(param, isClone, progressFn, progressData, &build, &files);
   // Restored before ApplySettings, so an enclosing create on this thread goes on collecting into
   // its own list.
   activeFiles = outer;
   if (!DISKLIB_FAILED(err)) {
      err = ApplySettings(param, build);
   }
   if (DISKLIB_FAILED(err)) {
      files.Remove();
   }

   if (encrypt) {
      DiskLinkSafeFreeKeys(enc->dataKeys);
      // The encryption block belongs to the caller and outlives this call, so the pointer to the
      // freed keys is cleared.
      enc->dataKeys = NULL;
   }
   return err;
}

DiskLibError
DiskLib_Create(DiskLibCreateParam *param, DiskLibProgressFunc progressFn, void *progressData)
{
   // A plain create is not a clone, so flat extents are built with cloneTarget unset.
   return DiskLibCreateInt(param, FALSE, progressFn, progressData);
}
