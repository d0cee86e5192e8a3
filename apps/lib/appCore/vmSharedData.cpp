/*
 * Named shared memory.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "checks.h"
#include "log.h"
#include "vmSharedData.h"

// Opens an existing shared memory object by name and maps it, exposing the bytes through a
// QByteArray that points straight into the mapping. initWithSharedMemoryName runs the two steps in
// order, and closeFD undoes them in reverse. Between public calls the descriptor and the mapping
// are either both present or both absent.
const char VMSharedData_PosixDomain[] = "POSIX";

namespace {

void
PosixError(OCError *error, int err)
{
   VMUtil_SetError(error, QString::fromUtf8(strerror(err)), QString(), VMSharedData_PosixDomain,
                   err);
}

}  // namespace


VMSharedData::~VMSharedData()
{
   /* A mapping without its descriptor, or the reverse, means the bookkeeping broke. */
   ASSERT(!(dataFD == -1 && mapping != nullptr));
   ASSERT(!(dataFD != -1 && mapping == nullptr));
   closeFD();
}


bool
VMSharedData::initWithSharedMemoryName(const QString &name, size_t length, bool writable,
                                       bool isPrivate, OCError *error)
{
   if (!setSharedMemoryName(name, writable, error)) {
      return false;
   }
   if (!mapWithLength(length, writable, isPrivate, error)) {
      // Drops the descriptor too, since the destructor asserts that none is left without a
      // mapping.
      closeFD();
      return false;
   }
   return true;
}


bool
VMSharedData::setSharedMemoryName(const QString &name, bool writable, OCError *error)
{
   ASSERT(!name.isNull());
   ASSERT(!name.isEmpty());
   // Lets the object be initialised again: the earlier mapping and descriptor go first.
   closeFD();
   QByteArray utf8 = name.toUtf8();
   // Without O_CREAT the object must already exist.
   dataFD = shm_open(utf8.constData(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
   if (dataFD < 0) {
      // Saved at once, because the logging call may change errno.
      int err = errno;
      Warning("%s: shm_open [%s] failed, errno %d\n",
              "VMSharedData::setSharedMemoryName", utf8.constData(), err);
      PosixError(error, err);
      return false;
   }
   return true;
}


bool
VMSharedData::mapWithLength(size_t length, bool writable, bool isPrivate, OCError *error)
{
   ASSERT(dataFD >= 0);
   unmap();
   void *bytes = mmap(nullptr, length, PROT_READ | (writable ? PROT_WRITE : 0),
                      isPrivate ? MAP_PRIVATE : MAP_SHARED, dataFD, 0);
   if (bytes == MAP_FAILED) {
      int err = errno;
      Warning("%s: mmap on fd %d of length %zd failed: %d\n", "VMSharedData::mapWithLength",
              dataFD, (ssize_t)length, err);
      PosixError(error, err);
      return false;
   }
   mapping = bytes;
   mappedLength = length;
   // fromRawData copies nothing, so data is valid only as long as the mapping.
   data = QByteArray::fromRawData(static_cast<const char *>(bytes), (qsizetype)length);
   return true;
}


void
VMSharedData::unmap()
{
   if (mapping == nullptr) {
      return;
   }
   // Cleared before munmap so that data never points at unmapped memory.
   data.clear();
   if (munmap(mapping, mappedLength) != 0) {
      NOT_IMPLEMENTED();
   }
   mapping = nullptr;
   mappedLength = 0;
}


void
VMSharedData::closeFD()
{
   unmap();
   if (dataFD >= 0) {
      close(dataFD);
      dataFD = -1;
   }
}
