/*
 * The disk library frame: errors, types and options, library start and stop, the registry
 * of open handles, open/close, I/O requests, information and the disk database through an
 * open disk.
 *
 * Invariants:
 * 1. The library mutex guards the registry only, for one list operation at a time; it is
 *    never held across a call into the chain.
 * 2. Every public call that takes a handle checks it against the registry before touching
 *    it; internal calls (copy, content ID) treat an unregistered handle as fatal.
 * 3. A request record goes pool -> filled -> chain (or page cache) -> finished -> pool; the
 *    caller's completion runs before the record returns to the pool, exactly once.
 * 4. A failed DiskLib_Open undoes itself completely (DiskLib_Close), so nothing is left.
 */
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numeric>
#include <strings.h>
#include <zlib.h>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "diskLibInt.h"
#include "dataCache.h"
#include "link.h"
#include "extentOps.h"
#include "aioMgr.h"
#include "cryptoError.h"
#include "file.h"
#include "fileIO.h"
#include "guessGeometry.h"
#include "hostinfo.h"
#include "keySafe.h"
#include "log.h"
#include "str.h"
#include "syncMutex.h"
#include "util.h"
#include "util_alloc.h"
#include "checks.h"

// Every line written through Log in this unit starts with this tag, so the format strings below
// add text after it by literal concatenation.
#define LGPFX "DISKLIB-LIB   : "
// Opens a message text that carries an identifier: prefix, identifier, closing parenthesis, then
// the plain text. DiskLib_Err2String relies on this exact layout to strip the identifier again.
#define MSGID_PREFIX "@&!*@*@("

#include "deviceCreate.h"

#include "cryptoSector.h"
#include "cryptoRegistry.h"
#include "diskLibCreate.h"
#include "encryption.h"
#include "userRing.h"

/* ---------------------------------------------------------------------------------------
 * Errors
 */

namespace {

// One row per main error code. name is the short form for DiskLib_Err2Name; msg is the full text,
// with the identifier still in front of it.
struct ErrorEntry {
   const char *name;
   const char *msg;
};

// The # operator makes both strings from the bare code name. DISKLIB_ERR(INVAL, "One of...") gives
// the name "INVAL" and a message made of the prefix, "msg.disklib.INVAL)" and the text, so a row
// cannot carry an identifier that differs from its name.
#define DISKLIB_ERR(name, text) { #name, MSGID_PREFIX "msg.disklib." #name ")" text }

// Indexed directly by main error code, so the rows must stand in the order of the DISKLIBERR
// values. A row left out would shift every later text by one and leave NULL pointers in the last
// row. Codes such as SYSTEM and FILEIO get their text from their own subsystem in
// DiskLib_Err2MsgString; for them the table supplies the name.
const ErrorEntry errorTable[DISKLIBERR_NUM_CODES] = {
   DISKLIB_ERR(SUCCESS, "The operation completed successfully"),
   DISKLIB_ERR(INVAL, "One of the parameters supplied is invalid"),
   DISKLIB_ERR(NOINIT, "The disk library has not been initialized"),
   DISKLIB_ERR(ASYNC, "Operation completes asynchronously"),
   DISKLIB_ERR(NOIO, "The called function requires the virtual disk to be opened for I/O"),
   DISKLIB_ERR(PARTIALCHAIN, "The called function cannot be performed on partial chains. "
                             "Please open the parent virtual disk"),
   DISKLIB_ERR(RDONLY, "The function was called on a virtual disk opened read-only, but it "
                       "requires write access to the virtual disk"),
   DISKLIB_ERR(IOMGR, "XXX I/O Manager error should follow"),
   DISKLIB_ERR(FILEIO, "XXX File Library error should follow"),
   DISKLIB_ERR(SYSTEM, "XXX System error should follow"),
   DISKLIB_ERR(CRYPTO, "XXX Crypto error should follow"),
   DISKLIB_ERR(KEYSAFE, "XXX Key safe error should follow"),
   DISKLIB_ERR(ZLIB, "XXX zlib error should follow"),
   DISKLIB_ERR(TOOBIGFORFS, "The destination file system does not support large files"),
   DISKLIB_ERR(NOSPACE, "There is not enough space on the file system for the selected "
                        "operation"),
   DISKLIB_ERR(NEEDSREPAIR, "The specified virtual disk needs repair"),
   DISKLIB_ERR(INVALIDDISK, "The file specified is not a virtual disk"),
   DISKLIB_ERR(PERMISSIONS, "You have requested access to an area of the virtual disk that "
                            "is prohibited"),
   DISKLIB_ERR(OUTOFRANGE, "You have requested access to an area of the virtual disk that "
                           "is out of bounds"),
   DISKLIB_ERR(CID_MISMATCH, "The parent virtual disk has been modified since the child was "
                             "created"),
   DISKLIB_ERR(CANTSHRINK, "The specified virtual disk cannot be shrunk because it is not "
                           "the parent disk"),
   DISKLIB_ERR(INVALIDDEVICE, "The specified device is not a valid physical disk device"),
   DISKLIB_ERR(PARTMISMATCH, "The partition table on the physical disk has changed since the "
                             "disk was created. Remove the physical disk from the virtual "
                             "machine, then add it again"),
   DISKLIB_ERR(UNSUPPORTEDDISKVERSION, "The version of the virtual disk is newer than the "
                                       "version supported by this program"),
   DISKLIB_ERR(UNSUPPORTEDFEATURE, "The virtual disk requires a feature not supported by "
                                   "this program"),
   DISKLIB_ERR(OPENPARENT, "The parent of this virtual disk could not be opened"),
   DISKLIB_ERR(NOTSUPPORTED, "The specified feature isn't supported by this version"),
   DISKLIB_ERR(FILENOTFOUND, "The system cannot find the file specified"),
   DISKLIB_ERR(NEEDKEY, "One or more required keys were not provided"),
   DISKLIB_ERR(NOKEYOVERRIDE, "Won't create unencrypted child of encrypted disk without "
                              "explicit request"),
   DISKLIB_ERR(NOTENCRYPTED, "Not an encrypted disk"),
   DISKLIB_ERR(NOKEY, "No keys supplied for encrypting disk"),
   DISKLIB_ERR(INVALIDPARTITIONTABLE, "The partition table is invalid"),
   DISKLIB_ERR(NOTNORMAL, "Only sparse extents with embedded descriptors may be encrypted"),
   DISKLIB_ERR(NOTENCDESC, "Not an encrypted descriptor file"),
   DISKLIB_ERR(CANCELLED, "Operation was cancelled"),
   DISKLIB_ERR(NBD, "XXX Network block device error should follow"),
   DISKLIB_ERR(NOTARFS, "File system isn't ARFS"),
   DISKLIB_ERR(BLKLST, "Block list server error should follow"),
   DISKLIB_ERR(RAWTOOBIG, "The physical disk is too big. The maximum size allowed is 2TB"),
   DISKLIB_ERR(FILENOPERMISSION, "Insufficient permission to access file"),
   DISKLIB_ERR(FILEEXISTS, "The file already exists"),
   DISKLIB_ERR(TOOMANYOPENFILES, "Reached the host's limit for open files"),
   DISKLIB_ERR(TOOMANYREDO, "Too many levels of redo logs"),
   DISKLIB_ERR(RAWTOOSMALL, "The physical disk is too small"),
   DISKLIB_ERR(INVALIDCHAIN, "Invalid disk chain: cannot mix HRX & hosted style disks in the "
                             "same chain"),
   DISKLIB_ERR(THIRDPARTY, "ThirdParty Image error description should follow"),
   DISKLIB_ERR(NAMETOOLONG, "Filename too long."),
   DISKLIB_ERR(CMPRDONLY, "Cannot open compressed disk for writing"),
   DISKLIB_ERR(CANTCMP, "Cannot compress this type of disk"),
   DISKLIB_ERR(CMPUNSUP, "Unsupported compression algorithm"),
   DISKLIB_ERR(INVALIDMULTIWRITER, "Thin/TBZ disks cannot be opened in multiwriter mode."),
   DISKLIB_ERR(GENFILE, "Generic Genfile error."),
   DISKLIB_ERR(INVCHILDGEN, "Parent generation disk has been modified."),
   DISKLIB_ERR(INVGENATTACH, "Trying to open/attach invalid genlink chain."),
   DISKLIB_ERR(INVGENCREATE, "Unsupported number of genlinks in the chain."),
   DISKLIB_ERR(INVGENCREATEOPENCHAIN, "Genlinks can be only created by opening the complete "
                                      "chain"),
   DISKLIB_ERR(UPDATEGEN, "Generation update error."),
};

#undef DISKLIB_ERR

// Indexed by the sub-code that a THIRDPARTY error carries above its low 8 bits.
// DiskLib_Err2MsgString checks the index against the array size, so a new text belongs at the end,
// where it keeps the existing numbers.
const char *const thirdPartyTexts[] = {
   "The operation completed successfully",
   "This functionality is not implemented",
   "The library is not initialized",
   "A required DLL could not be loaded",
   "Could not allocate memory",
   "A required API was not found",
   "Invalid input",
   "The source computer has more than one disk",
   "Unable to create disk partition layout",
   "A character set specific error occurred",
   "Cannot write to the thirdparty image",
   "A system call failed:",
   "A library function call on thirdparty extent failed:",
   "Could not determine DLL version",
};

// Stands in for a main code past the end of errorTable. It has the same prefix layout, so
// DiskLib_Err2String strips it like any other message.
const char invalidErrorMsg[] = MSGID_PREFIX "msg.disklib.invalid)Invalid Disklib error";

// Main code in the low 8 bits, sub-code in the 24 above. The mask spells out that the top 8 bits
// of a wider sub-code are lost: 0x12345678 is kept as 0x345678.
DiskLibError
MakeNbdError(uint32 subCode)
{
   return DISKLIBERR_NBD | (subCode & 0xFFFFFF) << 8;
}

/* zError indexes a table without a bounds check, so only zlib's own codes reach it. */
const char *
ZlibText(DiskLibError err)
{
   // The shift must be signed, because most zlib codes are negative. Z_DATA_ERROR is -3 and is
   // stored as 0xFFFFFD above the main code; an arithmetic shift brings back -3, while an unsigned
   // one would give 16777213.
   int code = (int32)err >> 8;
   if (code < Z_VERSION_ERROR || code > Z_NEED_DICT) {
      return errorTable[DISKLIBERR_ZLIB].msg;
   }
   return zError(code);
}

} // namespace

// Errno values with a code of their own are turned into it, so callers can compare against
// FILENOTFOUND and the like without knowing the source of the error. The rest become SYSTEM with
// the errno in the upper 16 bits, where DiskLib_Err2MsgString reads it back with a shift by 16.
// EIO, 5 on Linux, becomes SYSTEM | 0x50000.
DiskLibError
DiskLib_MakeErrorFromErrno(int err)
{
   switch (err) {
   case 0:
      return DISKLIBERR_SUCCESS;
   case ENOENT:
      return DISKLIBERR_FILENOTFOUND;
   case EACCES:
      return DISKLIBERR_FILENOPERMISSION;
   case EEXIST:
      return DISKLIBERR_FILEEXISTS;
   case EMFILE:
      return DISKLIBERR_TOOMANYOPENFILES;
   default:
      return DISKLIBERR_SYSTEM | (uint32)err << 16;
   }
}

// Results with a direct counterpart lose their FileIO origin. Others are stored from bit 12 up,
// and DiskLib_Err2MsgString reads 4 bits back from there; the two shifts must change together.
DiskLibError
DiskLib_MakeErrorFromFileIO(uint32 fileIOResult)
{
   switch (fileIOResult) {
   case FILEIO_SUCCESS:
      return DISKLIBERR_SUCCESS;
   case FILEIO_ERROR:
      // The real cause is in errno, which is read at this moment. The conversion therefore has to
      // come right after the failed file call, before a log line or a free can overwrite errno.
      return DiskLib_MakeErrorFromErrno(errno);
   case FILEIO_OPEN_ERROR_EXIST:
      return DISKLIBERR_FILEEXISTS;
   case FILEIO_FILE_NOT_FOUND:
      return DISKLIBERR_FILENOTFOUND;
   case FILEIO_NO_PERMISSION:
      return DISKLIBERR_FILENOPERMISSION;
   default:
      return DISKLIBERR_FILEIO | fileIOResult << 12;
   }
}

// The class in the AIO error decides where its detail sits, and each detail goes through the
// converter of its own kind. A missing file thus ends as FILENOTFOUND whether it was noticed by a
// plain file call or by the I/O manager.
DiskLibError
DiskLib_MakeErrorFromAIO(uint32 aioError)
{
   switch (AIOMGR_ERROR_CLASS(aioError)) {
   case AIOMGR_ERROR_SUCCESS:
      return DISKLIBERR_SUCCESS;
   case AIOMGR_ERROR_ERRNO:
      // For this class the errno sits in bits 8 to 23. An ENOSPC, 28 on Linux, found there becomes
      // SYSTEM | 28 << 16.
      return DiskLib_MakeErrorFromErrno((int)((aioError >> 8) & 0xFFFF));
   case AIOMGR_ERROR_FILEIO:
      // The FileIO result sits in bits 4 to 7 here, not at bit 12 as in a DiskLibError, so it has
      // to be unpacked before it can be converted.
      return DiskLib_MakeErrorFromFileIO((aioError >> 4) & 0xF);
   case AIOMGR_ERROR_REMOTE:
      return MakeNbdError(aioError);
   case AIOMGR_ERROR_RDONLY:
      return DISKLIBERR_RDONLY;
   default:
      // The AIO error moves up 8 bits and loses its own top 8. DiskLib_Err2MsgString shifts it
      // down again before asking AIOMgr_ErrorMsg for the text.
      return DISKLIBERR_IOMGR | aioError << 8;
   }
}

// The general way to join a main code and a sub-code. Codes with a packing of their own go through
// their converter, so the answer can have another main code than the one passed in: SYSTEM with
// ENOENT comes back as FILENOTFOUND. A plain shift for those would put the sub-code where
// DiskLib_Err2MsgString does not look.
DiskLibError
DiskLib_MakeError(uint32 code, uint32 subCode)
{
   switch (code) {
   case DISKLIBERR_IOMGR:
      return DiskLib_MakeErrorFromAIO(subCode);
   case DISKLIBERR_FILEIO:
      return DiskLib_MakeErrorFromFileIO(subCode);
   case DISKLIBERR_SYSTEM:
      return DiskLib_MakeErrorFromErrno((int)subCode);
   case DISKLIBERR_NBD:
      return MakeNbdError(subCode);
   default:
      // For the remaining codes the sub-code starts at bit 8. A sub-code of 0 leaves the bare main
      // code, as with NOKEY in DiskLibInheritDataKeys.
      return code | subCode << 8;
   }
}

const char *
DiskLib_Err2Name(DiskLibError err)
{
   uint32 code = DISKLIB_ERROR_CODE(err);
   return code < DISKLIBERR_NUM_CODES ? errorTable[code].name : "UNKNOWN";
}

// Unpacks the sub-code with the shift its converter used and asks the owning subsystem for the
// text. The result may still start with the message identifier; use DiskLib_Err2String for text
// meant to be read. For the codes answered here from a table, the string is static and must not be
// freed.
const char *
DiskLib_Err2MsgString(DiskLibError err)
{
   uint32 code = DISKLIB_ERROR_CODE(err);
   switch (code) {
   case DISKLIBERR_IOMGR:
      return AIOMgr_ErrorMsg(err >> 8);
   case DISKLIBERR_FILEIO:
      return FileIO_MsgError((FileIOResult)((err >> 12) & 0xF));
   case DISKLIBERR_SYSTEM:
      return Err_ErrnoText((int)(err >> 16));
   case DISKLIBERR_CRYPTO:
      return CryptoError_ToMsgString((CryptoError)(err >> 8));
   case DISKLIBERR_KEYSAFE:
      return KeySafeError_ToMsgString((KeySafeError)(err >> 8));
   case DISKLIBERR_ZLIB:
      return ZlibText(err);
   case DISKLIBERR_NBD:
      return Nbd_ErrorMsgId(err >> 8);
   case DISKLIBERR_BLKLST:
      return BlklstExtent_ErrorText(err >> 8);
   case DISKLIBERR_THIRDPARTY: {
      uint32 sub = err >> 8;
      // The sub-code is part of the error value and can be any number, so it is checked before it
      // is used as an index.
      return sub < ARRAYSIZE(thirdPartyTexts) ? thirdPartyTexts[sub] : "invalid V2IErr";
   }
   default:
      return code < DISKLIBERR_NUM_CODES ? errorTable[code].msg : invalidErrorMsg;
   }
}

// Returns a pointer into the text of DiskLib_Err2MsgString, just past the identifier. Nothing is
// copied, so the result must not be freed. Text without the prefix, such as that of zlib, comes
// back whole.
const char *
DiskLib_Err2String(DiskLibError err)
{
   const char *msg = DiskLib_Err2MsgString(err);
   const size_t prefixLen = sizeof MSGID_PREFIX - 2;   /* the 7 characters before "(" */
   // The length test makes sure that there is something after the opening parenthesis, so the
   // search below starts inside the string.
   if (strncmp(msg, MSGID_PREFIX, prefixLen) == 0 && strlen(msg) > prefixLen + 1) {
      const char *close = strchr(msg + prefixLen + 1, ')');
      // Without a closing parenthesis the message does not have the expected layout and is
      // returned unstripped.
      if (close != NULL) {
         return close + 1;
      }
   }
   return msg;
}

/* ---------------------------------------------------------------------------------------
 * Types and options
 */

const DiskLibOptions DiskLibDefaultOptions = {
   .flatZeroChunk = 128,
   .createSpaceReserve = 8192,
   .embeddedDescSize = 20,
   .sparseSplitSize = 0x3FF800,
   .flatSplitSize = 0x3FFE00,
   .numGTEsPerGT = 512,
   .gtCacheParam = 0,
   .reserved1 = 0,
   .bufferedAIOMgr = "Simple",
   .unbufferedAIOMgr = "Unbuf",
   .tempSuffix = ".dfgshkgrw-tmp",
   .tempDirectory = ".",
   .lockFiles = 1,
   .redundantGD = 1,
   .reserved2 = {0, 0},
   .gtWriteCounterLimit = 64,
   .skipSparseCheck = 0,
   .skipAccessCheck = 0,
   .reserved3 = {0, 0},
   .traceLevel = 0,
   .pageSize = 8,
   .readAheadMin = 0,
   .readAheadMax = 512,
   .maxRuns = 0,
   .maxReadAheadIOs = 1,
   .extensionsPerRead = 1,
   .nearSequential = 8,
   .cacheSize = 2048,
   .cacheSpare = 10000,
   .cloneFlags = 3,
   .gtPolicyNormal = {0, 0, 5},
   .gtPolicyBulk = {1, 1, 1000},
   .reserved4 = 1000,
   .coalesceGrains = 1,
   .maxGrainsPerRun = 10,
   .smallWriteSectors = 32,
   .cloneChunk = 128,
   .cipherName = "AES-128",
   .maxRunSectors = 0,
   .legacyCheckIgnoresHoles = 1,
   .reserved5 = {0, 0, 0},
   .copyGrainSize = 128,
   .checkOnEveryOpen = 0,
   .checkFileSizeSupport = 1,
   .reserved6 = {0, 0},
   .combineChunk = 1280,
};

namespace {

// Column numbers for the props arrays. The order must match the columns of createTypeRows, which
// are bare 0 and 1 values: a property inserted in the middle would silently change the meaning of
// every column after it.
enum {
   CT_LEGACY, CT_SPARSE, CT_GRAINS, CT_GROWABLE, CT_EXTENT_FILES, CT_MONOLITHIC, CT_FLAT,
   CT_ARFS, CT_P8, CT_P9, CT_LEGACY_TEXT, CT_MAY_BE_PARENT, CT_NUM_PROPS
};

// name is NULL for a type number that has no text form, as in rows 0 and 15. Code that looks at
// names has to test for that.
struct CreateTypeEntry {
   const char *name;
   Bool props[CT_NUM_PROPS];
};

/* The constant rows the first DiskLib_Init copies into the live table. */
const CreateTypeEntry createTypeRows[DISKLIB_NUM_CREATETYPES] = {
   {NULL,                          {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
   {"custom",                      {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1}},
   {"monolithicSparse",            {0, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 1}},
   {"monolithicFlat",              {0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1}},
   {"legacySparse",                {1, 1, 1, 0, 1, 0, 0, 0, 1, 0, 0, 1}},
   {"legacyPlain",                 {1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 1}},
   {"legacySafeRaw",               {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
   {"twoGbMaxExtentSparse",        {0, 1, 1, 1, 1, 0, 0, 0, 1, 1, 0, 1}},
   {"twoGbMaxExtentFlat",          {0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 1}},
   {"fullDevice",                  {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
   {"partitionedDevice",           {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
   {"arfs",                        {0, 0, 0, 1, 1, 1, 0, 1, 1, 0, 0, 1}},
   {"arfsSparse",                  {0, 1, 1, 0, 1, 1, 0, 1, 0, 0, 0, 1}},
   {"arfsLegacy",                  {1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1}},
   {"arfsLegacySparse",            {1, 1, 1, 0, 1, 0, 0, 1, 0, 0, 0, 1}},
   {NULL,                          {1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1}},
   {"arfsRawDeviceMap",            {0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1}},
   {"arfsPassthroughRawDeviceMap", {0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0}},
   {"arfsFlatDelta",               {0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1}},
   {"arfsRaw",                     {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
};

/* In the order names are searched. */
const struct { DiskLibAdapterType type; const char *name; } adapterTable[] = {
   {DISKLIB_ADAPTER_IDE, "ide"},
   {DISKLIB_ADAPTER_LSILOGIC, "lsilogic"},
   {DISKLIB_ADAPTER_BUSLOGIC, "buslogic"},
   {DISKLIB_ADAPTER_LEGACY_HRX, "legacyHRX"},
};

// Indexed by DiskLibAllocateType, so the order is that of the enum.
const char *const allocTypeNames[] = {
   "ZERO_PRE_ALLOCATE",
   "ON_DEMAND_ALLOCATE",
   "ARFS_NONZERO_PRE_ALLOCATE",
   "ARFS_SCRUBBED_PRE_ALLOCATE",
};

/* ---------------------------------------------------------------------------------------
 * Library state
 */

int initCount;
SyncMutex libMutex;
// TRUE from a successful SyncMutex_Init until the last DiskLib_Exit. DiskLibHandleIsValid tests it
// so that a call outside that span gets FALSE instead of locking a mutex that does not exist.
Bool libMutexMade;
// Head of a singly linked list threaded through the next field of the handles, with the most
// recently opened disk first. The list owns nothing; a handle's memory belongs to its chain.
DiskLibHandle registry;
// The options in force. The first DiskLib_Init overwrites them with the defaults, so changes made
// earlier, or before an exit and a new start, are lost.
DiskLibOptions liveOptions;
// All zeros until the first DiskLib_Init. Before that no type name is recognized and every
// property reads FALSE.
CreateTypeEntry createTypes[DISKLIB_NUM_CREATETYPES];
char lastFailedFile[1024];
// NULL means that the built-in DiskChainOps table is used.
const DiskChainOpsTable *chainOpsOverride;
DiskLibTimeStampFunc timeStampSource;
// Counts requests, refused ones included. Its value at the time of the call becomes the ioId that
// a failed request is logged with.
uint32 ioCounter;
uint32 traceCounter;

alignas(4096) const uint8 zeroBuffer[DISKLIB_ZERO_BUFFER_SIZE] = {};
// NULL until the first DiskLib_Init, and left set by DiskLib_Exit, so a pointer handed out earlier
// stays good.
const uint8 *zeroBufferPublished;

// Reads the live table. The type is used as an index without a further check, so a number read
// from outside must be validated before it gets here.
Bool
CreateTypeProperty(DiskLibCreateType type, int prop)
{
   ASSERT(type >= 0 && type < DISKLIB_NUM_CREATETYPES);
   return createTypes[type].props[prop];
}

// There is no error return: a registry operation without the lock could damage the list, so a
// failure to lock ends in NOT_IMPLEMENTED.
void
DiskLibLock(void)
{
   if (!SyncMutex_Lock(&libMutex)) {
      NOT_IMPLEMENTED();
   }
}

void
DiskLibUnlock(void)
{
   if (!SyncMutex_Unlock(&libMutex)) {
      NOT_IMPLEMENTED();
   }
}

// The unit depends on the platform: processor counter ticks on x86-64, nanoseconds elsewhere. Use
// differences between two values from the same source, not absolute values. On the clock path, 2 s
// and 5 ns give 2000000005.
uint64
CounterTimeStamp(void)
{
#if defined(__x86_64__)
   return __rdtsc();
#else
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (uint64)ts.tv_sec * 1000000000ull + (uint64)ts.tv_nsec;
#endif
}

} // namespace

// Defines one public function per property column. All go through CreateTypeProperty and so share
// its range check and its need for an initialized library.
#define CREATETYPE_GETTER(fn, prop) \
   Bool fn(DiskLibCreateType type) { return CreateTypeProperty(type, prop); }
CREATETYPE_GETTER(DiskLibCreateTypeIsLegacy, CT_LEGACY)
CREATETYPE_GETTER(DiskLibCreateTypeIsSparse, CT_SPARSE)
CREATETYPE_GETTER(DiskLibCreateTypeHasGrains, CT_GRAINS)
CREATETYPE_GETTER(DiskLibCreateTypeIsGrowable, CT_GROWABLE)
CREATETYPE_GETTER(DiskLibCreateTypeHasExtentFiles, CT_EXTENT_FILES)
CREATETYPE_GETTER(DiskLibCreateTypeIsMonolithic, CT_MONOLITHIC)
CREATETYPE_GETTER(DiskLibCreateTypeIsFlat, CT_FLAT)
CREATETYPE_GETTER(DiskLibCreateTypeIsARFS, CT_ARFS)
CREATETYPE_GETTER(DiskLibCreateTypeProperty8, CT_P8)
CREATETYPE_GETTER(DiskLibCreateTypeProperty9, CT_P9)
CREATETYPE_GETTER(DiskLibCreateTypeIsLegacyText, CT_LEGACY_TEXT)
CREATETYPE_GETTER(DiskLibCreateTypeMayBeParent, CT_MAY_BE_PARENT)
#undef CREATETYPE_GETTER

DiskLibCreateType
DiskLib_CreateTypeFromString(const char *name)
{
   if (name != NULL) {
      for (int t = 0; t < DISKLIB_NUM_CREATETYPES; t++) {
         // Case is ignored, so "MONOLITHICFLAT" finds monolithicFlat. The NULL test must come
         // first, since strcasecmp cannot take the missing names of rows 0 and 15.
         if (createTypes[t].name != NULL && strcasecmp(createTypes[t].name, name) == 0) {
            return t;
         }
      }
   }
   // A missing name and an unknown one end alike, in DISKLIB_CREATETYPE_NONE. The substitute text
   // is needed because %s with a NULL pointer is undefined.
   Log(LGPFX "Unknown type of disk '%s'\n", name != NULL ? name : "(null)");
   return DISKLIB_CREATETYPE_NONE;
}

// Returns a copy that the caller frees, or NULL for a type without a name. A NULL here does not
// mean that the type number is out of range.
char *
DiskLib_CreateTypeToString(DiskLibCreateType type)
{
   ASSERT(type >= 0 && type < DISKLIB_NUM_CREATETYPES);
   return createTypes[type].name != NULL ? Util_SafeStrdup(createTypes[type].name) : NULL;
}

// Ignores case and answers DISKLIB_ADAPTER_NONE for an unknown name. The name must not be NULL;
// CorrectVPCGeometry tests for that before calling.
DiskLibAdapterType
DiskLib_AdapterTypeFromString(const char *name)
{
   ASSERT(name != NULL);
   for (const auto &a : adapterTable) {
      if (strcasecmp(a.name, name) == 0) {
         return a.type;
      }
   }
   Warning("%s\n", name);
   return DISKLIB_ADAPTER_NONE;
}

// Returns a copy that the caller frees. A type outside the table is a programming error and ends
// in NOT_REACHED, so a result of DiskLib_AdapterTypeFromString must be checked for
// DISKLIB_ADAPTER_NONE before it is passed here.
char *
DiskLib_AdapterTypeToString(DiskLibAdapterType type)
{
   for (const auto &a : adapterTable) {
      if (a.type == type) {
         return Util_SafeStrdup(a.name);
      }
   }
   NOT_REACHED();
}

// The string is static and must not be freed, unlike the results of the create type and adapter
// type functions.
const char *
DiskLib_AllocTypeToString(DiskLibAllocateType type)
{
   ASSERT(type >= 0 && (size_t)type < ARRAYSIZE(allocTypeNames));
   return allocTypeNames[type];
}

// Hands out the live structure itself, not a copy. A change acts on whatever reads the option
// next: traceLevel on the next request, cacheSize on the next open, while a page cache that
// already exists keeps the parameters it was made with.
DiskLibOptions *
DiskLibGetOptions(void)
{
   return &liveOptions;
}

// NULL until the library has been initialized once.
const uint8 *
DiskLibZeroBuffer(void)
{
   return zeroBufferPublished;
}

uint64
DiskLibReadTimeStamp(void)
{
   return timeStampSource != NULL ? timeStampSource() : CounterTimeStamp();
}

// Returns the old source so that a caller can put it back. NULL selects the built-in counter;
// since the unit may differ between sources, times taken before and after a switch cannot be
// compared.
DiskLibTimeStampFunc
DiskLibSetTimeStampSource(DiskLibTimeStampFunc fn)
{
   DiskLibTimeStampFunc old = timeStampSource;
   timeStampSource = fn;
   return old;
}

// Returns the table that was in effect, which is never NULL, so passing it back restores the
// earlier behavior. Switch only while no disk is open: DiskLibAssertChain requires the table of
// every chain to be the current one, and chains opened under the old table would fail that check.
const DiskChainOpsTable *
DiskLibSetChainOps(const DiskChainOpsTable *ops)
{
   const DiskChainOpsTable *old = DiskLibGetChainOps();
   chainOpsOverride = ops;
   return old;
}

const DiskChainOpsTable *
DiskLibGetChainOps(void)
{
   if (chainOpsOverride != NULL) {
      return chainOpsOverride;
   }
   return &DiskChainOps;
}

/* ---------------------------------------------------------------------------------------
 * Objects and the handle registry
 */

DiskLibObject *
DiskLibObjectAlloc(int kind, const void *ops, size_t ownSize, size_t privSize)
{
   // The object and its private area share one zeroed block, so a single free releases both.
   // ownSize may exceed DiskLibObject because a concrete object type starts with it and adds its
   // own fields.
   ASSERT(ownSize >= sizeof(DiskLibObject));
   const size_t align = alignof(std::max_align_t);
   // Rounds the object up to the strictest alignment, so that any structure can be placed behind
   // it. With an alignment of 16, an object of 100 bytes takes 112, and a private area of 40 bytes
   // gives a block of 152.
   size_t head = (ownSize + align - 1) & ~(align - 1);
   // There is room for at least one pointer even when no private data is asked for, because the
   // back pointer stored below needs it.
   size_t total = head + MAX(privSize, sizeof(void *));
   // The total is kept in an int, so a larger block could not be recorded.
   ASSERT(total <= (size_t)INT32_MAX);

   DiskLibObject *obj = (DiskLibObject *)Util_SafeCalloc(1, total);
   obj->kind = kind;
   obj->size = (int)total;
   obj->ops = ops;
   // The first word of the private area then receives a pointer back to the object. A structure
   // placed there must therefore have its owner pointer as first field; DiskLib_Open asserts this
   // link for the handle, whose chain field it is.
   obj->priv = (char *)obj + head;
   *(DiskLibObject **)obj->priv = obj;
   return obj;
}

// Checks that a pointer really is a chain and that it uses the current operations table. The
// second test is what ties open disks to an unchanged DiskLibSetChainOps setting.
void
DiskLibAssertChain(const DiskLibObject *chain)
{
   ASSERT(chain != NULL);
   ASSERT(chain->kind == DISKLIB_OBJ_CHAIN);
   ASSERT(chain->ops != NULL && chain->ops == DiskLibGetChainOps());
}

Bool
DiskLibIsInitialized(void)
{
   return initCount > 0;
}

// Compares addresses without reading through the pointer it is given, so it can be asked about a
// handle that is already closed. The answer describes the moment of the walk: the caller must see
// to it that no other thread closes the handle while it goes on using it.
Bool
DiskLibHandleIsValid(DiskLibHandle handle)
{
   if (!libMutexMade || handle == NULL) {
      return FALSE;
   }
   DiskLibLock();
   DiskLibHandle h = registry;
   while (h != NULL && h != handle) {
      h = h->next;
   }
   DiskLibUnlock();
   // The chain check runs after the unlock, so a failing assertion does not leave the registry
   // locked.
   if (h != NULL) {
      DiskLibAssertChain(h->chain);
   }
   return h != NULL;
}

// Adds at the front. The handle must not be in the list already: pushing the current head again
// would make it its own successor, and every walk over the list would run forever.
void
DiskLibRegisterHandle(DiskLibHandle handle)
{
   ASSERT(handle != NULL);
   DiskLibAssertChain(handle->chain);
   DiskLibLock();
   handle->next = registry;
   registry = handle;
   DiskLibUnlock();
}

// Must be called while the handle's memory still exists, that is before its chain is closed, since
// the link to the next handle is read from it. Asking for a handle that is not in the list is
// fatal.
void
DiskLibUnregisterHandle(DiskLibHandle handle)
{
   ASSERT(handle != NULL);
   ASSERT(registry != NULL);
   DiskLibLock();
   // link points at the pointer that leads to the current element, first the list head and then a
   // next field. Removal is then one assignment, with no special case for the first handle.
   DiskLibHandle *link = &registry;
   while (*link != NULL && *link != handle) {
      link = &(*link)->next;
   }
   Bool found = *link != NULL;
   if (found) {
      *link = handle->next;
      handle->next = NULL;
   }
   DiskLibUnlock();
   // Reported after the unlock, so the fatal path does not hold the mutex.
   if (!found) {
      NOT_REACHED();
   }
}

namespace {

// Size of the entry array built into each request. It is part of every pool record, so raising it
// makes all requests larger, including the single-entry ones of DiskLib_Read and DiskLib_Write.
const uint32 REQUEST_INLINE_ENTRIES = 128;

// Everything one request needs between DiskLib_RWv and its completion. Records come from the pool
// of the handle and must be back there before DiskLibReleaseHandleResources destroys it.
struct DiskLibRequest {
   DiskLibCompletionFunc completionFn;
   void *completionData;
   // The request's own copy of the caller's vector. DiskLib_Read and DiskLib_Write build theirs on
   // the stack, and it is gone by the time an asynchronous request finishes.
   IOVector iov;
   struct iovec inlineEntries[REQUEST_INLINE_ENTRIES];
   // Points at a local variable of DiskLib_RWv. It is written when there is no completionFn, the
   // case in which DiskLib_RWv is still waiting and the variable still exists.
   DiskLibError *syncResult;
   uint32 ioId;
   // What the page cache or the chain gets. It leads back to this record through its function,
   // DiskLibIOComplete, and its data pointer.
   DiskLibCompletion completion;
   DiskLibHandle handle;
};

/* A page cache for the handle sized by params; one that cannot be made leaves none. */
void
MakeDataCache(DiskLibHandle handle, const DataCacheParams *params)
{
   ASSERT(handle->dataCache == NULL);
   // DataCache_Init takes a pointer it may write through, so it gets a copy and the caller's
   // parameters stay as they were.
   DataCacheParams p = *params;
   (void)DataCache_Init(handle, &p);
}

} // namespace

// Takes away what DiskLib_Open added on top of the chain; DiskLibRestoreHandleResources puts it
// back. remembered and hadCache may both be NULL when nothing is to be restored, as on closing.
void
DiskLibReleaseHandleResources(DiskLibHandle handle, DataCacheParams *remembered,
                              Bool *hadCache)
{
   Bool had = FALSE;
   if (handle->dataCache != NULL) {
      if (remembered != NULL) {
         // The parameters have to be read before DataCache_Exit, as the cache that holds them is
         // gone afterwards. If remembered is NULL, hadCache reports FALSE even when there was a
         // cache.
         had = DataCache_GetParams(handle, remembered);
      }
      (void)DataCache_Exit(handle);
   }
   ASSERT(handle->dataCache == NULL);
   if (hadCache != NULL) {
      *hadCache = had;
   }
   // The pool goes last: DataCache_RW is given pointers to vectors and completions that lie inside
   // records of this pool.
   PoolCtx_Destroy(&handle->requestPool);
}

// The counterpart of DiskLibReleaseHandleResources. With NULL parameters or a cacheSize of 0 the
// handle gets no page cache, and DiskLib_RWv sends its requests straight to the chain.
void
DiskLibRestoreHandleResources(DiskLibHandle handle, const DataCacheParams *params)
{
   PoolCtx_Init(&handle->requestPool, sizeof(DiskLibRequest));
   if (params != NULL && params->cacheSize != 0) {
      MakeDataCache(handle, params);
   }
}

void
DiskLibDataCacheParams(DataCacheParams *params)
{
   // The values below are assigned by position and must follow the field order of DataCacheParams.
   // That order is not the one of DiskLibOptions: nearSequential comes before extensionsPerRead
   // here and after it there.
   const DiskLibOptions *o = &liveOptions;
   *params = DataCacheParams{o->cacheSize,       o->pageSize,         o->readAheadMin,
                             o->readAheadMax,    o->maxRuns,          o->maxReadAheadIOs,
                             o->nearSequential,  o->extensionsPerRead, o->cacheSpare};
}

/* ---------------------------------------------------------------------------------------
 * Library lifetime
 */

Bool
DiskLib_Init(void)
{
   // Calls nest: the first one does the work, later ones just count, and the library stays up
   // until DiskLib_Exit has been called as often. A nested call leaves the options alone, so it
   // does not undo settings made since the first.
   if (initCount++ > 0) {
      return TRUE;
   }
   liveOptions = DiskLibDefaultOptions;
   if (!SyncMutex_Init(&libMutex, "diskLib")) {
      // Puts the count back so that a later call tries again instead of taking the library for
      // initialized.
      initCount = 0;
      return FALSE;
   }
   libMutexMade = TRUE;

   Bool ok = AIOMgr_Init();

   // Set once and kept across later exits and starts.
   if (zeroBufferPublished == NULL) {
      zeroBufferPublished = zeroBuffer;
   }
   ASSERT(zeroBufferPublished != NULL);

   memset(createTypes, 0, sizeof createTypes);
   for (int t = 0; t < DISKLIB_NUM_CREATETYPES; t++) {
      createTypes[t] = createTypeRows[t];
   }
   return ok;
}

// When the last user leaves, disks that are still open are closed here, so their handles are
// invalid afterwards.
void
DiskLib_Exit(void)
{
   // A call too many is reported and ignored. Decrementing here would make the count negative, and
   // the next DiskLib_Init would then not match its own exit.
   if (initCount == 0) {
      Warning("DiskLib_Exit called on uninitialized DiskLib\n");
      return;
   }
   if (--initCount > 0) {
      return;
   }
   // Each round takes the current head and unregisters it, which moves the head on. The loop ends
   // even when closing a disk fails, because the handle has left the list before that.
   while (registry != NULL) {
      DiskLibHandle handle = registry;
      DiskLibAssertChain(handle->chain);
      DiskLibUnregisterHandle(handle);
      DiskLibReleaseHandleResources(handle, NULL, NULL);
      // The chain pointer is fetched from the handle while the handle still exists. The handle
      // lives in the private area of the chain, so nothing may touch it after Close.
      DiskLibObject *chain = handle->chain;
      DiskLibError err = DISKLIB_CHAIN_OPS(chain)->Close(chain);
      if (DISKLIB_FAILED(err)) {
         Log(LGPFX "Failed to close a disk: %s (%d).\n", DiskLib_Err2String(err), err);
      }
   }
   // Comes after the chains, because closing a disk can still write to it, for instance its clean
   // header.
   AIOMgr_Exit();
   SyncMutex_Destroy(&libMutex);
   // Makes DiskLibHandleIsValid answer FALSE from here on without locking the destroyed mutex.
   libMutexMade = FALSE;
}

/* ---------------------------------------------------------------------------------------
 * Open, close, re-parent
 */

namespace {

/* The extent type of the base link's first extent. */
DiskLibError
BaseExtentType(DiskLibHandle handle, uint32 *type)
{
   // linkInfo runs from the top link, at index 0, down to the base at numLinks - 1. For a disk
   // without a parent both are the same entry.
   DiskLibObject *chain = handle->chain;
   DiskChainInfo *info = NULL;
   DiskLibError err = DISKLIB_CHAIN_OPS(chain)->GetInfo(chain, &info);
   if (DISKLIB_FAILED(err)) {
      Log(LGPFX "Failed to get base extent type : %d\n", err);
      return err;
   }
   ASSERT(info->numLinks > 0);
   const DiskLinkInfo *base = info->linkInfo[info->numLinks - 1];
   ASSERT(base->numExtents > 0);
   *type = base->extents[0]->type;
   // The description was allocated by the chain and goes back through the chain's own FreeInfo.
   // The type has been copied out by then.
   DISKLIB_CHAIN_OPS(chain)->FreeInfo(info);
   return DISKLIBERR_SUCCESS;
}

/* Stores geometry under the keys when they cannot be read or differ. */
DiskLibError
StoreGeometryIfChanged(DiskLibHandle handle, const DiskGeometry *want, Bool bios)
{
   // Comparing first means that a disk whose keys are already right is not written to on every
   // open. A key that is missing or unreadable counts as different.
   DiskGeometry stored;
   if (DISKLIB_FAILED(DiskLib_GetGeometry(handle, &stored, bios)) ||
       !DiskGeo_Equal(&stored, want)) {
      return DiskLib_SetGeometry(handle, want, bios);
   }
   return DISKLIBERR_SUCCESS;
}

/* Virtual PC disks carry no geometry of the adapter they are used with: set it from the
 * capacity, and the BIOS geometry from the partition table. */
DiskLibError
CorrectVPCGeometry(DiskLibHandle handle)
{
   uint8 sector0[512];
   // Both pointers start as NULL so that the cleanup at the end can run whichever step failed.
   DiskLibInfo *info = NULL;
   char *adapterName = NULL;

   // Reads the partition sector with no completion function, so the call waits for the data. The
   // request takes the normal way through DiskLib_RWv, which is why the handle must already be
   // registered and have its pool.
   DiskLibError err = DiskLib_Read(handle, 0, 1, sector0, NULL, NULL);
   if (!DISKLIB_FAILED(err)) {
      err = DiskLib_GetInfo(handle, &info);
   }
   if (!DISKLIB_FAILED(err)) {
      err = DiskLib_DBGet(handle, "adapterType", &adapterName);
   }
   if (!DISKLIB_FAILED(err)) {
      DiskLibAdapterType adapter = adapterName != NULL
                                      ? DiskLib_AdapterTypeFromString(adapterName)
                                      : DISKLIB_ADAPTER_NONE;
      DiskGeometry geo = {};
      // The range test also catches DISKLIB_ADAPTER_NONE, from a missing or unknown adapter name.
      // Geometry that cannot be computed is logged but is not an error: err stays a success, and
      // the BIOS geometry is still tried.
      if (adapter < DISKLIB_ADAPTER_IDE || adapter > DISKLIB_ADAPTER_LEGACY_HRX ||
          !DiskGeo_Compute(adapter, info->capacity, &geo)) {
         Log(LGPFX "Cannot compute geometry of VPC disk -- bad capacity?\n");
      } else {
         err = StoreGeometryIfChanged(handle, &geo, FALSE);
      }
   }
   if (!DISKLIB_FAILED(err)) {
      DiskGeometry bios = {};
      // This function reports success with 0, unlike DiskGeo_Compute above, which returns a Bool.
      // A disk without a usable partition table keeps the BIOS keys it has.
      if (GuessGeometry_FromMBR(sector0, info->capacity, &bios) != 0) {
         Log(LGPFX "Cannot guess geometry of VPC disk -- not partitioned?\n");
      } else {
         err = StoreGeometryIfChanged(handle, &bios, TRUE);
      }
   }
   DiskLib_FreeInfo(info);
   free(adapterName);
   // Reached with an error when a read or a key update failed, not when a geometry could not be
   // worked out. FinishOpen then fails the whole open.
   if (DISKLIB_FAILED(err)) {
      Log(LGPFX "Unable to correct VPC geometry: %s (%d).\n", DiskLib_Err2String(err), err);
   }
   return err;
}

void
LogOpenFailure(const char *path, DiskLibOpenFlags flags, DiskLibError err)
{
   Log(LGPFX "Failed to open '%s' with flags %#x (%s).\n", path != NULL ? path : "(null)",
       flags, DiskLib_Err2String(err));
}

/* The steps of an open for I/O after the handle is registered. */
DiskLibError
FinishOpen(DiskLibHandle handle)
{
   // Returns at the first failure without cleaning up; DiskLib_Open closes the handle, and that
   // undoes whatever was done up to that point.
   DiskLibError err = DeviceCreate_CheckPartitions(handle);
   if (DISKLIB_FAILED(err)) {
      Log(LGPFX "Sanity check failed!\n");
      return err;
   }
   // A cacheSize of 0 turns the page cache off. MakeDataCache reports no error, so an open goes on
   // without a cache if none can be made.
   if (liveOptions.cacheSize != 0) {
      DataCacheParams params;
      DiskLibDataCacheParams(&params);
      MakeDataCache(handle, &params);
   }

   uint32 baseType = 0;
   err = BaseExtentType(handle, &baseType);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // Such disks are recognized by the type of the base extent, because the links above it can be
   // of another kind.
   if (baseType == EXTENT_VPCSPARSE || baseType == EXTENT_VPCFLAT) {
      err = CorrectVPCGeometry(handle);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   err = ArfsStub_OpenHierarchy(handle);
   if (DISKLIB_FAILED(err)) {
      Log(LGPFX "Opening COW hierarchy failed!\n");
      return err;
   }
   return DISKLIBERR_SUCCESS;
}

} // namespace

// The chain is opened first and supplies the memory for the handle; then the handle is registered,
// gets its request pool and, for a disk opened for I/O, goes through FinishOpen. On failure out is
// left untouched. The handle must be given back with DiskLib_Close, and its flags can differ from
// those passed in.
DiskLibError
DiskLib_Open(const char *path, DiskLibOpenFlags flags, struct UserRing *keyRing,
             DiskLibHandle *out)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (path == NULL || out == NULL) {
      LogOpenFailure(path, flags, DISKLIBERR_INVAL);
      return DISKLIBERR_INVAL;
   }
   // A read cache link needs write access and real I/O, so it cannot be combined with read-only or
   // describe-only. A plain describe-only open is switched to buffered I/O instead.
   if (flags & DISKLIB_FLAG_READ_CACHE_LINK) {
      if (flags & (DISKLIB_FLAG_READ_ONLY | DISKLIB_FLAG_DESCRIBE_ONLY)) {
         Log(LGPFX "Need write access to read cache link.\n");
         LogOpenFailure(path, flags, DISKLIBERR_INVAL);
         return DISKLIBERR_INVAL;
      }
   } else if (flags & DISKLIB_FLAG_DESCRIBE_ONLY) {
      flags |= DISKLIB_FLAG_BUFFERED_IO;
   }

   const DiskChainOpsTable *ops = DiskLibGetChainOps();
   if (ops == NULL) {
      LogOpenFailure(path, flags, DISKLIBERR_NOTSUPPORTED);
      return DISKLIBERR_NOTSUPPORTED;
   }
   DiskLibObject *chain = NULL;
   // The handle size is passed so that the chain reserves that much private space behind its
   // object. The handle needs no allocation of its own and disappears when the chain is closed.
   DiskLibError err = ops->Open(path, flags, sizeof(struct DiskLibHandleStruct), keyRing,
                                &chain);
   if (DISKLIB_FAILED(err)) {
      LogOpenFailure(path, flags, err);
      return err;
   }
   ASSERT(chain != NULL);
   DiskLibHandle handle = (DiskLibHandle)chain->priv;
   ASSERT(handle->chain == chain);
   handle->openFlags = flags;
   DiskLibRegisterHandle(handle);
   // The pool has to exist before FinishOpen, whose steps may already read from the disk through
   // this handle.
   PoolCtx_Init(&handle->requestPool, sizeof(DiskLibRequest));

   // A describe-only handle skips FinishOpen: no partition check, no page cache, no geometry
   // correction, no hierarchy. It is meant for reading and changing information, as
   // DiskLib_Reparent does.
   if (flags & DISKLIB_FLAG_DESCRIBE_ONLY) {
      *out = handle;
      return DISKLIBERR_SUCCESS;
   }
   err = FinishOpen(handle);
   if (DISKLIB_FAILED(err)) {
      (void)DiskLib_Close(handle);
      LogOpenFailure(path, flags, err);
      return err;
   }
   *out = handle;
   Log(LGPFX "Opened \"%s\" (flags %#x). %p\n", path, flags, (void *)handle);
   return DISKLIBERR_SUCCESS;
}

// Closing a handle twice yields INVAL the second time, since the first call took it out of the
// registry. The handle is gone even when an error from the chain is returned, so the close cannot
// be repeated.
DiskLibError
DiskLib_Close(DiskLibHandle handle)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (!DiskLibHandleIsValid(handle)) {
      return DISKLIBERR_INVAL;
   }
   (void)ArfsStub_CloseHierarchy(handle, FALSE);
   DiskLibReleaseHandleResources(handle, NULL, NULL);
   // Done before the chain is closed, because the handle and its list link are part of the chain's
   // memory.
   DiskLibUnregisterHandle(handle);

   DiskLibObject *chain = handle->chain;
   DiskLibError err = DISKLIB_CHAIN_OPS(chain)->Close(chain);
   if (DISKLIB_FAILED(err)) {
      // Prints the address alone. What it points to may no longer exist at this point.
      Log(LGPFX "Failed to close handle \"%p\".\n", (void *)handle);
   }
   return err;
}

// Changes the parent name stored in the child and nothing else: the content IDs are written back
// as they were read, and the new parent is neither opened nor compared with the child.
DiskLibError
DiskLib_Reparent(const char *childPath, const char *newParentPath, struct UserRing *keyRing)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (childPath == NULL || newParentPath == NULL) {
      return DISKLIBERR_INVAL;
   }
   DiskLibHandle child = NULL;
   DiskLibInfo *info = NULL;
   DiskLibError err = DiskLib_Open(childPath, DISKLIB_FLAG_DESCRIBE_ONLY, keyRing, &child);
   if (!DISKLIB_FAILED(err)) {
      // If this fails, the child is already open and has to be closed here; the block below just
      // logs and returns, for both kinds of failure.
      err = DiskLib_GetInfo(child, &info);
      if (DISKLIB_FAILED(err)) {
         (void)DiskLib_Close(child);
      }
   }
   if (DISKLIB_FAILED(err)) {
      Log(LGPFX "Failed to reparent '%s' : %s (%d).\n", childPath, DiskLib_Err2String(err),
          err);
      return err;
   }

   char *parentFull = File_FullPath(newParentPath);
   char *parentDir = NULL;
   char *parentBase = NULL;
   if (parentFull != NULL) {
      File_GetPathName(parentFull, &parentDir, &parentBase);
   }
   // Decides between storing a bare file name and a path. A parent in the child's own directory is
   // stored by name, so that the two can be moved together. For a child /d/a/c, the parent /d/a/p
   // is stored as "p" and the parent /d/b/p as "/d/b/p".
   Bool keepBase = parentBase != NULL;
   if (parentDir != NULL && *parentDir != '\0') {
      char *childFull = File_FullPath(childPath);
      char *childDir = NULL;
      char *childBase = NULL;
      if (childFull != NULL) {
         File_GetPathName(childFull, &childDir, &childBase);
      }
      // If the child's directory cannot be found out, the directories count as different and the
      // longer form is used.
      if (childDir == NULL || strcmp(childDir, parentDir) != 0) {
         keepBase = FALSE;
      }
      free(childFull);
      free(childDir);
      free(childBase);
   }
   // In order of preference: the file name, the full path, and the path as the caller wrote it if
   // no full path could be formed.
   const char *hint = keepBase ? parentBase : (parentFull != NULL ? parentFull : newParentPath);
   // info owns this string, so the old one is freed and the new one is a copy. DiskLib_FreeInfo
   // frees it below, after DiskLib_SetInfo has made its own copy for the link.
   free(info->parentFileNameHint);
   info->parentFileNameHint = Util_SafeStrdup(hint);
   free(parentFull);
   free(parentDir);
   free(parentBase);

   err = DiskLib_SetInfo(child, info);
   DiskLib_FreeInfo(info);
   (void)DiskLib_Close(child);
   return err;
}

// Works on a descriptor path through the link operations, so no handle or open chain is involved.
DiskLibError
DiskLib_AddGenerationFile(const char *descriptorPath, DiskLibOpenFlags flags,
                          struct UserRing *keyRing)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (descriptorPath == NULL) {
      return DISKLIBERR_INVAL;
   }
   return DiskLinkOps.AddGenerationFile(descriptorPath, flags, keyRing);
}

// Visits the handles from the newest to the oldest. The walk holds no lock, since fn may itself
// use calls that take it; other threads must not open or close disks in the meantime.
void
DiskLibForEachHandle(void (*fn)(DiskLibHandle handle))
{
   for (DiskLibHandle h = registry; h != NULL;) {
      // Read before fn runs, so fn may close the handle it is given. It must not close the
      // following one, which this pointer refers to.
      DiskLibHandle next = h->next;
      fn(h);
      h = next;
   }
}

void
DiskLibNeverCalledNext(void *data)
{
   (void)data;
   NOT_REACHED();
}

void
DiskLibDropCachedPages(DiskLibHandle handle, uint64 start, uint64 count)
{
   DataCache_DropRange(handle, start, count);
}

DiskLibError
DiskLib_Noop(void)
{
   return DISKLIBERR_SUCCESS;
}

// Keeps at most 1023 characters and a terminator. The text is copied, so the caller's string can
// be freed at once.
void
DiskLib_SetLastFailedFile(const char *path)
{
   ASSERT(path != NULL);
   /* Longer paths are cut rather than overflowing the buffer. */
   size_t n = MIN(strlen(path), sizeof lastFailedFile - 1);
   memcpy(lastFailedFile, path, n);
   lastFailedFile[n] = '\0';
}

// Returns the shared buffer itself, which the next DiskLib_SetLastFailedFile overwrites. It is an
// empty string until a path has been set.
const char *
DiskLib_GetLastFailedFile(void)
{
   return lastFailedFile;
}

void
DiskLib_DumpStats(uint32 tag, void (*outputFn)(const char *fmt, ...))
{
   /* The library's counter lists hold only their end markers: there is nothing to print. */
   (void)tag;
   (void)outputFn;
}

uint32
DiskLib_OpenFlagsToFileIO(DiskLibOpenFlags flags)
{
   uint32 access = 0;
   if (!(flags & DISKLIB_FLAG_READ_ONLY)) {
      access |= FILEIO_OPEN_ACCESS_WRITE;
   }
   if (flags & DISKLIB_FLAG_UNCACHED) {
      access |= FILEIO_OPEN_UNCACHED;
   }
   // Locking needs both the flag of this open and the library-wide lockFiles option. Setting the
   // option to 0 therefore drops the lock from every open that is translated here.
   if ((flags & DISKLIB_FLAG_LOCK) && liveOptions.lockFiles) {
      access |= FILEIO_OPEN_LOCKED;
   }
   return access;
}

/* ---------------------------------------------------------------------------------------
 * I/O requests
 */

namespace {

// Common exit for a result that is known at once. With a completion function the result goes to it
// and the caller gets ASYNC; without one the result is returned. A caller thus learns the result
// in one place, but must expect its completion to run before the request call returns.
DiskLibError
Deliver(DiskLibError result, DiskLibCompletionFunc completionFn, void *data)
{
   if (completionFn != NULL) {
      completionFn(data, result);
      return DISKLIBERR_ASYNC;
   }
   return result;
}

// The marker is a special base address together with length 0; both must match. An entry that has
// it stands for no memory at all, so its address must not be read.
Bool
HasNoBufferMarker(const IOVector *iov)
{
   for (uint32 i = 0; i < iov->numEntries; i++) {
      if (iov->entries[i].iov_base == IOV_NO_BUFFER && iov->entries[i].iov_len == 0) {
         return TRUE;
      }
   }
   return FALSE;
}

// Runs when the page cache or the chain has finished a request that was answered with ASYNC.
// Requests answered directly are finished in DiskLib_RWv instead and do not show up in the
// counters here.
void
DiskLibIOComplete(void *data, DiskLibError result)
{
   DiskLibRequest *req = (DiskLibRequest *)data;
   DiskLibHandle handle = req->handle;

   // Called at every trace level, because it also frees the entry list of the vector. Returning
   // the record to the pool without it would leak that list.
   DiskLibTraceIO(result, &req->iov, req->ioId, NULL);
   handle->numIOs++;
   // A request that was both split and merged is counted as split only.
   if (req->completion.split) {
      handle->numSplitIOs++;
   } else if (req->completion.merged) {
      handle->numMergedIOs++;
   }
   // Gives one summary line per 50000 finished requests of this handle.
   if (handle->numIOs % 50000 == 0) {
      /* This one line has no blank between the tag and its text. */
      Log("DISKLIB-LIB   :numIOs = %d numMergedIOs = %d numSplitIOs = %d\n", handle->numIOs,
          handle->numMergedIOs, handle->numSplitIOs);
   }
   // The callback may start new requests on the handle, but it must not close it: closing destroys
   // the pool, and the record is returned to that pool just below.
   if (req->completionFn != NULL) {
      req->completionFn(req->completionData, result);
   } else {
      ASSERT(req->syncResult != NULL);
      *req->syncResult = result;
   }
   PoolCtx_Free(req);
}

// Writes 16 bytes per line, first in hexadecimal and then as characters, with a dot for anything
// outside printable ASCII.
void
LogHexDump(const uint8 *bytes, size_t len)
{
   for (size_t off = 0; off < len; off += 16) {
      // Three characters per byte and a terminator. The last of 16 bytes starts at offset 45,
      // where exactly the 4 characters needed for two digits, a blank and the terminator are left.
      char hex[16 * 3 + 1] = "";
      char chars[17] = "";
      size_t n = MIN((size_t)16, len - off);
      for (size_t i = 0; i < n; i++) {
         uint8 b = bytes[off + i];
         snprintf(hex + 3 * i, sizeof hex - 3 * i, "%02x ", b);
         chars[i] = b >= 32 && b <= 126 ? (char)b : '.';
      }
      Log(LGPFX "%s%s\n", hex, chars);
   }
}

} // namespace

// Logs a finished request and releases the extra entry list of its vector. The levels add up: 1
// gives the range, 2 the entries, 3 a checksum of all data, 4 a checksum per sector, 5 a full
// dump. Level 0 and levels above 5 trace nothing, but the release and the failure message happen
// regardless.
void
DiskLibTraceIO(DiskLibError result, IOVector *iov, uint32 ioId, const char *text)
{
   uint32 level = liveOptions.traceLevel;
   if (level >= 1 && level <= 5) {
      uint64 len = iov->numSectors * 512;
      // The scattered entries are joined into one buffer so that the checksums can run over it. At
      // least one byte is asked for, so a request of length 0 gets a buffer too.
      uint8 *buf = (uint8 *)Util_SafeCalloc(1, len > 0 ? len : 1);
      // A marker entry has no memory behind it to copy from. The buffer then stays zero, and the
      // checksums are those of zeros.
      if (!HasNoBufferMarker(iov)) {
         IOV_WriteIovToBuf(iov->entries, iov->numEntries, buf, len);
      }
      const char *dir = iov->read ? "read " : "write";
      Log(LGPFX "TRACE: %s s: %lld    n: %lld : %d\n", dir, (long long)iov->startSector,
          (long long)iov->numSectors, iov->numEntries);
      if (level >= 2) {
         for (uint32 i = 0; i < iov->numEntries; i++) {
            Log(LGPFX "TRACE: [%d]: %p:%zu\n", i, iov->entries[i].iov_base,
                iov->entries[i].iov_len);
         }
      }
      // The checksum length is an int, so for more than INT32_MAX bytes the value covers the first
      // part of the data.
      if (level >= 3) {
         Log(LGPFX "CHECKSUM: %s s: %lld    n: %lld : %#08x\n", dir, (long long)iov->startSector,
             (long long)iov->numSectors, Util_Checksum(buf, (int)MIN(len, (uint64)INT32_MAX)));
      }
      if (level >= 4) {
         for (uint64 s = 0; s < iov->numSectors; s++) {
            Log(LGPFX "CHECKSUM:  sector: %lld     :     %#08x\n",
                (long long)(iov->startSector + s), Util_Checksum(buf + s * 512, 512));
         }
      }
      if (level >= 5) {
         LogHexDump(buf, len);
      }
      free(buf);
   }
   traceCounter++;
   // Clearing the pointer keeps a second call for the same vector from freeing the list twice.
   free(iov->allocEntries);
   iov->allocEntries = NULL;
   if (DISKLIB_FAILED(result)) {
      Log(LGPFX "RWv failed ioId: #%d (%d) (%d) %s.\n", ioId, result, DISKLIB_ERROR_CODE(result),
          text != NULL ? text : "");
   }
}

// Checks that a vector agrees with itself: it has entries, none has a NULL address, and the
// lengths add up to numBytes and numSectors. It says nothing about whether the range lies on the
// disk. A vector that fails is logged.
Bool
DiskLib_CheckIov(const IOVector *iov)
{
   // ok is also part of the loop condition, so a NULL vector or entry list is never read.
   Bool ok = iov != NULL && iov->numEntries > 0 && iov->entries != NULL;
   Bool marker = FALSE;
   uint64 sum = 0;
   for (uint32 i = 0; ok && i < iov->numEntries; i++) {
      const struct iovec *e = &iov->entries[i];
      if (e->iov_base == NULL) {
         ok = FALSE;
      } else if (e->iov_base == IOV_NO_BUFFER && e->iov_len == 0) {
         // A marker entry turns off the comparison of sums below, as it carries no length.
         // DiskLib_RWv refuses such vectors from its callers for that reason.
         marker = TRUE;
      }
      sum += e->iov_len;
   }
   // Bytes are rounded up to whole sectors: 1000 bytes need (1000 + 511) / 512 = 2 sectors.
   if (ok && !marker) {
      ok = sum == iov->numBytes && (sum + 511) / 512 == iov->numSectors;
   }
   if (!ok) {
      Log(LGPFX "iov not valid:\n");
      IOV_Log(iov);
   }
   return ok;
}

// All reads and writes come through here. With a completion function the call returns ASYNC, and
// the result goes to that function, possibly before the return; without one the call waits and
// returns the result. The checks run before a record is taken from the pool, so a refused request
// has nothing to clean up.
DiskLibError
DiskLib_RWv(DiskLibHandle handle, IOVector *iov, DiskLibCompletionFunc completionFn,
            void *completionData)
{
   // ASYNC stands for "no answer yet". DiskLibIOComplete overwrites it, and the test after the
   // wait depends on that.
   DiskLibError syncResult = DISKLIBERR_ASYNC;
   ioCounter++;

   if (!DiskLibIsInitialized()) {
      return Deliver(DISKLIBERR_NOINIT, completionFn, completionData);
   }
   /* The no-buffer marker is the library's own: from a caller it would make a write of
    * zeros out of a vector whose sums were never checked. */
   if (!DiskLib_CheckIov(iov) || HasNoBufferMarker(iov)) {
      return Deliver(DISKLIBERR_INVAL, completionFn, completionData);
   }
   // An empty request succeeds before the handle is looked at, so success here does not show that
   // the handle is valid.
   if (iov->numSectors == 0) {
      return Deliver(DISKLIBERR_SUCCESS, completionFn, completionData);
   }
   if (!DiskLibHandleIsValid(handle)) {
      return Deliver(DISKLIBERR_INVAL, completionFn, completionData);
   }

   DiskLibRequest *req = (DiskLibRequest *)PoolCtx_Alloc(&handle->requestPool);
   req->completionFn = completionFn;
   req->completionData = completionData;
   // The address of a local variable is acceptable because it is used just when there is no
   // completionFn, and then this function does not return before the request has finished.
   req->syncResult = &syncResult;
   req->ioId = ioCounter;
   req->handle = handle;
   // From here on the layers below work on the copy inside the record, so the caller may drop its
   // vector as soon as this call returns.
   IOV_CopyHeader(iov, REQUEST_INLINE_ENTRIES, req->inlineEntries, &req->iov);
   // Filled by position. The first value is the number of bytes still outstanding; the request
   // counts as answered when it has come down to 0.
   req->completion = DiskLibCompletion{req->iov.numBytes, DISKLIBERR_SUCCESS, DiskLibIOComplete,
                                       req, FALSE, FALSE, FALSE};

   DiskLibObject *chain = handle->chain;
   DiskLibAssertChain(chain);
   DiskLibError answer =
      handle->dataCache != NULL
         ? DataCache_RW(handle, &req->iov, &req->completion)
         : DISKLIB_CHAIN_OPS(chain)->RWv(chain, &req->iov, &req->completion, req->iov.read);
   // After an ASYNC answer the request belongs to the completion, which may already have run and
   // returned the record to the pool. req must not be touched in this branch.
   if (DISKLIB_IS_ASYNC(answer)) {
      if (completionFn != NULL) {
         return DISKLIBERR_ASYNC;
      }
      DiskLibError waited = DiskLib_Wait(handle);
      ASSERT(!DISKLIB_FAILED(waited));
      // The wait has driven the chain and still no completion has stored a result. Returning now
      // would leave a request that writes to a dead stack variable later, so this is fatal.
      if (DISKLIB_IS_ASYNC(syncResult)) {
         Log(LGPFX "no answer. numBytes didn't reach 0. Dumping iov.\n");
         IOV_Log(iov);
         NOT_REACHED_BUG(24092);
      }
      return syncResult;
   }
   // A direct answer means that DiskLibIOComplete will not run. Its duties, releasing the entry
   // list and the record and passing on the result, are done here.
   DiskLibTraceIO(answer, &req->iov, ioCounter, NULL);
   PoolCtx_Free(req);
   return Deliver(answer, completionFn, completionData);
}

DiskLibError
DiskLib_Read(DiskLibHandle handle, uint64 startSector, uint64 numSectors, void *buffer,
             DiskLibCompletionFunc completionFn, void *completionData)
{
   if (buffer == NULL) {
      // DiskLib_RWv is not reached in this case, so the request is counted here to keep the
      // numbering the same for all refused requests.
      ioCounter++;
      return Deliver(DISKLIBERR_INVAL, completionFn, completionData);
   }
   IOVector iov;
   struct iovec entry;
   // Describes the buffer as a vector with one entry in sectors of 512 bytes. Both structures are
   // on the stack, which is enough since DiskLib_RWv copies them.
   IOV_InitSingle(&iov, &entry, startSector, numSectors, 512, buffer, TRUE);
   return DiskLib_RWv(handle, &iov, completionFn, completionData);
}

DiskLibError
DiskLib_Write(DiskLibHandle handle, uint64 startSector, uint64 numSectors, const void *buffer,
              DiskLibCompletionFunc completionFn, void *completionData)
{
   if (buffer == NULL) {
      ioCounter++;
      return Deliver(DISKLIBERR_INVAL, completionFn, completionData);
   }
   IOVector iov;
   struct iovec entry;
   // The cast is needed because an iovec has no const form. The last argument marks the request as
   // a write, so data is taken from the buffer and not stored into it.
   IOV_InitSingle(&iov, &entry, startSector, numSectors, 512, (void *)buffer, FALSE);
   return DiskLib_RWv(handle, &iov, completionFn, completionData);
}

// Lets the chain work off its outstanding requests; completions run inside this call. Success
// means that the handle was valid, not that the requests succeeded: each of them reports its own
// result.
DiskLibError
DiskLib_Wait(DiskLibHandle handle)
{
   if (!DiskLibHandleIsValid(handle)) {
      return DISKLIBERR_INVAL;
   }
   DISKLIB_CHAIN_OPS(handle->chain)->Poll(handle->chain);
   return DISKLIBERR_SUCCESS;
}

// Passes a mode from 0 to 3 to the chain. In this unit mode 3 is set on both disks before a chain
// copy, and mode 0 when a copy or a bulk operation has ended.
DiskLibError
DiskLib_IOControl(DiskLibHandle handle, uint32 mode)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (!DiskLibHandleIsValid(handle) || mode > 3) {
      return DISKLIBERR_INVAL;
   }
   return DISKLIB_CHAIN_OPS(handle->chain)->IOControl(handle->chain, mode);
}

/* ---------------------------------------------------------------------------------------
 * Progress
 */

void
DiskLibProgressInit(DiskLibProgressRecord *progress, uint64 total,
                    DiskLibProgressFunc progressFn, void *progressData)
{
   ASSERT(progress != NULL);
   // A total of 0 becomes 1, so that neither the divisions here nor those in a progress function
   // divide by zero.
   progress->total = total > 0 ? total : 1;
   progress->done = 0;
   // One step is a thousandth of the total, but at least 1. A total of 5000000 sectors is reported
   // every 5000, one of 500 at every sector.
   progress->step = progress->total < 1000 ? 1 : progress->total / 1000;
   progress->progressFn = progressFn;
   progress->progressData = progressData;
   progress->cancelled = FALSE;
   progress->lastReportUs = Hostinfo_MonotonicUS();
}

// Takes bytes but counts sectors, so total must have been given in sectors. progress may be NULL
// for an operation nobody watches. Once cancelled, the record ignores further updates; the running
// operation has to look at cancelled itself in order to stop.
void
DiskLibProgressUpdate(DiskLibProgressRecord *progress, uint64 bytes)
{
   if (progress == NULL || progress->cancelled) {
      return;
   }
   ASSERT(bytes % 512 == 0);
   ASSERT(progress->step != 0 && progress->total != 0);

   uint64 n = bytes / 512;
   // The step number before the addition is compared with the one after it. With a step of 5000,
   // going from 4990 to 5010 moves from step 0 to step 1 and is reported, even though just 20
   // sectors were added.
   uint64 before = progress->done / progress->step;
   progress->done += n;
   Bool report = n >= progress->step || progress->done / progress->step > before ||
                 progress->done == progress->total;
   const uint64 now = Hostinfo_MonotonicUS();
   // Between steps a report is still made once the interval has passed, so a slow copy keeps
   // showing life and can be cancelled.
   if (!report && now - progress->lastReportUs < DISKLIB_PROGRESS_INTERVAL_US) {
      return;
   }
   progress->lastReportUs = now;
   // A FALSE from the progress function is a request to cancel.
   if (progress->progressFn != NULL &&
       !progress->progressFn(progress->progressData, progress->done, progress->total)) {
      progress->cancelled = TRUE;
   }
}

// Shows the two phases of a clone, creation and copy, as one run, each taking half of the scale.
// If there was no creation phase, the numbers pass through unchanged.
Bool
DiskLibCloneProgress(void *data, uint64 done, uint64 total)
{
   DiskLibCloneProgressState *state = (DiskLibCloneProgressState *)data;
   uint64 shownDone = done;
   uint64 shownTotal = total;

   // Creation fills the first half: its own total is doubled, so it ends at 50 percent. The total
   // is remembered as the size of a half for the copy phase.
   if (state->inCreate) {
      state->half = total;
      state->halfKnown = TRUE;
      shownTotal = 2 * total;
   } else if (state->halfKnown) {
      /* done x half passes 64 bits on disks beyond 2^32 sectors. */
      unsigned __int128 scaled =
         total != 0 ? (unsigned __int128)done * state->half / total : 0;
      shownDone = state->half + (uint64)scaled;
      shownTotal = 2 * state->half;
   }
   // Without a progress function nobody can cancel, so the answer is to go on.
   if (state->progressFn == NULL) {
      return TRUE;
   }
   return state->progressFn(state->progressData, shownDone, shownTotal);
}

/* ---------------------------------------------------------------------------------------
 * Completions of long operations, chain copy
 */

void
DiskLibStoreResult(void *address, DiskLibError result)
{
   *(DiskLibError *)address = result;
}

// For callers that must supply an address; DiskLibStoreResult is the same without the check.
void
DiskLibStoreResultChecked(void *address, DiskLibError result)
{
   ASSERT(address != NULL);
   *(DiskLibError *)address = result;
}

void
DiskLibNeverCalled(void *data, DiskLibError result)
{
   (void)data;
   (void)result;
   NOT_REACHED();
}

namespace {

// Completion of a bulk operation: resets the I/O mode, reports and frees the record. The record
// must therefore come from malloc, and the callback must not free it.
void
BulkOpFinish(void *data, DiskLibError result, Bool hint)
{
   DiskLibBulkOpRecord *rec = (DiskLibBulkOpRecord *)data;
   DiskLibError ctl = DiskLib_IOControl(rec->handle, 0);
   if (hint) {
      (void)DiskLib_IOControl(rec->handle, 2);
   }
   // An error of the operation itself takes precedence. The outcome of the mode change counts when
   // the operation succeeded.
   rec->callback(rec->data, DISKLIB_FAILED(result) ? result : ctl);
   free(rec);
}

// Allocated by DiskLibCopyChain and freed by DiskLibCopyChainDone, or by DiskLibCopyChain itself
// if the copy did not start.
struct CopyChainRecord {
   DiskLibCompletionFunc callback;
   void *data;
   DiskLibHandle destination;
   uint32 newCID;
   // Optional. It receives the result of the data copy alone, while the callback gets the result
   // after the closing steps. A caller can thus tell a failed copy from a failure to finish the
   // destination.
   DiskLibError *copyResult;
};

// Finishes a chain copy: resets the destination's I/O mode, gives it its new content ID, closes it
// and then reports. Of several failures the earliest one is passed on.
void
DiskLibCopyChainDone(void *data, DiskLibError result)
{
   CopyChainRecord *rec = (CopyChainRecord *)data;
   if (rec->copyResult != NULL) {
      *rec->copyResult = result;
   }
   DiskLibError f = DiskLib_IOControl(rec->destination, 0);
   DiskLibError final = result;
   if (!DISKLIB_FAILED(result)) {
      final = f;
   }
   // The new content ID is stored after a complete copy only, so a destination that failed halfway
   // does not carry the ID of good content.
   if (!DISKLIB_FAILED(final)) {
      DiskLibInfo *info = NULL;
      final = DiskLib_GetInfo(rec->destination, &info);
      if (!DISKLIB_FAILED(final)) {
         info->CID = rec->newCID;
         final = DiskLib_SetInfo(rec->destination, info);
         DiskLib_FreeInfo(info);
      }
   }
   /* Closing writes the destination's clean header: a failure there fails the copy too. */
   DiskLibError closed = DiskLib_Close(rec->destination);
   if (!DISKLIB_FAILED(final) && DISKLIB_FAILED(closed)) {
      final = closed;
   }
   // The destination is closed by now, whatever the result, so the callback must not use its
   // handle.
   rec->callback(rec->data, final);
   free(rec);
}

} // namespace

// The two public forms differ in the hint: DiskLibBulkOpHintDone also sends the chain I/O mode 2
// after mode 0.
void
DiskLibBulkOpDone(void *record, DiskLibError result)
{
   BulkOpFinish(record, result, FALSE);
}

void
DiskLibBulkOpHintDone(void *record, DiskLibError result)
{
   BulkOpFinish(record, result, TRUE);
}

// Copies the content of one open chain into another and waits for the end. Once the copy has
// started, the destination is closed for the caller, on success and on failure alike. If it could
// not start, an error is returned and the destination is still open for the caller to close.
DiskLibError
DiskLibCopyChain(DiskLibHandle source, DiskLibHandle destination, DiskLibProgressFunc progressFn,
                 void *progressData, uint32 newCID, DiskLibError *copyResult)
{
   ASSERT(DiskLibHandleIsValid(source) && DiskLibHandleIsValid(destination));

   DiskLibError result = DISKLIBERR_ASYNC;
   CopyChainRecord *rec = (CopyChainRecord *)Util_SafeMalloc(sizeof *rec);
   *rec = CopyChainRecord{DiskLibStoreResult, &result, destination, newCID, copyResult};

   (void)DiskLib_IOControl(source, 3);
   (void)DiskLib_IOControl(destination, 3);
   /* The copy writes beneath the destination's page cache. */
   DataCache_DropRange(destination, 0, UINT64_MAX);

   DiskLibObject *chain = source->chain;
   DiskLibError err = DISKLIB_CHAIN_OPS(chain)->CopyTo(chain, destination->chain, progressFn,
                                                        progressData, DiskLibCopyChainDone, rec);
   // CopyTo either fails at once or answers ASYNC. A plain success would mean that the completion
   // might not run, and with it the new content ID, the close and the free would be missing.
   ASSERT(err != DISKLIBERR_SUCCESS);
   if (!DISKLIB_IS_ASYNC(err)) {
      /* The copy never started, so its completion will not run: the record is ours. */
      free(rec);
      if (copyResult != NULL) {
         *copyResult = err;
      }
      return err;
   }
   (void)DiskLib_Wait(source);
   (void)DiskLib_Wait(destination);
   // Filled in during the waits, by way of DiskLibCopyChainDone and DiskLibStoreResult. The wait
   // for the source can already finish the copy and close the destination; the second wait then
   // finds it unregistered and returns at once.
   return result;
}

/* ---------------------------------------------------------------------------------------
 * Information
 */

namespace {

// Builds a flat description that stays valid after the chain's own has been freed. What concerns
// the current content, such as capacity, content ID and keys, comes from the top link; what
// concerns the origin, such as create type and parent, comes from the base. On failure out is not
// written.
DiskLibError
GetInfoInt(DiskLibHandle handle, DiskLibInfo **out, Bool withPartitions)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   DiskLibError err = DISKLIBERR_INVAL;
   if (!DiskLibHandleIsValid(handle) || out == NULL) {
      Log(LGPFX "Failed to get info : %s (%d).\n", DiskLib_Err2String(err), err);
      return err;
   }
   DiskLibObject *chain = handle->chain;
   DiskChainInfo *ci = NULL;
   err = DISKLIB_CHAIN_OPS(chain)->GetInfo(chain, &ci);
   if (DISKLIB_FAILED(err)) {
      Log(LGPFX "Failed to get info : %s (%d).\n", DiskLib_Err2String(err), err);
      return err;
   }
   ASSERT(ci->numLinks > 0);
   const DiskLinkInfo *top = ci->linkInfo[0];
   const DiskLinkInfo *base = ci->linkInfo[ci->numLinks - 1];

   // Zeroed, so DiskLib_FreeInfo can be used on it at any stage of filling, as the partition error
   // path below does.
   DiskLibInfo *info = (DiskLibInfo *)Util_SafeCalloc(1, sizeof *info);
   info->openFlags = handle->openFlags;
   info->numIOs = handle->numIOs;
   info->numMergedIOs = handle->numMergedIOs;
   info->numSplitIOs = handle->numSplitIOs;
   info->numLinks = (int)ci->numLinks;
   info->descriptorFileNames = (char **)Util_SafeCalloc(ci->numLinks, sizeof(char *));
   for (uint32 i = 0; i < ci->numLinks; i++) {
      const char *name = ci->linkInfo[i]->descriptorFileName;
      char *full = name != NULL ? File_FullPath(name) : NULL;
      // Every slot gets a string: the full path, else the name as stored, else an empty one. Users
      // of the list need no NULL test.
      info->descriptorFileNames[i] = full != NULL ? full : Util_SafeStrdup(name ? name : "");
   }
   info->capacity = top->capacity;
   info->CID = top->CID;
   info->keyID = top->keyID;
   info->allocatedBytes = top->fileSize;
   // The link still has the content ID it recorded for its parent, so its own content has not been
   // given a new ID since.
   info->topUnchanged = top->CID == top->parentCID;
   memcpy(info->uuid, top->uuid, sizeof info->uuid);
   // The copy has a fixed length, so the terminator is set by force in case the source fills the
   // whole field.
   info->uuid[sizeof info->uuid - 1] = '\0';
   info->descriptorEncrypted = top->descriptorEncrypted;
   info->dataEncrypted = top->dataEncrypted;
   info->compression = top->numExtents > 0 ? top->extents[0]->compression : 0;
   info->createType = base->createType;
   info->parentFileNameHint =
      base->parentFileNameHint != NULL ? Util_SafeStrdup(base->parentFileNameHint) : NULL;
   info->parentCID = base->parentCID;
   // A borrowed pointer, NULL for a link without encryption of its data. DiskLib_FreeInfo leaves
   // it alone.
   info->cipher = top->sector != NULL ? CryptoSector_GetCipher(top->sector) : NULL;

   // These base types stand for a physical device, whose path is the file name of the first
   // extent.
   switch (base->createType) {
   case DISKLIB_CREATETYPE_LEGACY_SAFE_RAW:
   case DISKLIB_CREATETYPE_FULL_DEVICE:
   case DISKLIB_CREATETYPE_ARFS_RAW:
      if (base->numExtents > 0 && base->extents[0]->fileName != NULL) {
         info->devicePath = Util_SafeStrdup(base->extents[0]->fileName);
      }
      break;
   case DISKLIB_CREATETYPE_PARTITIONED_DEVICE:
      /* The device is read afresh: its table may have changed since the disk was opened. */
      if (withPartitions) {
         err = DeviceCreate_GetPartitionsForDisk(base, &info->partitions);
         if (DISKLIB_FAILED(err)) {
            Log(LGPFX "Failed to get partition list\n");
            DISKLIB_CHAIN_OPS(chain)->FreeInfo(ci);
            DiskLib_FreeInfo(info);
            Log(LGPFX "Failed to get info : %s (%d).\n", DiskLib_Err2String(err), err);
            return err;
         }
         // Copied although the partition list holds the same text, because DiskLib_FreeInfo frees
         // the path and the list separately.
         info->devicePath = Util_SafeStrdup(info->partitions->devicePath);
      }
      break;
   default:
      break;
   }
   DISKLIB_CHAIN_OPS(chain)->FreeInfo(ci);
   *out = info;
   return DISKLIBERR_SUCCESS;
}

} // namespace

DiskLibError
DiskLib_GetInfo(DiskLibHandle handle, DiskLibInfo **info)
{
   return GetInfoInt(handle, info, TRUE);
}

// For callers that must not touch the physical device. For a partitioned device both partitions
// and devicePath stay NULL.
DiskLibError
DiskLib_GetInfoNoPartitions(DiskLibHandle handle, DiskLibInfo **info)
{
   return GetInfoInt(handle, info, FALSE);
}

// Accepts NULL and descriptions that are only partly filled. The cipher is not freed, since the
// description does not own it.
void
DiskLib_FreeInfo(DiskLibInfo *info)
{
   if (info == NULL) {
      return;
   }
   for (int i = 0; info->descriptorFileNames != NULL && i < info->numLinks; i++) {
      free(info->descriptorFileNames[i]);
   }
   free(info->descriptorFileNames);
   free(info->parentFileNameHint);
   free(info->devicePath);
   if (info->partitions != NULL) {
      DeviceCreate_FreePartitionList(info->partitions);
   }
   free(info);
}

// Writes back five things: create type, parent name, parent content ID, content ID and key ID.
// Other changes in info are ignored. The usual way is to get the description, change it, set it
// and free it; it stays the caller's property throughout.
DiskLibError
DiskLib_SetInfo(DiskLibHandle handle, const DiskLibInfo *info)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   DiskLibError err = DISKLIBERR_INVAL;
   if (!DiskLibHandleIsValid(handle)) {
      Log(LGPFX "Failed to set info : %s (%d).\n", DiskLib_Err2String(err), err);
      return err;
   }
   ASSERT(info != NULL);
   DiskLibObject *chain = handle->chain;
   DiskChainInfo *ci = NULL;
   err = DISKLIB_CHAIN_OPS(chain)->GetInfo(chain, &ci);
   if (DISKLIB_FAILED(err)) {
      Log(LGPFX "Failed to set info : %s (%d).\n", DiskLib_Err2String(err), err);
      return err;
   }
   DiskLinkInfo *top = ci->linkInfo[0];
   DiskLinkInfo *base = ci->linkInfo[ci->numLinks - 1];
   // The capacity cannot be changed this way. The check catches a description that belongs to
   // another disk.
   ASSERT(info->capacity == top->capacity);

   // Each field goes back to the link GetInfoInt took it from, top or base. For a disk with a
   // single link both names mean the same entry.
   base->createType = info->createType;
   // A NULL name leaves the stored one in place, so a parent name can be replaced here but not
   // removed.
   if (info->parentFileNameHint != NULL) {
      free(base->parentFileNameHint);
      base->parentFileNameHint = Util_SafeStrdup(info->parentFileNameHint);
   }
   top->CID = info->CID;
   base->parentCID = info->parentCID;
   top->keyID = info->keyID;

   err = DISKLIB_CHAIN_OPS(chain)->SetInfo(chain, ci);
   DISKLIB_CHAIN_OPS(chain)->FreeInfo(ci);
   return err;
}

// Each getter builds the whole description and keeps one field, so for several fields a single
// DiskLib_GetInfo is cheaper. out is not written on failure. The cipher getter may return its
// pointer after the free because the description does not own the cipher.
#define INFO_GETTER(fn, type, field)                                  \
   DiskLibError fn(DiskLibHandle handle, type *out)                   \
   {                                                                  \
      if (out == NULL) {                                              \
         return DISKLIBERR_INVAL;                                     \
      }                                                               \
      DiskLibInfo *info = NULL;                                       \
      DiskLibError err = DiskLib_GetInfo(handle, &info);              \
      if (!DISKLIB_FAILED(err)) {                                     \
         *out = info->field;                                          \
         DiskLib_FreeInfo(info);                                      \
      }                                                               \
      return err;                                                     \
   }
INFO_GETTER(DiskLib_GetCID, uint32, CID)
INFO_GETTER(DiskLib_GetKeyID, uint32, keyID)
INFO_GETTER(DiskLib_GetCipher, const struct CryptoCipher *, cipher)
#undef INFO_GETTER

uint32
DiskLib_GetCompression(DiskLibHandle handle)
{
   // An error is not reported: a handle whose information cannot be read gives 0, the same as a
   // top link without extents.
   uint32 compression = 0;
   DiskLibInfo *info = NULL;
   if (!DISKLIB_FAILED(DiskLib_GetInfo(handle, &info))) {
      compression = info->compression;
      DiskLib_FreeInfo(info);
   }
   return compression;
}

DiskLibError
DiskLib_UpdateContentID(DiskLibHandle handle)
{
   ASSERT(DiskLibHandleIsValid(handle));
   return DISKLIB_CHAIN_OPS(handle->chain)->UpdateContentID(handle->chain);
}

void
DiskLib_FreeLegacyInfo(ExtentLegacyInfo *info)
{
   if (info == NULL) {
      return;
   }
   // The parent name is in a union and is valid only when hasParent is set; otherwise those bytes
   // belong to something else and must not be freed.
   if (info->hasParent) {
      free(info->u.parent.parentFileName);
   }
   free(info);
}

uint32
DiskLibMinGrainSize(const DiskChainInfo *info, uint32 last, uint32 first)
{
   ASSERT(info != NULL);
   // Indices count from the top link downwards, so first is the upper end of the range and last
   // the lower one, both included.
   ASSERT(first <= last && last < info->numLinks);
   ASSERT(DiskLibCreateTypeHasGrains(info->linkInfo[last]->createType));

   /*
    * The largest unit every grain is made of: the smallest grain when all are powers of two,
    * as in hosted files; a legacy file may hold any grain size.
    */
   uint32 unit = 0;
   for (uint32 l = first; l <= last; l++) {
      const DiskLinkInfo *link = info->linkInfo[l];
      for (int e = 0; e < link->numExtents; e++) {
         // Starting from 0 works because gcd(0, x) is x. Grains of 128 and 64 sectors give 64;
         // grains of 128 and 96 give 32, which is smaller than either but divides both.
         unit = std::gcd(unit, link->extents[e]->grainSize);
      }
   }
   // Still 0 if the range has no extents or none of them has a grain size. Callers can divide by
   // the result.
   ASSERT(unit != 0);
   return unit;
}

/* ---------------------------------------------------------------------------------------
 * Disk database through an open disk
 */

DiskLibError
DiskLib_DBGet(DiskLibHandle handle, const char *key, char **value)
{
   if (!DiskLibHandleIsValid(handle)) {
      Log(LGPFX "DB: invalid handle\n");
      return DISKLIBERR_INVAL;
   }
   if (key == NULL || value == NULL) {
      Log(LGPFX "DB: incorrect query id = '%s'.\n", key != NULL ? key : "(null)");
      return DISKLIBERR_INVAL;
   }
   // On success the value is a string that the caller frees, as the callers below do. They also
   // test for a NULL value after a success, and new callers should do the same.
   return DISKLIB_CHAIN_OPS(handle->chain)->DBGet(handle->chain, key, value, TRUE);
}

DiskLibError
DiskLib_DBSet(DiskLibHandle handle, const char *key, const char *value)
{
   if (!DiskLibHandleIsValid(handle) || key == NULL || value == NULL) {
      Log(LGPFX "DB: incorrect set operation '%s' = '%s'.\n", key != NULL ? key : "(null)",
          value != NULL ? value : "(null)");
      return DISKLIBERR_INVAL;
   }
   return DISKLIB_CHAIN_OPS(handle->chain)->DBSet(handle->chain, key, value);
}

// NULL is returned for an invalid handle, with no error code to go with it.
char **
DiskLib_DBGetKeys(DiskLibHandle handle)
{
   if (!DiskLibHandleIsValid(handle)) {
      return NULL;
   }
   return DISKLIB_CHAIN_OPS(handle->chain)->DBGetKeys(handle->chain);
}

// Reads a decimal number from the database. TRUE means that out was written; a missing key, text
// that is no number and a value out of range all give FALSE and leave out alone.
Bool
DiskLibDBGetUint(DiskLibHandle handle, const char *key, uint32 *out)
{
   ASSERT(key != NULL && out != NULL);
   char *value = NULL;
   if (DISKLIB_FAILED(DiskLib_DBGet(handle, key, &value)) || value == NULL) {
      return FALSE;
   }
   /* The text comes from the disk's file: a sign or a number past 32 bits would otherwise
    * wrap into a plausible-looking value. */
   const char *digits = value;
   // strtoull would skip blanks itself, but then a minus sign behind them would escape the test of
   // the first character below. It accepts " -5" and returns 2^64 - 5.
   while (isspace((unsigned char)*digits)) {
      digits++;
   }
   char *end = NULL;
   // strtoull sets errno on overflow and leaves it alone on success, so an old value has to be
   // cleared first.
   errno = 0;
   unsigned long long n = strtoull(digits, &end, 10);
   // Requires at least one digit, no minus sign and a value that fits 32 bits: 4294967295 passes,
   // 4294967296 does not. Text after the number is tolerated, so "63 x" reads as 63. The test must
   // come before the free, because digits points into value.
   Bool ok = end != digits && *digits != '-' && errno == 0 && n <= 0xFFFFFFFFull;
   free(value);
   if (ok) {
      *out = (uint32)n;
   }
   return ok;
}

// The key has to hold the number 1. A missing key or a failed lookup counts as not thin.
Bool
DiskLibIsThinProvisioned(DiskLibHandle handle)
{
   char *value = NULL;
   if (DISKLIB_FAILED(DiskLib_DBGet(handle, "thinProvisioned", &value)) || value == NULL) {
      return FALSE;
   }
   Bool thin = atoi(value) == 1;
   free(value);
   return thin;
}

namespace {

const char *const geometryKeys[2][3] = {
   {"geometry.cylinders", "geometry.heads", "geometry.sectors"},
   {"geometry.biosCylinders", "geometry.biosHeads", "geometry.biosSectors"},
};

} // namespace

DiskLibError
DiskLib_GetGeometry(DiskLibHandle handle, DiskGeometry *geometry, Bool bios)
{
   ASSERT(handle != NULL && geometry != NULL);
   // The order must match the columns of geometryKeys: cylinders, heads, sectors. All three are
   // zeroed first, so a failure leaves no uninitialized field, though those read before it keep
   // their values.
   uint32 *fields[3] = {&geometry->cylinders, &geometry->heads, &geometry->sectors};
   for (uint32 *f : fields) {
      *f = 0;
   }
   for (int i = 0; i < 3; i++) {
      if (!DiskLibDBGetUint(handle, geometryKeys[bios ? 1 : 0][i], fields[i])) {
         return DISKLIBERR_INVAL;
      }
   }
   return DISKLIBERR_SUCCESS;
}

// Writes three separate keys and stops at the first failure. Keys written before that stay, so
// after an error the stored geometry can be a mix of old and new.
DiskLibError
DiskLib_SetGeometry(DiskLibHandle handle, const DiskGeometry *geometry, Bool bios)
{
   ASSERT(geometry != NULL);
   const uint32 fields[3] = {geometry->cylinders, geometry->heads, geometry->sectors};
   for (int i = 0; i < 3; i++) {
      char text[20];
      Str_Snprintf(text, sizeof text, "%d", (int)fields[i]);
      DiskLibError err = DiskLib_DBSet(handle, geometryKeys[bios ? 1 : 0][i], text);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

/* ---------------------------------------------------------------------------------------
 * Create parameters for a copy
 */

namespace {

/* Bytes of a monolithicSparse copy of capacity sectors with grains of grainSize: the data
 * and two 4-sector grain tables per 512 grains. FALSE when the sum does not fit 64 bits. */
bool
SparseCopyBytes(uint64 capacity, uint64 grainSize, uint64 *bytes)
{
   // Sectors covered by one grain table of 512 entries. With grains of 128 sectors this is 65536.
   const uint64 perTable = grainSize * 512;
   // Rounds up by looking at the remainder, since adding perTable - 1 first could overflow. For
   // 100000 sectors the result is 2 tables, the second partly used.
   const uint64 tables = capacity / perTable + (capacity % perTable != 0);
   // Rearranged so that the test itself cannot overflow; it is the same as asking whether capacity
   // + 8 * tables fits.
   if (tables > (UINT64_MAX - capacity) / 8) {
      return false;
   }
   // Each table exists twice at 4 sectors, which makes 8. The 100000 sectors from above become
   // 100016, or 51208192 bytes.
   const uint64 sectors = capacity + 8 * tables;
   if (sectors > UINT64_MAX / 512) {
      return false;
   }
   *bytes = sectors * 512;
   return true;
}

} // namespace

// Chooses the type of a copy from the type of the source: legacy disks stay legacy, and others
// become sparse, in one file if possible and split if not.
DiskLibError
DiskLibCreateParamForCopy(DiskLibHandle handle, const char *path, DiskLibCreateParam *param)
{
   ASSERT(path != NULL && param != NULL);
   /* Cleared first, so that a failure hands out no stale request either. */
   memset(param, 0, sizeof *param);
   DiskLibInfo *info = NULL;
   DiskLibError err = DiskLib_GetInfo(handle, &info);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   const uint32 grainSize = DiskLibGetOptions()->copyGrainSize;
   ASSERT(grainSize != 0);
   // The pointer is stored, not the text, so path must live as long as param.
   param->descriptorFile = path;
   if (DiskLibCreateTypeIsLegacy(info->createType)) {
      param->createType = DISKLIB_CREATETYPE_LEGACY_SPARSE;
      param->u.legacySparse.dynamicAllocGT = FALSE;
   } else {
      uint64 bytes = 0;
      // The order matters: bytes is valid only after SparseCopyBytes has returned true, and
      // File_SupportsFileSize uses it. A size that overflows or that the target file system cannot
      // hold leads to the split type.
      Bool oneFile = DiskLibCreateTypeIsMonolithic(info->createType) &&
                     SparseCopyBytes(info->capacity, grainSize, &bytes) &&
                     File_SupportsFileSize(path, bytes);
      param->createType = oneFile ? DISKLIB_CREATETYPE_MONOLITHIC_SPARSE
                                  : DISKLIB_CREATETYPE_TWOGBMAX_SPARSE;
      param->u.sparse.grainSize = grainSize;
   }
   DiskLib_FreeInfo(info);
   return DISKLIBERR_SUCCESS;
}

/* ---------------------------------------------------------------------------------------
 * Data keys of a child
 */

DiskLibError
DiskLibInheritDataKeys(DiskLibHandle handle, DiskLibCreateParam *param)
{
   ASSERT(param != NULL);
   // A request without encryption passes unchanged and counts as a success.
   DiskLibEncryptParam *enc = param->encryption;
   if (enc == NULL || !enc->encrypt) {
      return DISKLIBERR_SUCCESS;
   }
   // The cipher is chosen in three steps: the one the request names, else that of the open disk,
   // else the default from the options. DiskLib_GetCipher can succeed with NULL for an unencrypted
   // disk, hence the second test below.
   if (enc->cipher == NULL) {
      DiskLibError err = DiskLib_GetCipher(handle, &enc->cipher);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   if (enc->cipher == NULL) {
      CryptoError cerr = CryptoCipher_FromString(DiskLibGetOptions()->cipherName, &enc->cipher);
      if (cerr != 0) {
         return DiskLib_MakeError(DISKLIBERR_CRYPTO, (uint32)cerr);
      }
   }
   // Without a key in the ring there is nothing to protect the data keys with. Tested before the
   // list is built, so this failure leaves dataKeys as it was.
   if (enc->keyRing == NULL || UserRing_IsEmpty(enc->keyRing)) {
      return DiskLib_MakeError(DISKLIBERR_NOKEY, 0);
   }
   DiskLibObject *chain = handle->chain;
   DiskChainInfo *info = NULL;
   DiskLibError err = DISKLIB_CHAIN_OPS(chain)->GetInfo(chain, &info);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   /* The list is the request's scratch; one still there from an earlier request goes. */
   Encryption_FreeKeys(enc->dataKeys);
   enc->dataKeys = Encryption_NewKeyList();
   // Walks the whole chain, not just the top link, as the links may be encrypted with different
   // keys. Links without encryption of their data add nothing, so the list can end up empty.
   for (uint32 i = 0; i < info->numLinks; i++) {
      const DiskLinkInfo *link = info->linkInfo[i];
      if (link->sector != NULL) {
         Encryption_AddKey(enc->dataKeys, link->keyID, link->sector);
      }
   }
   DISKLIB_CHAIN_OPS(chain)->FreeInfo(info);
   return DISKLIBERR_SUCCESS;
}
