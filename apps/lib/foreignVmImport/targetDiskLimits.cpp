/*
 * The size a source disk needs to become a target disk.
 */
#include "targetDiskLimits.h"

#include "foreignConfigFile.h"
#include "foreignVmImport.h"
#include "log.h"
#include "str.h"

// Compares a source disk's capacity in bytes with the smallest target size; a disk that falls
// short is reported in the log with who and path, then in the failure detail without them, before
// the exception leaves.
void
ForeignDisk_RefuseTooSmall(const char *who, const std::string &path, uint64 capacityBytes)
{
   const uint64 smallestBytes = ForeignDisk_SmallestTargetSectors * 512;
   // The bound is 1008 * 512 = 516096 bytes, and a disk of exactly that size passes.
   if (capacityBytes >= smallestBytes) {
      return;
   }
   // Rounds down: 516095 bytes give 1007 sectors, so both messages print the exact byte count as
   // well.
   const unsigned long long sectors = capacityBytes / 512;
   Warning("%s: %s holds only %llu sectors (%llu bytes), fewer than the %llu sectors of the "
           "smallest target disk\n",
           who, path.c_str(), sectors, (unsigned long long)capacityBytes,
           (unsigned long long)ForeignDisk_SmallestTargetSectors);
   char detail[256];
   Str_Sprintf(detail, sizeof detail,
               "the disk holds only %llu sectors (%llu bytes); the smallest disk a VMDK can "
               "hold is one cylinder, %llu sectors (%llu bytes)",
               sectors, (unsigned long long)capacityBytes,
               (unsigned long long)ForeignDisk_SmallestTargetSectors,
               (unsigned long long)smallestBytes);
   ForeignVmImport_NoteFailureDetail(detail);
   throw ImportException(IMPORT_STATUS_SOURCE_DISK_CORRUPT);
}
