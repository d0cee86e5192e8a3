/*
 * An in-memory disk for tests of the disk library: a chain operations table ("fakeChain")
 * that DiskLibSetChainOps installs, over one in-memory extent ("memory", an ExtentOps) per
 * disk. Disks are registered by path; DiskLib_Open of a registered path opens it, any other
 * path answers FILENOTFOUND.
 *
 * The fake chain checks range (OUTOFRANGE) and write access (RDONLY) the way a link does:
 * by completing the whole request with the error and answering ASYNC. Completions run inline,
 * or are held until the chain's Poll when deferCompletions is set.
 *
 * The memory extent also serves the real chain and link: installed for an extent type
 * (DiskLinkSetExtentOps), a descriptor line of that type whose quoted name is a registered
 * path, absolute or relative to the descriptor's folder, opens the registered disk. Every
 * slot holds an operation; held completions then wait for the link's Poll.
 *
 * Not thread-safe; one test at a time.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "disklib/diskLibInt.h"
#include "disklib/extentOps.h"
#include "disklib/ddb.h"

namespace fakedisk {

/* One link as GetInfo reports it; links[0] is the top, the last the base. */
struct Link {
   std::string path;
   uint32 CID = 1;
   uint32 parentCID = DISKLIB_CID_NOPARENT;
   uint32 keyID = 0;
   DiskLibCreateType createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
   std::string hint;
};

/* One transfer the memory extent moved (sectors relative to the disk). */
struct Transfer {
   bool read;
   uint64 start;
   uint64 sectors;
   uint32 entries;
};

struct Disk {
   std::vector<uint8> data;          /* capacity x 512 bytes, the top link's contents */
   std::vector<Link> links;          /* at least one */
   uint32 extentType = EXTENT_SPARSE;
   uint32 grainSize = 128;
   DDB ddb = NULL;
   bool complete = true;             /* FALSE: disk-database calls answer PARTIALCHAIN */
   bool readOnly = false;            /* writes answer RDONLY, as with open flag 0x4 */
   bool deferCompletions = false;    /* completions wait for the chain's Poll */
   DiskLibError openError = DISKLIBERR_SUCCESS;
   DiskLibError closeError = DISKLIBERR_SUCCESS;
   DiskLibError rwvAnswer = DISKLIBERR_ASYNC;  /* another value is answered without I/O */
   DiskLibError ioResult = DISKLIBERR_SUCCESS; /* what each transfer completes with */
   /* When set, what a transfer completes with instead of ioResult; a failed transfer moves
    * no data unless faultMovesData. */
   std::function<DiskLibError(const Transfer &)> fault;
   bool faultMovesData = false;
   /* Held completions wait for Release, not for Poll (deferCompletions must be set too). */
   bool holdUntilReleased = false;

   /* Observed. */
   int opens = 0;
   int closes = 0;
   int polls = 0;
   DiskLibOpenFlags lastOpenFlags = 0;
   std::vector<uint32> ioControlModes;
   std::vector<std::vector<struct iovec>> requests;   /* entry lists the chain received */
   std::vector<Transfer> transfers;                    /* what the memory extent moved */
   void *held = nullptr;                               /* the queue of held completions */

   uint64 Capacity() const { return data.size() / 512; }
};

/* Registers a disk of capacity sectors (zero-filled) under path and answers it. The disk
 * lives until Reset. */
Disk *Add(const std::string &path, uint64 capacity);
/* The disk registered under path, or NULL. */
Disk *Find(const std::string &path);
/* Held completions of the disk, oldest first; Release finishes the one at index. */
size_t HeldCount(Disk *disk);
Transfer HeldTransfer(Disk *disk, size_t index);
void Release(Disk *disk, size_t index);
/* Finishes every held completion, oldest first (also those that arrive meanwhile). */
void ReleaseAll(Disk *disk);

/* Forgets every disk. Open handles must be closed first. */
void Reset();

extern const DiskChainOpsTable ChainOps;
extern const ExtentOps MemoryExtentOps;

/* Counts bytes off a completion by the library's rule (the last failure wins, the callback
 * runs once at zero, freeWhenDone frees the record). */
void CompleteIO(DiskLibCompletion *completion, uint64 bytes, DiskLibError result);

/* Installs the fake chain and starts the library; undoes both when it ends. */
class Library {
public:
   Library();
   ~Library();
   Library(const Library &) = delete;
   Library &operator=(const Library &) = delete;

private:
   const DiskChainOpsTable *previous_;
};

/* Collects every Log and Warning text while it lives (formatted, in order). */
class LogCapture {
public:
   LogCapture();
   ~LogCapture();
   LogCapture(const LogCapture &) = delete;
   LogCapture &operator=(const LogCapture &) = delete;

   const std::vector<std::string> &Lines() const;
   /* TRUE when some text contains needle. */
   bool Contains(const std::string &needle) const;
   size_t Count(const std::string &needle) const;
   void Clear();
};

} // namespace fakedisk
