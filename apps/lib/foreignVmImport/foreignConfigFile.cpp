/*
 * The engine's exception, the interface bases and the factories that choose a source kind
 * by extension.
 */
#include "foreignConfigFile.h"

#include <strings.h>

#include <cstring>

#include <memory>

#include "log.h"
#include "parallelsPvs.h"
#include "vm_assert.h"

#ifdef OMBREL_HAVE_PARALLELSDISK
#include "parallelsDisk.h"
#endif
#ifdef OMBREL_HAVE_VPCDISK
#include "vpcDisk.h"
#endif
#ifdef OMBREL_HAVE_VPCCONFIG
#include "vpcConfig.h"
#endif

ImportException::ImportException(ImportStatus status)
   : std::runtime_error(""), status(status)
{
}

ImportException::~ImportException() = default;

ForeignConfigFile::~ForeignConfigFile() = default;

void
ForeignConfigFile::SetGuestOS(int32 code)
{
   (void)code;
}

void
ForeignConfigFile::SetDiskPath(const ForeignDiskInfo &disk, const std::string &newPath)
{
   (void)disk;
   (void)newPath;
}

ForeignDisk::~ForeignDisk() = default;

bool
ForeignDisk::HasUndoDisk() const
{
   return false;
}

/* The text from the last "." of path (a "." inside a folder name counts too), or NULL. */
static const char *
PathExtension(const char *path)
{
   return strrchr(path, '.');
}

static bool
HasExtension(const char *path, const char *extension)
{
   const char *ext = PathExtension(path);
   return ext != NULL && strcasecmp(ext, extension) == 0;
}

ForeignConfigFile *
ForeignConfigFile_Create(const char *path)
{
   ASSERT(path != NULL);

   if (HasExtension(path, ".pvs")) {
      return new ParallelsPvs(path);
   }
#ifdef OMBREL_HAVE_VPCCONFIG
   if (HasExtension(path, ".plist")) {
      return new VpcConfig(path);
   }
   if (HasExtension(path, ".vpc7")) {
      return new VpcConfig(std::string(path) + "/" + "Configuration.plist");
   }
#endif
   Warning("%s: unrecognized config file %s\n", "ForeignConfigFile_Create", path);
   return NULL;
}

void
ForeignConfigFile_Destroy(ForeignConfigFile *reader)
{
   delete reader;
}

ForeignDisk *
ForeignDisk_Create(const char *path)
{
   ASSERT(path != NULL);

#ifdef OMBREL_HAVE_PARALLELSDISK
   if (HasExtension(path, ".hdd")) {
      return new ParallelsDisk(path);
   }
#endif
#ifdef OMBREL_HAVE_VPCDISK
   if (HasExtension(path, ".vhdp")) {
      return new VpcDisk(path);
   }
#endif
   Warning("%s: unrecognized disk format %s\n", "ForeignDisk_Create", path);
   throw ImportException(IMPORT_STATUS_SOURCE_DISK_UNOPENABLE);
}

void
ForeignDisk_GetSizes(const char *path, uint64 *capacity, uint64 *sizeOnDisk)
{
   std::unique_ptr<ForeignDisk> disk(ForeignDisk_Create(path));
   disk->GetDiskSizes(capacity, sizeOnDisk);
}
