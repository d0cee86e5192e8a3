/*
 * Test harness of the hosted sparse extent: temporary folders, files made by the extent's
 * create, an opened extent driven through its ExtentOps with a small fake link and chain,
 * and a tracing I/O back end ("SparseTrace") that records and can fail transfers.
 */
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "disklib/diskLibInt.h"
#include "disklib/extentOps.h"
#include "disklib/link.h"
#include "disklib/sparse.h"
#include "support/scratchFolder.h"

namespace sparsetest {

/* A folder under the temporary directory, removed with everything in it. */
class TempDir : public ombrel_test::ScratchFolder {
public:
   TempDir() : ScratchFolder("sparsetest") {}
   std::string File(const std::string &name) const { return *this / name; }
};

/* One transfer the tracing back end saw (sectors). */
struct Transfer {
   bool write;
   uint64 sector;
   uint64 sectors;
};

inline bool
operator==(const Transfer &a, const Transfer &b)
{
   return a.write == b.write && a.sector == b.sector && a.sectors == b.sectors;
}

inline std::ostream &
operator<<(std::ostream &o, const Transfer &t)
{
   return o << (t.write ? "W" : "R") << t.sector << "+" << t.sectors;
}

/* Starts the library and registers the tracing back end, which opens files through the
 * "Simple" back end's operations; the extents open through it. */
class Library {
public:
   Library();
   ~Library();
};

std::vector<Transfer> &Trace();
/* The next matching write (counted from 1) fails with EIO; 0 switches failing off. */
void FailWriteNumber(int n);
/* Reads of the traced back end that start at this file sector fail with EIO (-1: none). */
void FailReadsAt(int64 sector);

/* Creates a hosted file; fails the test on error. */
std::string Create(const TempDir &dir, const std::string &name, uint64 capacity,
                   uint64 grain = 128, uint64 descSize = 0, uint32 compression = 0);

std::vector<uint8> ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::vector<uint8> &bytes);
/* Byte offset of entry index of grain table 0 (or its redundant twin) in a hosted file. */
size_t TableEntryOffset(const std::vector<uint8> &file, uint32 index, bool redundant);
/* The hexadecimal value of "name=" in a descriptor (embedded or not); 0 when absent. */
uint32 DescriptorNumber(const std::vector<uint8> &file, const std::string &name);
/* Overwrites the eight digits of "name=" in place (the descriptor keeps its size). */
void SetDescriptorNumber(const std::string &path, const std::string &name, uint32 value);
/* Runs a command through the shell; its exit status. */
int Run(const std::string &command, std::string *output = NULL);

/* An extent opened through the "sparse" table, with a fake link and chain. */
class Extent {
public:
   Extent(const std::string &path, DiskLibOpenFlags flags);
   ~Extent();
   DiskLibError OpenError() const { return openError_; }
   SparseExtent *Sparse() const { return reinterpret_cast<SparseExtent *>(obj_); }
   DiskLibObject *Object() const { return obj_; }
   /* The request's final result. */
   DiskLibError Read(uint64 start, uint64 sectors, void *buffer);
   DiskLibError Write(uint64 start, uint64 sectors, const void *buffer);
   DiskLibError Close();

   /* The parent's content (empty: no parent; reads of absent sectors are zeros). */
   std::vector<uint8> parent;
   uint64 parentCapacity = 0;         /* what the chain reports as the disk's capacity */
   std::vector<Transfer> parentReads; /* the extent's own reads of the chain */
   std::vector<int> runTypes;         /* the types of the runs ForwardRun received */
   DiskLibCompletion lastToken;       /* a copy of the hint bytes of the last request */

private:
   DiskLibError Request(bool read, uint64 start, uint64 sectors, void *buffer);
   friend struct HarnessAccess;
   DiskLibObject *obj_ = NULL;
   DiskLibError openError_;
   DiskLibObject chain_;
   DiskLibObject link_;
};

}  // namespace sparsetest
