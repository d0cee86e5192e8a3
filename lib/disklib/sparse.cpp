/*
 * The hosted sparse extent: creation, open, close, information and the check slots. I/O
 * and the table write policies are in sparseIO.cpp.
 */
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "basicTypes.h"
#include "checks.h"
#include "util_alloc.h"
#include "log.h"
#include "str.h"
#include "file.h"
#include "fileIO.h"
#include "diskLibCreate.h"
#include "create.h"
#include "cryptoSector.h"
#include "sparse.h"
#include "sparseMaint.h"
#include "legacySparse.h"
#include "sparseUtil.h"
#include "sparseChecker.h"
#include "sparseHoles.h"
#include "gtCache.h"
#include "compression.h"

// Creates, opens, closes, describes and checks hosted sparse extents behind the SparseExtentOps
// table. Creation writes a header, an optional descriptor area and two grain directories with room
// for their tables, then pads the file to a whole grain. Open reads that header, passes a file
// without one to the legacy module, and otherwise validates and checks it, marks it unclean on
// disk and loads the grain metadata. Close flushes the metadata and clears the mark only once that
// has succeeded. Slots that take an extent object test for a legacy one before treating it as a
// SparseExtent.
#define LGPFX "DISKLIB-SPARSE: "

namespace {

/* Legacy members opened through this table are the legacy module's (legacySparse.h). */
bool
IsLegacy(DiskLibObject *extent)
{
   return LegacySparse_IsLegacyExtent(extent);
}

DiskLibError
Ok()
{
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

DiskLibError
Err(uint32 code)
{
   return DiskLib_MakeError(code, 0);
}

const char *
Name(const SparseExtent *e)
{
   // Keeps a null path out of the %s of the log lines.
   return e->filePath != NULL ? e->filePath : "";
}

/* What the descriptor shows for a file: its base name when it lies in baseDirectory. */
std::string
RelativeOrFull(const char *path, const char *baseDirectory)
{
   char *dir = NULL;
   char *base = NULL;
   File_GetPathName(path, &dir, &base);
   std::string out = path;
   // The comparison is exact, so the same directory spelled another way keeps the full path. The
   // result is a copy, which lets both parts be freed below.
   if (baseDirectory != NULL && dir != NULL && strcmp(dir, baseDirectory) == 0) {
      out = base;
   }
   free(dir);
   free(base);
   return out;
}

}  // namespace

const DiskLibOptions *
SparseExtent_Options(void)
{
   // Creation and open read their options through here, so both also work before the library is
   // initialized, with the default options.
   return DiskLibIsInitialized() ? DiskLibGetOptions() : &DiskLibDefaultOptions;
}

const uint8 *
SparseExtent_ZeroBuffer(void)
{
   alignas(4096) static const uint8 zeros[DISKLIB_ZERO_BUFFER_SIZE] = {0};
   // The library's buffer is used when there is one, else the static one above. Either is shared,
   // so callers must neither write to it nor free it.
   const uint8 *shared = DiskLibIsInitialized() ? DiskLibZeroBuffer() : NULL;
   return shared != NULL ? shared : zeros;
}

SparseExtent *
SparseExtentFromObject(DiskLibObject *extent)
{
   ASSERT(extent != NULL && extent->kind == DISKLIB_OBJ_EXTENT);
   ASSERT(extent->ops == &SparseExtentOps);
   // The cast is the reverse of the &e->head that SparseExtent_Open returns, so head must stay the
   // first member. Callers rule out a legacy extent with IsLegacy first.
   return reinterpret_cast<SparseExtent *>(extent);
}

/* ---- creation ---- */

DiskLibError
Sparse_CheckCreateArgs(const SparseCreateArgs *args)
{
   ASSERT(args != NULL);
   // The limit itself is already refused; a capacity of zero passes.
   if (args->capacity >= SPARSE_MAX_CAPACITY) {
      return Err(DISKLIBERR_INVAL);
   }
   // The bit test accepts powers of two only: 128 & 127 is 0 and passes, 96 & 95 is 64 and is
   // refused. Zero would pass it as well, so only the minimum can stop a zero, by which
   // Sparse_ComputeOverhead would divide.
   if (args->grainSize < SPARSE_MIN_GRAIN_SIZE || (args->grainSize & (args->grainSize - 1))) {
      return Err(DISKLIBERR_INVAL);
   }
   return Ok();
}

uint64
Sparse_ComputeOverhead(const DiskLibExtentCreateParam *p)
{
   ASSERT(p != NULL);
   uint64 metadata = SparseUtil_CreateMetadataSectors(p);
   // A legacy file is counted with one set of metadata and no rounding, while a hosted one has two
   // sets and ends on a grain boundary.
   if (p->u.sparse.sparseLegacyType == DISKLIB_SPARSE_LEGACY) {
      return SparseUtil_LegacyHeaderSectors() + p->u.sparse.embeddedDescSize + metadata;
   }
   ASSERT(!p->u.sparse.dynamicAllocGT);
   uint64 grain = p->u.sparse.grainSize;
   uint64 sectors = SparseUtil_HeaderSectors() + p->u.sparse.embeddedDescSize + 2 * metadata;
   // Rounds up to whole grains: 1100 sectors with a grain of 128 give 1227 / 128 = 9 grains, or
   // 1152 sectors. Sparse_CreateFile stores this as overHead and rounds the end of the file in the
   // same way, so the two must change together.
   return (sectors + grain - 1) / grain * grain;
}

namespace {

/* The hosted create parameter that args stand for. */
DiskLibExtentCreateParam
ParamFromArgs(const SparseCreateArgs *args)
{
   DiskLibExtentCreateParam p;
   // The cleared fields matter: dynamicAllocGT must be false for the assertion in
   // Sparse_ComputeOverhead, and legacyMagic stays null as a hosted extent requires.
   memset(&p, 0, sizeof p);
   p.backingFile = args->backingFile;
   p.perm = DISKLIB_PERM_RW;
   p.length = args->capacity;
   p.type = EXTENT_SPARSE;
   p.u.sparse.grainSize = args->grainSize;
   p.u.sparse.embeddedDescSize = args->embeddedDescSize;
   p.u.sparse.sparseLegacyType = DISKLIB_SPARSE_NEW;
   p.u.sparse.compressionAlgorithm = args->compressionAlgorithm;
   return p;
}

DiskLibError
WriteAt(FileIOHandle *fd, const void *buffer, size_t bytes, uint64 offset)
{
   FileIOResult res = FileIO_Pwrite(fd, buffer, bytes, offset);
   return res == FILEIO_SUCCESS ? Ok() : DiskLib_MakeErrorFromFileIO(res);
}

/*
 * One directory and its pre-laid tables at *pos. Only the directory part is written: the
 * tables are zeros, which the file holds without writing them once something later in the
 * file is written (the next directory or the last byte of the padding).
 */
DiskLibError
CreateGrainDirectory(const DiskLibExtentCreateParam *p, FileIOHandle *fd, uint32 numGTEsPerGT,
                     uint64 *pos)
{
   uint64 numGD = SparseUtil_CreateNumGDEntries(p);
   uint64 gdSectors = SparseUtil_CreateGDSectors(p);
   uint64 gtSectors = SparseUtil_TableSectors(numGTEsPerGT);
   // The buffer is whole sectors, so the bytes after the last entry go out as zeros.
   std::vector<uint8> gd(gdSectors * SPARSE_SECTOR_BYTES, 0);
   // Entries are four little-endian bytes each, so entry 3 fills bytes 12 to 15. Each one points
   // at its table's place from the start, although the table itself is not written here.
   for (uint64 i = 0; i < numGD; i++) {
      SparsePutLE32(&gd[i * 4],
                    (uint32)SparseUtil_PregeneratedGTSector(*pos, gdSectors, gtSectors, i));
   }
   // With no directory sectors there is nothing to write and that counts as success. *pos then
   // moves past the directory and its tables together, which puts the next directory right behind
   // them.
   DiskLibError err = gd.empty() ? Ok() : WriteAt(fd, gd.data(), gd.size(),
                                                  *pos * SPARSE_SECTOR_BYTES);
   *pos += SparseUtil_CreateMetadataSectors(p);
   return err;
}

}  // namespace

DiskLibError
Sparse_CreateFile(const SparseCreateArgs *args)
{
   ASSERT(args != NULL && args->backingFile != NULL);
   // The arguments are checked before the file is opened, so a refused request leaves nothing on
   // disk.
   DiskLibError err = Sparse_CheckCreateArgs(args);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   const DiskLibOptions *opts = SparseExtent_Options();
   uint32 numGTEsPerGT = opts->numGTEsPerGT;
   DiskLibExtentCreateParam param = ParamFromArgs(args);

   FileIOHandle fd;
   FileIO_Invalidate(&fd);
   FileIOResult res = FileIO_Open(&fd, args->backingFile,
                                  FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE |
                                     FILEIO_OPEN_EXCLUDE_FROM_BACKUP,
                                  FILEIO_OPEN_CREATE_SAFE);
   // Returns at once, without the unlink at the end, so a file that this call did not create is
   // left alone.
   if (res != FILEIO_SUCCESS) {
      Log(LGPFX "failed to create backing file \"%s\" (%d)\n", args->backingFile, (int)res);
      return DiskLib_MakeErrorFromFileIO(res);
   }

   uint64 pos = 0;
   // From here on the file exists, so a failure sets err and runs on to the close and unlink at
   // the bottom instead of returning. Each later step tests err first and does nothing after a
   // failure.
   if (args->compressionAlgorithm != 0 && Compression_GetCodec(args->compressionAlgorithm) ==
                                             NULL) {
      Warning(LGPFX "Unsupported compression algorithm %d.\n", (int)args->compressionAlgorithm);
      err = Err(DISKLIBERR_CMPUNSUP);
      Log(LGPFX "Failed to create sparse header: %d\n", (int)err);
   } else {
      SparseExtentHeader h;
      memset(&h, 0, sizeof h);
      h.magicNumber = SPARSE_MAGICNUMBER;
      // A compressed extent does not get the redundant flag, whatever the option says, though both
      // directories are still laid out for it.
      h.flags = args->compressionAlgorithm != 0
                   ? SPARSE_FLAG_NEWLINE_CHECK | SPARSE_FLAG_COMPRESSED
                   : SPARSE_FLAG_NEWLINE_CHECK | (opts->redundantGD ? SPARSE_FLAG_REDUNDANT_GD : 0);
      // Derived from the flags, so they must be final by now.
      h.version = SparseUtil_VersionFromFlags(h.flags);
      h.capacity = args->capacity;
      h.grainSize = args->grainSize;
      h.numGTEsPerGT = numGTEsPerGT;
      h.overHead = Sparse_ComputeOverhead(&param);
      // A transfer that converts line ends would alter these four characters, which lets a reader
      // that honours SPARSE_FLAG_NEWLINE_CHECK notice the damage.
      h.newlineCheckChars[0] = '\n';
      h.newlineCheckChars[1] = ' ';
      h.newlineCheckChars[2] = '\r';
      h.newlineCheckChars[3] = '\n';
      h.compressionAlgorithm = (uint16)args->compressionAlgorithm;
      // Without a descriptor area both fields stay zero from the memset.
      if (args->embeddedDescSize != 0) {
         h.descriptorOffset = pos + 1;
         h.descriptorSize = args->embeddedDescSize;
      }
      // These offsets foretell where the steps below will write, so a change in the layout must be
      // made in both places. pos is still 0: with 20 descriptor sectors and 132 metadata sectors
      // per copy, rgdOffset is 21 and gdOffset is 153.
      h.rgdOffset = pos + 1 + args->embeddedDescSize;
      h.gdOffset = h.rgdOffset + SparseUtil_CreateMetadataSectors(&param);
      uint8 bytes[SPARSE_HEADER_BYTES];
      SparseUtil_EncodeHeader(&h, bytes);
      err = WriteAt(&fd, bytes, sizeof bytes, 0);
      if (DISKLIB_FAILED(err)) {
         Log(LGPFX "Failed to create sparse header: %d\n", (int)err);
      }
      pos += 1;
   }

   if (!DISKLIB_FAILED(err) && args->embeddedDescSize != 0) {
      /* A sector at a time keeps the memory bounded whatever size was asked for. */
      static const uint8 zeroSector[SPARSE_SECTOR_BYTES] = {0};
      // With pos at 1 and a size of 20 this clears sectors 1 to 20, and the first failed write
      // ends the loop.
      for (uint64 s = 0; s < args->embeddedDescSize && !DISKLIB_FAILED(err); s++) {
         err = WriteAt(&fd, zeroSector, sizeof zeroSector, (pos + s) * SPARSE_SECTOR_BYTES);
      }
      if (DISKLIB_FAILED(err)) {
         Log(LGPFX "Failed to create embedded descriptor: %d\n", (int)err);
      }
      pos += args->embeddedDescSize;
   }
   if (!DISKLIB_FAILED(err)) {
      // pos now equals h.rgdOffset, so this call lays out the directory that the header names
      // there. It leaves pos at h.gdOffset for the second call. Both are laid out whatever
      // opts->redundantGD says.
      err = CreateGrainDirectory(&param, &fd, numGTEsPerGT, &pos);
      if (DISKLIB_FAILED(err)) {
         Log(LGPFX "Failed to create primary GD: %d\n", (int)err);
      }
   }
   if (!DISKLIB_FAILED(err)) {
      err = CreateGrainDirectory(&param, &fd, numGTEsPerGT, &pos);
      if (DISKLIB_FAILED(err)) {
         Log(LGPFX "Failed to create secondary GD: %d\n", (int)err);
      }
   }
   if (!DISKLIB_FAILED(err)) {
      // Continuing the example, pos is 21 + 2 * 132 = 285, and a grain of 128 rounds it to 384.
      // With 512-byte sectors the single byte then lands at offset 196607, which extends the file
      // to its full length and turns the unwritten tables into readable zeros.
      pos = (pos + args->grainSize - 1) / args->grainSize * args->grainSize;
      static const uint8 zero = 0;
      err = WriteAt(&fd, &zero, 1, pos * SPARSE_SECTOR_BYTES - 1);
      if (DISKLIB_FAILED(err)) {
         Log(LGPFX "Failed to grow file: %d\n", (int)err);
      }
   }

   FileIO_Close(&fd);
   // The handle is closed before the unlink. err keeps the first failure, so a failed unlink is
   // logged but does not replace the error returned.
   if (DISKLIB_FAILED(err) && File_Unlink(args->backingFile) != 0) {
      Log(LGPFX "line %d\n", __LINE__);
      Log(LGPFX "failed to unlink '%s'\n", args->backingFile);
   }
   return err;
}

char *
Sparse_MakeDescriptorLine(const char *backingFile, const char *baseDirectory)
{
   std::string name = RelativeOrFull(backingFile, baseDirectory);
   // The string is newly allocated and passes to the caller, who frees it.
   return Str_Asprintf(NULL, "SPARSE \"%s\"\n", name.c_str());
}

namespace {

SparseCreateArgs
ArgsFromParam(const DiskLibExtentCreateParam *p)
{
   SparseCreateArgs args;
   args.backingFile = p->backingFile;
   // The capacity comes from the helper, not straight from p->length. Only the name's pointer is
   // copied, so the args must not outlive p.
   args.capacity = SparseUtil_CreateCapacity(p);
   args.grainSize = p->u.sparse.grainSize;
   args.embeddedDescSize = p->u.sparse.embeddedDescSize;
   args.compressionAlgorithm = p->u.sparse.compressionAlgorithm;
   return args;
}

DiskLibError
CheckCreateParams(const DiskLibExtentCreateParam *p)
{
   ASSERT(p != NULL && p->type == EXTENT_SPARSE);
   SparseCreateArgs args = ArgsFromParam(p);
   if (DISKLIB_FAILED(Sparse_CheckCreateArgs(&args))) {
      return Err(DISKLIBERR_INVAL);
   }
   int legacyType = p->u.sparse.sparseLegacyType;
   if (legacyType != DISKLIB_SPARSE_NEW && legacyType != DISKLIB_SPARSE_LEGACY) {
      return Err(DISKLIBERR_INVAL);
   }
   // The legacy magic must be given exactly when the legacy type is asked for; either one without
   // the other is refused.
   if ((legacyType == DISKLIB_SPARSE_LEGACY) != (p->u.sparse.legacyMagic != NULL)) {
      NOT_TESTED();
      return Err(DISKLIBERR_INVAL);
   }
   // An embedded descriptor belongs to the hosted layout only, and tables allocated on demand to
   // the legacy one only. Sparse_ComputeOverhead asserts the second rule for hosted extents.
   if (legacyType == DISKLIB_SPARSE_LEGACY) {
      if (p->u.sparse.embeddedDescSize != 0) {
         NOT_TESTED();
         return Err(DISKLIBERR_INVAL);
      }
      ASSERT(p->u.sparse.legacyMagic->numDisks != 0);
   } else if (p->u.sparse.dynamicAllocGT) {
      return Err(DISKLIBERR_INVAL);
   }
   return Ok();
}

void
CheckCreateSpace(const DiskLibExtentCreateParam *p, DiskLibSpaceNode **spaceList, Bool *enough)
{
   ASSERT(p != NULL && enough != NULL);
   uint64 overhead = Sparse_ComputeOverhead(p);
   // Only the overhead is entered as space needed, since grains take up room as they are written.
   // The size test below uses overhead plus capacity, the file with every grain allocated,
   // converted from sectors to bytes.
   DiskLibSpaceListAdd(spaceList, p->backingFile, overhead);
   *enough = File_SupportsFileSize(p->backingFile,
                                   (overhead + SparseUtil_CreateCapacity(p)) * 512);
}

DiskLibError
Create(const DiskLibExtentCreateParam *p, struct CryptoSector *dataKey, uint64 startSector,
       DiskLibProgressRecord *progress)
{
   (void)dataKey;
   (void)startSector;
   (void)progress;
   ASSERT(p != NULL);
   // The type decides here, as no extent object exists yet for IsLegacy to examine.
   if (p->u.sparse.sparseLegacyType != DISKLIB_SPARSE_NEW) {
      return LegacySparse_Create(p);
   }
   SparseCreateArgs args = ArgsFromParam(p);
   return Sparse_CreateFile(&args);
}

DiskLibError
MakeDescriptorLine(const DiskLibExtentCreateParam *p, const char *baseDirectory, char **line)
{
   ASSERT(p != NULL && line != NULL);
   *line = Sparse_MakeDescriptorLine(p->backingFile, baseDirectory);
   return Ok();
}

uint64
GetEmbeddedDescriptorOffset(const DiskLibExtentCreateParam *p)
{
   ASSERT(p != NULL && p->u.sparse.embeddedDescSize != 0);
   // Counted in sectors: the descriptor area follows the one-sector header, matching the
   // descriptorOffset that Sparse_CreateFile stores.
   return 1;
}

}  // namespace

char *
SparseExtent_GetDescriptorFileName(DiskLibObject *obj)
{
   if (IsLegacy(obj)) {
      return LegacySparseExtent_GetDescriptorFileName(obj);
   }
   SparseExtent *e = SparseExtentFromObject(obj);
   std::string name = RelativeOrFull(Name(e), e->baseDirectory);
   // The quotes are the ones ParseFileName looks for when the extent is opened. The caller frees
   // the string.
   return Str_Asprintf(NULL, "\"%s\"", name.c_str());
}

/* ---- header probe and load ---- */

DiskLibError
Sparse_LoadHeader(AIOMgrHandle *handle, uint64 offset, SparseExtentHeader *header)
{
   ASSERT(handle != NULL && header != NULL);
   alignas(16) uint8 bytes[SPARSE_HEADER_BYTES];
   DiskLibError err = SparseUtil_SyncIO(handle, sizeof bytes, 0, bytes, offset);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   SparseUtil_DecodeHeader(bytes, header);
   // The header is filled in even when the magic does not match, but left untouched when the read
   // fails. SparseExtent_Open takes either failure as a sign that the file is not a hosted extent.
   return header->magicNumber == SPARSE_MAGICNUMBER ? Ok() : Err(DISKLIBERR_INVAL);
}

Bool
Sparse_GetEmbeddedDescriptorInfo(AIOMgrHandle *handle, uint64 headerSector, uint64 *offset,
                                 uint64 *size, uint64 *capacity)
{
   SparseExtentHeader h;
   // The first test keeps the multiplication into a byte offset from wrapping around.
   if (headerSector > UINT64_MAX / SPARSE_SECTOR_BYTES ||
       DISKLIB_FAILED(Sparse_LoadHeader(handle, headerSector * SPARSE_SECTOR_BYTES, &h))) {
      return FALSE;
   }
   uint64 fileBytes = 0;
   if (!AIOMGR_ERROR_IS_SUCCESS(AIOMgr_GetSize(handle, &fileBytes))) {
      return FALSE;
   }
   // The size is compared with what remains after the offset, because adding the two could wrap.
   // In a file of 100 sectors, offset 1 and size 20 pass, as 20 is not above 99.
   uint64 fileSectors = fileBytes / SPARSE_SECTOR_BYTES;
   /* The caller reads the area: it must lie in the file. */
   if (h.descriptorOffset > fileSectors || h.descriptorSize > fileSectors - h.descriptorOffset) {
      return FALSE;
   }
   if (offset != NULL) {
      *offset = h.descriptorOffset * SPARSE_SECTOR_BYTES;
   }
   if (size != NULL) {
      *size = h.descriptorSize * SPARSE_SECTOR_BYTES;
   }
   if (capacity != NULL) {
      *capacity = h.capacity;
   }
   // The offset and size are given in bytes but the capacity in sectors, and a null pointer skips
   // its value. A header without a descriptor area also gets here, with a size of 0, so callers
   // must look at the size.
   return TRUE;
}

uint64
SparseExtent_Capacity(const SparseExtent *e)
{
   ASSERT(e != NULL && e->header != NULL);
   return e->header->capacity;
}

/* ---- open ---- */

DiskLibError
SparseExtent_ToggleRedundant(SparseExtent *e, Bool on)
{
   // Turning redundancy on copies each primary table over its redundant one; turning it off
   // overwrites the redundant tables with zeros, as table is then never filled. The header flag
   // changes only after every table is written, so a failure midway leaves the header as it was.
   ASSERT(e != NULL && e->header != NULL && e->grainMetadata != NULL);
   GrainMetadata *gm = e->grainMetadata;
   std::vector<uint32> table(gm->gtBytes / 4, 0);
   SparseHoleMap holes(on ? e->filePath : NULL);
   for (uint32 i = 0; i < gm->numGTs; i++) {
      uint32 sector = GrainDirectory_GetEntry(gm->gd, i);
      // Each table needs a place in the file here, so an empty directory entry means a damaged
      // disk.
      if (sector == 0) {
         Log(LGPFX "\"%s\" : grain directory entry %u is 0.\n", Name(e), i);
         return Err(DISKLIBERR_INVALIDDISK);
      }
      DiskLibError err = Ok();
      // The buffer still holds the previous table, so for a hole it must be cleared; skipping the
      // read alone would copy the wrong entries.
      if (on && holes.IsHole((uint64)sector * SPARSE_SECTOR_BYTES, gm->gtBytes)) {
         /* A table never written (a new extent lays its tables out as holes). */
         memset(table.data(), 0, gm->gtBytes);
      } else if (on) {
         err = SparseUtil_RWGT(e, 0, sector, 1, table.data());
         if (DISKLIB_FAILED(err)) {
            Log(LGPFX "\"%s\" : toggle grain MD failed to read GT #%d (%d)\n", Name(e),
                (int)sector, (int)err);
            return err;
         }
      }
      uint64 rgt = GrainDirectory_GetRedundantEntry(e, i);
      err = SparseUtil_RWGT(e, 1, rgt, 1, table.data());
      // The write may have filled a range known as a hole, so the map is told before its next
      // lookup.
      holes.Written(rgt * SPARSE_SECTOR_BYTES, gm->gtBytes);
      if (DISKLIB_FAILED(err)) {
         Log(LGPFX "\"%s\" : toggle grain MD failed to write RGT #%d (%d)\n", Name(e),
             (int)rgt, (int)err);
         return err;
      }
   }
   uint32 saved = e->header->flags;
   e->header->flags = on ? saved | SPARSE_FLAG_REDUNDANT_GD : saved & ~SPARSE_FLAG_REDUNDANT_GD;
   DiskLibError err = SparseUtil_WriteHeader(e);
   if (DISKLIB_FAILED(err)) {
      Log(LGPFX "\"%s\" : ToggleRedundant failed to write header\n", Name(e));
      // Memory goes back to the old flags, so that a later header write does not announce a change
      // that failed.
      e->header->flags = saved;
   }
   return err;
}

namespace {

/* Steps f and g of the open: the grain metadata, and the redundant maps matched to the
 * option. *reason is set for the log line. */
DiskLibError
InitGrainMetadata(SparseExtent *e, const char **reason)
{
   const DiskLibOptions *opts = SparseExtent_Options();
   GrainMetadata *gm = static_cast<GrainMetadata *>(Util_SafeCalloc(1, sizeof *gm));
   // Attached before anything is loaded, so that after a failure SparseExtent_Open can release it
   // through the extent.
   e->grainMetadata = gm;
   DiskLibError err = GrainDirectory_Load(e);
   if (DISKLIB_FAILED(err)) {
      *reason = "Failed to initialize GD cache.";
      return err;
   }
   // Four bytes per entry: 512 entries make 2048 bytes, or four 512-byte sectors. Tables are read
   // and written as whole sectors, hence the assertion.
   gm->gtBytes = gm->numGTEsPerGT * 4;
   ASSERT(gm->gtBytes != 0 && gm->gtBytes % SPARSE_SECTOR_BYTES == 0);
   // The count comes from the directory just loaded. The dirty sets below are sized by it, and the
   // toggle loops over it.
   gm->numGTs = (uint32)gm->gd->count;
   err = GrainTableCache_Create(gm);
   if (DISKLIB_FAILED(err)) {
      *reason = "Failed to initialize GT cache.";
      return err;
   }
   SparseDirtySet_Init(&gm->dirtyGT, gm->numGTs);
   SparseDirtySet_Init(&gm->dirtyRGT, gm->numGTs);
   gm->gtPolicy = opts->gtPolicyNormal[0];
   gm->rgtPolicy = opts->gtPolicyNormal[1];
   gm->threshold = opts->gtPolicyNormal[2];
   // Zero would name a real table, so -1 stands for none.
   gm->lastGT = -1;

   // A read-only open keeps the redundancy found in the file. Otherwise the file is changed to
   // suit the option, which needs the directory, table size and count set above.
   if (!(e->openFlags & DISKLIB_FLAG_READ_ONLY)) {
      Bool flag = (e->header->flags & SPARSE_FLAG_REDUNDANT_GD) != 0;
      if (opts->redundantGD && !flag) {
         err = SparseExtent_ToggleRedundant(e, TRUE);
      } else if (!opts->redundantGD && flag) {
         err = SparseExtent_ToggleRedundant(e, FALSE);
      }
      if (DISKLIB_FAILED(err)) {
         *reason = "";
         return err;
      }
   }
   return Ok();
}

void
FreeExtent(SparseExtent *e)
{
   // Writes nothing to the file, so whatever must be saved has to be flushed before this. It also
   // takes an extent that was only partly opened, or whose handle was given away and set to null.
   if (e->aio != NULL) {
      AIOMgr_Close(e->aio);
   }
   SparseExtent_FreeGrainMetadata(e);
   CryptoSector_Free(e->crypto);
   free(e->header);
   free(e->filePath);
   free(e->baseDirectory);
   free(e);
}

/* The file name between the first and the last double quote (at most 1023 bytes). */
bool
ParseFileName(const char *fileInfo, std::string *name)
{
   if (fileInfo == NULL) {
      return false;
   }
   const char *first = strchr(fileInfo, '"');
   const char *last = strrchr(fileInfo, '"');
   // A lone quote makes first and last equal and is refused, while "" passes as an empty name.
   // Text after the last quote is ignored.
   if (first == NULL || last == first || last - first - 1 > 1023) {
      return false;
   }
   name->assign(first + 1, last - first - 1);
   return true;
}

}  // namespace

DiskLibError
SparseExtent_Open(DiskLibOpenFlags flags, ExtentAccess access, const char *fileInfo,
                  const char *baseDirectory, uint32 privSize, uint64 startSector,
                  uint64 numSectors, struct CryptoSector *dataKey, DiskLibObject **out)
{
   (void)access;
   (void)numSectors;
   ASSERT(out != NULL && privSize >= 1);
   // The caller must have removed the lock flag already.
   ASSERT(!(flags & DISKLIB_FLAG_LOCK));
   const DiskLibOptions *opts = SparseExtent_Options();
   const char *reason = NULL;
   DiskLibError err = Ok();
   SparseExtent *e = NULL;
   AIOMgrHandle *aio = NULL;
   std::string path;
   std::string name;
   bool parsed = ParseFileName(fileInfo, &name);

   // The loop runs once; break is the common way to the failure handling below it, with err and
   // reason set for the log line.
   do {
      if (!parsed) {
         err = Err(DISKLIBERR_INVAL);
         reason = "Failed to parse backing file name.";
         break;
      }
      bool http = name.compare(0, 7, "http://") == 0;
      // Only a relative file name is joined to the base directory; full paths and http names are
      // used as they are.
      if (baseDirectory == NULL || *baseDirectory == '\0' || File_IsFullPath(name.c_str()) ||
          http) {
         path = name;
      } else {
         path = std::string(baseDirectory) + "/" + name;
      }

      const char *backEnd = http ? "Http"
                            : (flags & DISKLIB_FLAG_BUFFERED_IO) ? opts->bufferedAIOMgr
                                                                 : opts->unbufferedAIOMgr;
      // Read access is always added, since even an open for writing has to read the header and
      // tables.
      FileIOAccess fileAccess = DiskLib_OpenFlagsToFileIO(flags) | FILEIO_OPEN_ACCESS_READ |
                                FILEIO_OPEN_EXCLUDE_FROM_BACKUP;
      AIOMgrError aerr = AIOMgr_Open(&aio, path.c_str(), fileAccess, FILEIO_OPEN, backEnd);
      // One more attempt with the plain back end, unless that was the one that failed or the name
      // is an http one.
      if (!AIOMGR_ERROR_IS_SUCCESS(aerr) && !http && strcasecmp(backEnd, "Simple") != 0) {
         Log(LGPFX "Opening unbuffered failed; trying Simple.\n");
         backEnd = "Simple";
         aerr = AIOMgr_Open(&aio, path.c_str(), fileAccess, FILEIO_OPEN, backEnd);
      }
      if (!AIOMGR_ERROR_IS_SUCCESS(aerr)) {
         aio = NULL;
         err = DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
         DiskLib_SetLastFailedFile(path.c_str());
         reason = "AIOMgr_Open failed";
         break;
      }

      e = reinterpret_cast<SparseExtent *>(
         DiskLibObjectAlloc(DISKLIB_OBJ_EXTENT, &SparseExtentOps, sizeof(SparseExtent),
                            privSize));
      // The extent owns the handle from here. Clearing the local copy keeps the failure path from
      // closing it twice.
      e->aio = aio;
      aio = NULL;
      e->filePath = Util_SafeStrdup(path.c_str());
      e->baseDirectory = Util_SafeStrdup(baseDirectory);
      // Tested after the fallback, so it tells which back end really opened the file.
      e->unbuffered = strcasecmp(backEnd, "Unbuf") == 0;
      e->openFlags = flags;
      e->parentCapacity = 0;
      e->crypto = CryptoSector_Ref(dataKey);

      e->header = static_cast<SparseExtentHeader *>(Util_SafeCalloc(1, sizeof *e->header));
      err = Sparse_LoadHeader(e->aio, 0, e->header);
      if (DISKLIB_FAILED(err)) {
         /* No hosted header (another magic, or a file too short to hold one): the legacy
          * module opens the file or says it is no disk. */
         AIOMgrHandle *handle = e->aio;
         // Saved before the extent is freed. Clearing e->aio makes FreeExtent leave the handle
         // open, because the legacy module takes it over.
         Bool unbuffered = e->unbuffered;
         e->aio = NULL;
         FreeExtent(e);
         return LegacySparseExtent_OpenFile(flags, path.c_str(), baseDirectory, privSize,
                                            startSector, dataKey, handle, unbuffered, out);
      }
      err = SparseUtil_CheckVersion(e->header, &reason);
      if (DISKLIB_FAILED(err)) {
         break;
      }
      uint64 fileBytes = 0;
      aerr = AIOMgr_GetSize(e->aio, &fileBytes);
      if (!AIOMGR_ERROR_IS_SUCCESS(aerr)) {
         err = DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
         reason = "Failed to determine file size.";
         break;
      }
      err = SparseUtil_ValidateHeader(e->header, fileBytes, &reason);
      if (DISKLIB_FAILED(err)) {
         break;
      }
      // Whole sectors only: a file of 1000000 bytes gives 1953, and the odd bytes at the end are
      // not counted.
      e->endSector = fileBytes / SPARSE_SECTOR_BYTES;
      e->startSector = startSector;

      /* The codec is settled before the file is touched, so a disk this program cannot
       * read is never marked unclean by it. */
      if ((e->header->flags & SPARSE_FLAG_COMPRESSED) && e->header->compressionAlgorithm != 0) {
         e->codec = Compression_GetCodec(e->header->compressionAlgorithm);
         if (e->codec == NULL) {
            Log(LGPFX "\"%s\" : unknown compression algorithm %d.\n", Name(e),
                (int)e->header->compressionAlgorithm);
            err = Err(DISKLIBERR_CMPUNSUP);
            reason = "Unknown compression algorithm.";
            break;
         }
      }

      // Such an open stops before the check, the unclean mark and the grain metadata.
      // SparseExtent_GetInfo then reports a grain size of 0, and Close has no tables to flush.
      if (flags & DISKLIB_FLAG_DESCRIBE_ONLY) {
         break;
      }
      Bool readOnly = (flags & DISKLIB_FLAG_READ_ONLY) != 0;
      if (opts->checkFileSizeSupport) {
         // A reader needs support only for the present size, but a writer may fill every grain, so
         // the fully grown size is tested.
         uint64 want = readOnly ? fileBytes
                                : (SparseExtent_Capacity(e) + SparseUtil_ExtentOverhead(e, TRUE)) *
                                     SPARSE_SECTOR_BYTES;
         if (!AIOMgr_SupportsFileSize(e->aio, want)) {
            err = DiskLib_MakeError(DISKLIBERR_FILEIO, FILEIO_WRITE_ERROR_FBIG);
            reason = "Underlying file system does not support files that large.";
            break;
         }
      }
      // A read-only open skips the check unless the option asks for it or the last writer left the
      // mark set. It must run before the mark is set below, so that it sees the header as it was
      // found.
      if (!readOnly || opts->checkOnEveryOpen || e->header->uncleanShutdown != 0) {
         DiskLibCheckSummary summary;
         memset(&summary, 0, sizeof summary);
         void *result = NULL;
         err = SparseExtent_Check(&e->head, &summary, &result);
         if (DISKLIB_FAILED(err)) {
            reason = "Failed trying to check disk for errors.";
            break;
         }
         // Any result means there is something to repair. Only that fact is needed, so the result
         // is freed at once.
         bool errors = result != NULL;
         SparseExtent_FreeCheckResult(result);
         if (errors) {
            err = Err(DISKLIBERR_NEEDSREPAIR);
            reason = "Disk needs repair.";
            break;
         }
      }
      if (!readOnly) {
         // Set on disk before the metadata is touched, because InitGrainMetadata may already
         // rewrite tables. If the program stops before Close, the next open finds the mark and
         // runs the check even when read-only.
         e->header->uncleanShutdown = 1;
         DiskLibError werr = SparseUtil_WriteHeader(e);
         if (DISKLIB_FAILED(werr)) {
            Warning(LGPFX "Failed to mark disk as unclean : %s (%d).\n",
                    DiskLib_Err2String(werr), (int)werr);
         }
      }
      const char *mdReason = NULL;
      err = InitGrainMetadata(e, &mdReason);
      if (DISKLIB_FAILED(err)) {
         SparseExtent_FreeGrainMetadata(e);
         Log(LGPFX "\"%s\" : Grain MD init failed : %s\n", Name(e), mdReason);
         reason = "Failed to init meta data cache.";
         break;
      }
      if (e->startSector % e->header->grainSize != 0) {
         NOT_TESTED();
      }
   } while (false);

   // The log line shows the full path if the name was parsed, else the raw input. A file already
   // marked unclean stays so, since FreeExtent does not write the header. *out is not set on this
   // path.
   if (DISKLIB_FAILED(err)) {
      Log(LGPFX "\"%s\" : failed to %s (%d): %s\n", parsed ? path.c_str() : (fileInfo ? fileInfo : ""),
          parsed ? "open" : "parse", (int)err, reason != NULL ? reason : "");
      if (aio != NULL) {
         AIOMgr_Close(aio);
      }
      if (e != NULL) {
         FreeExtent(e);
      }
      return err;
   }
   *out = &e->head;
   return Ok();
}

/* ---- close ---- */

DiskLibError
SparseExtent_Close(DiskLibObject *obj)
{
   if (IsLegacy(obj)) {
      return LegacySparseExtent_Close(obj);
   }
   SparseExtent *e = SparseExtentFromObject(obj);
   if (e->aio == NULL) {
      /* No file any more (a copy took its place): nothing to write. */
      FreeExtent(e);
      return Ok();
   }
   Bool infoOnly = (e->openFlags & DISKLIB_FLAG_DESCRIBE_ONLY) != 0;
   Bool readOnly = (e->openFlags & DISKLIB_FLAG_READ_ONLY) != 0;
   DiskLibError result = Ok();

   // The order matters: flush the tables, collect any error from that, then sync. Without the
   // sync, the clean mark could reach the disk before the tables and a power loss would leave a
   // damaged disk that looks clean.
   if (!infoOnly && e->grainMetadata != NULL) {
      SparseExtent_FlushMetadata(e, TRUE);
      result = SparseExtent_TakeFlushError(e);
      if (!DISKLIB_FAILED(result) && !readOnly) {
         AIOMgrError serr = AIOMgr_Sync(e->aio);
         if (!AIOMGR_ERROR_IS_SUCCESS(serr)) {
            result = DiskLib_MakeError(DISKLIBERR_IOMGR, serr);
         }
      }
   }
   /* The clean mark goes out only over tables that reached the file (rule 1). */
   if (!readOnly && !DISKLIB_FAILED(result)) {
      // A describe-only open never set the mark, so the value found in the file is kept when the
      // header is written back.
      if (!infoOnly) {
         e->header->uncleanShutdown = 0;
      }
      DiskLibError werr = SparseUtil_WriteHeader(e);
      if (DISKLIB_FAILED(werr)) {
         Warning(LGPFX "Failed to write out header: %s (%d).\n", DiskLib_Err2String(werr),
                 (int)werr);
         result = werr;
      }
   } else if (DISKLIB_FAILED(result)) {
      Warning(LGPFX "\"%s\" : Failed to write grain tables: %s (%d); left marked unclean.\n",
              Name(e), DiskLib_Err2String(result), (int)result);
   }
   // The extent is gone even when an error is returned, so the caller must not use or close it
   // again.
   FreeExtent(e);
   return result;
}

/* ---- information ---- */

DiskLibError
SparseExtent_GetInfo(DiskLibObject *obj, ExtentInfo **info)
{
   if (IsLegacy(obj)) {
      return LegacySparseExtent_GetInfo(obj, info);
   }
   SparseExtent *e = SparseExtentFromObject(obj);
   ASSERT(info != NULL);
   if (e->aio == NULL) {
      return Err(DISKLIBERR_NOIO);
   }
   uint64 size = 0;
   AIOMgrError aerr = AIOMgr_GetSize(e->aio, &size);
   if (!AIOMGR_ERROR_IS_SUCCESS(aerr)) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
   }
   // The caller owns the structure and the copied name. The grain size is 0 when no grain metadata
   // was loaded.
   ExtentInfo *i = static_cast<ExtentInfo *>(Util_SafeCalloc(1, sizeof *i));
   i->fileName = Util_SafeStrdup(e->filePath);
   i->capacity = SparseExtent_Capacity(e);
   i->fileSize = size;
   i->type = EXTENT_SPARSE;
   i->grainSize = e->grainMetadata != NULL ? (uint32)e->grainMetadata->grainSize : 0;
   i->compression = e->header->compressionAlgorithm;
   *info = i;
   return Ok();
}

DiskLibError
SparseExtent_SetFileName(DiskLibObject *obj, const ExtentInfo *info)
{
   if (IsLegacy(obj)) {
      return LegacySparseExtent_SetFileName(obj, info);
   }
   SparseExtent *e = SparseExtentFromObject(obj);
   ASSERT(info != NULL);
   // Changes only the name kept in memory; the file is not renamed. The old name is freed before
   // the new one is copied, so info->fileName must not point at it.
   free(e->filePath);
   e->filePath = Util_SafeStrdup(info->fileName);
   return Ok();
}

/* ---- check ---- */

namespace {

// Callers hold a check result only as a void pointer, and freeing it comes without an extent to
// ask. The flag therefore records which module made the result and must release it.
struct CheckHolder {
   Bool legacy;
   void *result;   /* a SparseCheckResult, or the legacy module's result */
};

}  // namespace

DiskLibError
SparseExtent_Check(DiskLibObject *obj, struct DiskLibCheckSummary *summary, void **result)
{
   // Success with *result still null means nothing was found to repair.
   ASSERT(summary != NULL && result != NULL && *result == NULL);
   if (IsLegacy(obj)) {
      void *legacy = NULL;
      DiskLibError err = LegacySparseExtent_Check(obj, summary, &legacy);
      // A legacy result is wrapped even if the check also returned an error, so the caller should
      // free *result whatever the outcome.
      if (legacy != NULL) {
         CheckHolder *h = static_cast<CheckHolder *>(Util_SafeCalloc(1, sizeof *h));
         h->legacy = TRUE;
         h->result = legacy;
         *result = h;
      }
      return err;
   }
   SparseExtent *e = SparseExtentFromObject(obj);
   if (e->aio == NULL) {
      return Err(DISKLIBERR_NOIO);
   }
   SparseCheckResult *r = NULL;
   DiskLibError err = SparseChecker_Check(e, summary, &r);
   // The hosted branch gives out a result only on success; after a failure it is freed here.
   if (!DISKLIB_FAILED(err) && r != NULL) {
      CheckHolder *h = static_cast<CheckHolder *>(Util_SafeCalloc(1, sizeof *h));
      h->legacy = FALSE;
      h->result = r;
      *result = h;
   } else {
      SparseChecker_FreeResult(r);
   }
   return err;
}

DiskLibError
SparseExtent_Repair(DiskLibObject *obj, void *result)
{
   CheckHolder *h = static_cast<CheckHolder *>(result);
   ASSERT(h != NULL);
   // A result may only be used on the kind of extent that produced it. Repair does not free it;
   // the caller still does that with SparseExtent_FreeCheckResult.
   ASSERT((h->legacy != FALSE) == IsLegacy(obj));
   if (h->legacy) {
      return LegacySparseExtent_Repair(obj, h->result);
   }
   SparseExtent *e = SparseExtentFromObject(obj);
   if (e->aio == NULL) {
      return Err(DISKLIBERR_NOIO);
   }
   return SparseChecker_Repair(e, static_cast<SparseCheckResult *>(h->result));
}

void
SparseExtent_FreeCheckResult(void *result)
{
   CheckHolder *h = static_cast<CheckHolder *>(result);
   // Null is accepted, so the outcome of a check with no findings can be passed in as it is.
   if (h != NULL) {
      if (h->legacy) {
         LegacySparseExtent_FreeCheckResult(h->result);
      } else {
         SparseChecker_FreeResult(static_cast<SparseCheckResult *>(h->result));
      }
      free(h);
   }
}

namespace {

DiskLibError
GetLegacyInfo(DiskLibObject *obj, ExtentLegacyInfo **info)
{
   // Hosted extents have no legacy information, so callers must know the kind of extent before
   // using this slot or the next.
   ASSERT(IsLegacy(obj));
   return SparseExtent_GetLegacyInfo(obj, info);
}

DiskLibError
SetLegacyInfo(DiskLibObject *obj, const ExtentLegacyInfo *info)
{
   ASSERT(IsLegacy(obj));
   return SparseExtent_SetLegacyInfo(obj, info);
}

}  // namespace

// Entries are matched by position and must keep the order of the members of ExtentOps.
// SparseExtentFromObject compares an extent's table with this one by address, so a copy of the
// table would not do.
const ExtentOps SparseExtentOps = {
   "sparse",
   SparseExtent_Open,
   SparseExtent_Close,
   SparseExtent_RWv,
   SparseExtent_IO,
   CheckCreateParams,
   CheckCreateSpace,
   Create,
   MakeDescriptorLine,
   SparseExtent_GetDescriptorFileName,
   GetEmbeddedDescriptorOffset,
   SparseExtent_GetInfo,
   SparseExtent_SetFileName,
   SparseExtent_GetFragmentation,
   SparseExtent_Defragment,
   SparseExtent_Shrink,
   SparseExtent_GetAllocatedSectors,
   SparseExtent_Check,
   SparseExtent_Repair,
   SparseExtent_FreeCheckResult,
   GetLegacyInfo,
   SetLegacyInfo,
   SparseExtent_Poll,
   SparseExtent_IOControl,
   SparseExtent_IdleFlush,
   SparseExtent_InvalidateGrains,
   SparseExtent_GetAllocationMap,
};
