/*
 * The log form of a create request.
 */
#include <cstdlib>
#include <string>

#include "create.h"
#include "extentOps.h"
#include "log.h"

namespace {

// Writes a disk create request to the log as lines of names and values. DiskLib_DumpCreateParam
// prints the common fields and then lets the create type pick the member of the request's union
// that is read. A custom request goes on to DumpExtent, which makes the same kind of choice for
// each extent by its type. The small helpers turn codes and flags into text, with a fixed word for
// a code they do not know. Nothing in the request is changed.
const char *
PermName(int perm)
{
   switch (perm) {
   case DISKLIB_PERM_RDONLY: return "Read Only";
   case DISKLIB_PERM_RW: return "Read/Write";
   case DISKLIB_PERM_NOACCESS: return "No Access";
   default: return "*INVALID*";
   }
}

// Besides the three types named one by one, every value from EXTENT_ARFSRDM to
// EXTENT_LEGACYARFSRDM counts, so the test depends on the order of the enum: a type put between
// those two becomes an ARFS type here.
Bool
IsArfsExtent(int type)
{
   return type == EXTENT_ARFS || type == EXTENT_LEGACYARFS || type == EXTENT_ARFSSPARSE ||
          (type >= EXTENT_ARFSRDM && type <= EXTENT_LEGACYARFSRDM);
}

const char *
TrueFalse(Bool value)
{
   return value ? "TRUE" : "FALSE";
}

/* A type name for any value, also outside the table (never a fatal lookup). */
std::string
TypeName(DiskLibCreateType type)
{
   if (type < 0 || type >= DISKLIB_NUM_CREATETYPES) {
      return "*INVALID*";
   }
   // The string has to be freed here, so it is copied into out first; a null answer is printed as
   // invalid, and free accepts null.
   char *name = DiskLib_CreateTypeToString(type);
   std::string out = name != NULL ? name : "*INVALID*";
   free(name);
   return out;
}

void
DumpExtent(const DiskLibExtentCreateParam *e)
{
   Log("DiskLibExtentCreateParam: %p\n", (const void *)e);
   Log("----------------------------------\n");
   Log("backingFile: %s\n", e->backingFile != NULL ? e->backingFile : "(null)");
   Log("perm: %s\n", PermName(e->perm));
   Log("length: %lld\n", (long long)e->length);
   Log("type: %s", e->type == EXTENT_SPARSE ? "SPARSE"
                   : e->type == EXTENT_FLAT ? "FLAT"
                   : IsArfsExtent(e->type)   ? "ARFS"
                                             : "*INVALID*");
   // u is a union, so the type decides which member may be read; an extent of an unknown type gets
   // none of them printed.
   if (IsArfsExtent(e->type)) {
      Log("skipCreate: %d\n", e->u.arfs.skipCreate);
      Log("allocateOnDemand: %d\n", e->u.arfs.allocateOnDemand);
      Log("cowGran: %d\n", (int)e->u.arfs.cowGran);
      Log("devicePath: '%s'\n", e->u.arfs.devicePath != NULL ? e->u.arfs.devicePath : "");
   } else if (e->type == EXTENT_SPARSE) {
      Log("grainSize: %lld\n", (long long)e->u.sparse.grainSize);
      Log("embeddedDescSize: %lld\n", (long long)e->u.sparse.embeddedDescSize);
      Log("sparseLegacyType: %s\n", e->u.sparse.sparseLegacyType == DISKLIB_SPARSE_NEW ? "NEW"
                                    : e->u.sparse.sparseLegacyType == DISKLIB_SPARSE_LEGACY
                                       ? "LEGACY"
                                       : "*INVALID*");
      Log("dynamicAllocGT: %s\n", TrueFalse(e->u.sparse.dynamicAllocGT));
      const DiskLibLegacyMagic *m = e->u.sparse.legacyMagic;
      if (m == NULL) {
         Log("legacyMagic: (NULL)\n");
      } else {
         Log("legacyMagic.isRoot: %s\n", TrueFalse(m->isRoot));
         Log("legacyMagic.generation: %d\n", m->generation);
         Log("legacyMagic.driveType: %s\n", m->driveType != NULL ? m->driveType : "(null)");
         Log("legacyMagic.virtualHWVersion: %d\n", m->virtualHWVersion);
         Log("legacyMagic.toolsVersion: %d\n", m->toolsVersion);
         Log("legacyMagic.diskNum: %d\n", m->diskNum);
         Log("legacyMagic.numDisks: %d\n", m->numDisks);
         // isRoot tells which half of the inner union is filled in: a root disk has its geometry
         // there, a child the generation and name of its parent.
         if (m->isRoot) {
            Log("legacyMagic.totalCylinders: %d\n", m->u.root.totalCylinders);
            Log("legacyMagic.totalHeads: %d\n", m->u.root.totalHeads);
            Log("legacyMagic.totalSectors: %d\n", m->u.root.totalSectors);
         } else {
            Log("legacyMagic.parentGeneration: %d\n", m->u.child.parentGeneration);
            // The precision stops the print after DISKLIB_LEGACY_PARENT_NAME_SIZE characters, so a
            // name that fills its field needs no closing zero byte.
            Log("legacyMagic.parentFileName: %.*s\n", DISKLIB_LEGACY_PARENT_NAME_SIZE,
                m->u.child.parentFileName);
         }
         Log("legacyMagic.totalCapacity: %d\n", (int)m->totalCapacity);
         Log("legacyMagic.singleCOWDiskSize: %d\n", m->singleCOWDiskSize);
      }
   } else if (e->type == EXTENT_FLAT) {
      Log("allocate: %s\n", DiskLib_AllocTypeToString(e->u.flat.allocate));
      Log("create: %s\n", TrueFalse(e->u.flat.create));
      Log("backingFileOffset: %lld\n", (long long)e->u.flat.backingFileOffset);
   }
}

const char *
Text(const char *text)
{
   return text != NULL ? text : "(null)";
}

} // namespace

void
DiskLib_DumpCreateParam(const DiskLibCreateParam *param)
{
   Log("DiskLibCreateParam: %p\n", (const void *)param);
   Log("----------------------------\n");
   // The address has been logged by now, so a null request still leaves a trace; everything below
   // reads through the pointer.
   if (param == NULL) {
      return;
   }
   // DiskLib_AdapterTypeToString is asked only for values inside this range of the enum; others
   // are logged with their number. The string it gives is freed here.
   if (param->adapterType >= DISKLIB_ADAPTER_IDE &&
       param->adapterType <= DISKLIB_ADAPTER_LEGACY_HRX) {
      char *adapter = DiskLib_AdapterTypeToString(param->adapterType);
      Log("AdapterType: %s\n", adapter);
      free(adapter);
   } else {
      Log("AdapterType: *INVALID* (%d)\n", param->adapterType);
   }
   Log("CreateType: %s\n", TypeName(param->createType).c_str());

   switch (param->createType) {
   case DISKLIB_CREATETYPE_CUSTOM:
      Log("descriptorFile: %s\n", Text(param->descriptorFile));
      Log("numExtents: %d\n", param->u.custom.numExtents);
      Log("extent: %p\n", (const void *)param->u.custom.extents);
      // A null array or a count of zero or less prints no extents; the count and the pointer were
      // logged above, so a mismatch between the two still shows.
      for (int i = 0; param->u.custom.extents != NULL && i < param->u.custom.numExtents; i++) {
         DumpExtent(&param->u.custom.extents[i]);
      }
      break;
   case DISKLIB_CREATETYPE_MONOLITHIC_SPARSE:
   case DISKLIB_CREATETYPE_TWOGBMAX_SPARSE:
      Log(param->createType == DISKLIB_CREATETYPE_MONOLITHIC_SPARSE ? "fileName: %s\n"
                                                                    : "descriptorFile: %s\n",
          Text(param->descriptorFile));
      Log("capacity: %lld\n", (long long)param->u.sparse.capacity);
      Log("grainSize: %lld\n", (long long)param->u.sparse.grainSize);
      break;
   case DISKLIB_CREATETYPE_MONOLITHIC_FLAT:
      Log("descriptorFile: %s\n", Text(param->descriptorFile));
      Log("capacity: %lld\n", (long long)param->u.flat.capacity);
      Log("allocate: %s\n", DiskLib_AllocTypeToString(param->u.flat.allocate));
      break;
   case DISKLIB_CREATETYPE_LEGACY_SPARSE:
      Log("fileName: %s\n", Text(param->descriptorFile));
      Log("capacity: %lld\n", (long long)param->u.legacySparse.capacity);
      Log("dynamicAllocGT: %s\n", TrueFalse(param->u.legacySparse.dynamicAllocGT));
      break;
   case DISKLIB_CREATETYPE_TWOGBMAX_FLAT:
      Log("descriptorFile: %s\n", Text(param->descriptorFile));
      Log("capacity: %lld\n", (long long)param->u.splitFlat.capacity);
      // splitFlat holds a yes or no instead of an allocation type, so the same label is followed
      // by TRUE or FALSE.
      Log("allocate: %s\n", TrueFalse(param->u.splitFlat.preallocate));
      break;
   case DISKLIB_CREATETYPE_ARFS:
   case DISKLIB_CREATETYPE_ARFS_SPARSE:
      Log("descriptorFile: %s\n", Text(param->descriptorFile));
      Log("cpacity: %lld\n", (long long)param->u.arfs.capacity);
      break;
   case DISKLIB_CREATETYPE_ARFS_RDM:
   case DISKLIB_CREATETYPE_ARFS_PASSTHROUGH_RDM:
   case DISKLIB_CREATETYPE_ARFS_RAW:
      Log("descriptorFile: %s\n", Text(param->descriptorFile));
      Log("devicePath: %s\n", Text(param->u.arfs.devicePath));
      break;
   // For the other types no union member is picked, so the common lines above are all that is
   // printed.
   default:
      break;
   }
}
