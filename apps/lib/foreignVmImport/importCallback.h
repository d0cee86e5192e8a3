/*
 * The senders of the engine's reports and questions (the steps of foreignVmImport.h).
 *
 * Every sender takes the run's callback and its data first; a NULL callback is allowed:
 * then nothing is sent, and a question that needs an answer throws its status. A FALSE
 * answer throws status 3, except from DiskProgressCallback, which only hands it back.
 * Answers arrive as strdup'ed strings in the report's slot; the senders copy and free them.
 */
#pragma once

#include <string>

#include "foreignConfigFile.h"
#include "foreignVmImport.h"

/* A report with no auxData; FALSE throws 3. */
void SendStepCallback(ImportCallback callback, void *cbData, int32 step, uint32 percent);

void ImportStartCallback(ImportCallback callback, void *cbData);      /* step 0, 0 % */
void ConversionStartCallback(ImportCallback callback, void *cbData);  /* step 4, 5 % */
void ReconfigStartCallback(ImportCallback callback, void *cbData);    /* step 6, 95 % */
void HelperRunningCallback(ImportCallback callback, void *cbData);    /* step 7, 95 % */

/*
 * Step 1: reports what reader holds as a ParsedConfigData, with the disks' sizes (a disk
 * of unknown format or one that does not open throws 9). options decides whether the
 * space needed counts capacities (preallocating) or sizes on disk.
 */
void ParsedConfigCallback(ImportCallback callback, void *cbData, const ImportOptions &options,
                          const ForeignConfigFile &reader);

/* Step 2: the destination folder. No callback or no answer: 4. */
std::string AskDestinationCallback(ImportCallback callback, void *cbData);

/* Step 8: a file. No callback or no answer: 10. Nothing in the engine asks it. */
std::string RequestFileCallback(ImportCallback callback, void *cbData);

/*
 * Step 9, once for every hard disk flagged unreachable: the answered path goes to the
 * reader (SetDiskPath). No callback or no answer: 19.
 */
void UnreachableDiskCallback(ImportCallback callback, void *cbData, ForeignConfigFile &reader);

/*
 * Step 10, at most once: when a hard disk has undo disks, asks whether they may be ignored
 * (they are never converted). No callback then: 20. An unknown disk format throws 9.
 */
void IgnoreUndoDiskCallback(ImportCallback callback, void *cbData,
                            const ForeignConfigFile &reader);

/*
 * Step 5 at 5 + percent * 9 / 10 % with the source disk's path. Never throws: TRUE without
 * a callback, else the callback's answer, which the disk conversion acts on.
 */
[[nodiscard]] Bool DiskProgressCallback(const char *diskPath, int percent,
                                        ImportCallback callback, void *cbData);
