/*
 * Named shared memory (shm_open and mmap) seen as bytes without a copy.
 */
#pragma once

#include <QByteArray>
#include <QString>

#include "vmUtil.h"

extern const char VMSharedData_PosixDomain[];   /* system failures, code errno */

class VMSharedData {
public:
   VMSharedData() = default;
   ~VMSharedData();
   VMSharedData(const VMSharedData &) = delete;
   VMSharedData &operator=(const VMSharedData &) = delete;

   /*
    * Opens the named object (read-write or read-only) and maps length bytes from its start,
    * shared or private. false, with the reason in *error when error is not NULL, on failure.
    * An empty name is fatal.
    */
   bool initWithSharedMemoryName(const QString &name, size_t length, bool writable,
                                 bool isPrivate, OCError *error);

   /* The mapped bytes (not a copy; valid while this object maps them); empty when none. */
   const QByteArray &sharedData() const { return data; }

private:
   bool setSharedMemoryName(const QString &name, bool writable, OCError *error);
   bool mapWithLength(size_t length, bool writable, bool isPrivate, OCError *error);
   void unmap();
   void closeFD();

   int dataFD = -1;
   void *mapping = nullptr;
   size_t mappedLength = 0;
   QByteArray data;
};
