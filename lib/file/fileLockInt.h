/*
 * The lock-directory protocol (fileLockPrimitive) and the owner checks it needs from the
 * public lock calls (fileLockPosix). Not for use outside the lock module and its tests.
 */
#pragma once

#include <string>
#include <vector>

#include "basicTypes.h"

/* The exact size of a member file; its text must fit in one byte less. */
#define FILELOCK_DATA_SIZE 512

/* An entry directory of a competitor still choosing its number, as one scan sees it. */
struct FileLockActiveEntry {
   std::string name;
   uint32 ageMs;
   Bool marked;  /* seen in this pass */
};

/* One competitor: oneself (filled by the lock call) or the owner of a member file. */
struct LockValues {
   std::string machineID;
   std::string executionID;
   std::string payload;      /* may be empty */
   Bool hasPayload = FALSE;
   std::string lockType;     /* "X" or "S" */
   std::string memberName;   /* "M%05u.lck", empty when none */
   uint32 lamportNumber = 0; /* the unlock and count scans use it as their counter */
   uint32 waitTime = 0;      /* ms waited so far */
   uint32 msecMaxWaitTime = 0;
   std::vector<FileLockActiveEntry> activeEntries;
};

/*
 * The protocol. Each answers 1/0/negated errno (FileLockIntrinsic) or 0/negated errno.
 * machineID, executionID and pathName (absolute) must be present.
 */
int FileLockIntrinsic(const char *machineID, const char *executionID, const char *payload,
                      const char *pathName, Bool exclusive, uint32 maxWaitMs);
int FileUnlockIntrinsic(const char *machineID, const char *executionID, const char *pathName);
int FileLockHackTVX(const char *machineID, const char *executionID, const char *pathName);

/*
 * Reads and checks one member file of lockDir into values: 0, ENOENT (vanished, or removed
 * as malformed) or another errno.
 */
int FileLockMemberValues(const char *lockDir, const char *fileName, LockValues *values);

/* Owner checks (fileLockPosix). */
Bool FileLockValidOwner(const char *executionID, const char *payload);
Bool FileLockMachineIDMatch(const char *ownID, const char *otherID);
Bool FileLockIsValidProcess(int pid);
/* Start time of a process in microseconds since 1970, 0 when unknown (warned). */
uint64 FileLockProcessCreationTime(int pid);
/*
 * The lock machine IDs of a host, as heap texts without blanks: from its host UUID
 * ("uuid=" and the text with blanks turned into "-"), and the old-style ID (Base64 of the
 * host-name hash and the hardware ID, both little-endian, with "/" turned into "-").
 */
char *FileLockMachineIDFromUUID(const char *hostUUID);
char *FileLockOldMachineIDFrom(uint32 hostNameHash, uint64 hardwareId);
/* This host's lock machine ID and the old-style ID; computed once, owned here. */
const char *FileLockGetMachineID(void);
const char *FileLockOldMachineID(void);
/* The execution ID's process id. */
int FileLockGetPid(void);
