/*
 * The helper machine: folder merge, helper configuration, the engine child process and the
 * verdict in its log.
 *
 * Invariants:
 *  1. Nothing here follows a symbolic link in the helper folder to remove something: an
 *     entry is replaced by removing the link itself.
 *  2. No verdict of an earlier run survives into this one: "torvan.log" is gone before the
 *     child starts.
 *  3. No helper outlives Reconfig_RunHelper: every way out of it, a cancel included, has
 *     stopped and reaped the child.
 */
#include "reconfig.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "config.h"
#include "configFile.h"
#include "file.h"
#include "importCallback.h"
#include "log.h"
#include "checks.h"
#include "vmstdio.h"

extern char **environ;

static const char helperConfigName[] = "importer.tvx";
static const char helperLogName[] = "torvan.log";
static const int32 defaultPollMs = 5000;
/* A helper asked to stop gets this long to shut its machine down before it is killed. */
static const int32 stopGraceMs = 3000;
static const int32 stopPollMs = 20;

struct CloseFile {
   void operator()(FILE *file) const { fclose(file); }
};
typedef std::unique_ptr<FILE, CloseFile> File;

struct FreeLine {
   void operator()(char *line) const { free(line); }
};

/* The names of File_ListDirectory, freed with their array. */
class NameList {
public:
   explicit NameList(const std::string &dir) { count = File_ListDirectory(dir.c_str(), &names); }
   ~NameList()
   {
      for (int i = 0; i < count; i++) {
         free(names[i]);
      }
      free(names);
   }
   NameList(const NameList &) = delete;
   NameList &operator=(const NameList &) = delete;

   int count = -1;
   char **names = NULL;
};

static void
SleepMs(int32 ms)
{
   struct timespec wait;
   wait.tv_sec = ms / 1000;
   wait.tv_nsec = (long)(ms % 1000) * 1000000L;
   while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
   }
}

/*
 * Removes path; a symbolic link is removed as a link (File_Unlink would delete its target
 * first, which may lie anywhere). 0 when nothing is left there, else -1 with errno.
 */
static int
RemoveEntry(const std::string &path)
{
   struct stat info;
   if (lstat(path.c_str(), &info) != 0) {
      return errno == ENOENT ? 0 : -1;
   }
   if (S_ISLNK(info.st_mode)) {
      return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
   }
   return File_UnlinkIfExists(path.c_str());
}

/* The number after the guest-code text: leading blanks and a sign allowed, no digits 0. */
static int32
GuestCodeOf(const char *text)
{
   return (int32)std::clamp<long long>(strtoll(text, NULL, 10), INT32_MIN, INT32_MAX);
}

Bool
Reconfig_IsGuestSupported(const ForeignConfigFile &reader)
{
   int32 code = reader.GetGuestOS();
   return Reconfig_IsGuestCodeSupported(code);
}

void
ReconfigMergeFolder(const std::string &sourceDir, const std::string &helperDir)
{
   NameList list(sourceDir);
   for (int i = 0; i < list.count; i++) {
      const std::string source = sourceDir + "/" + list.names[i];
      const std::string target = helperDir + "/" + list.names[i];

      /* Also a dangling link: the copy would otherwise write through it. */
      if (RemoveEntry(target) != 0) {
         Warning("ReconfigMergeFolder: Unable to delete existing file %s\n", target.c_str());
         throw ImportException(IMPORT_STATUS_HELPER_NOT_STARTED);
      }
      if (!File_CopyFromNameToName(source.c_str(), target.c_str(), FILE_ANSWER_OVERWRITE)) {
         Warning("ReconfigMergeFolder: Unable to copy %s to helper VM %s\n", source.c_str(),
                 target.c_str());
         throw ImportException(IMPORT_STATUS_HELPER_NOT_STARTED);
      }
   }
}

/* The statements of the converted system disk and the tools disc. */
static void
AppendHelperDevices(FILE *stream, const ImportSupportInfo &support,
                    const std::string &destVmDir, const ForeignConfigFile &reader)
{
   std::vector<ForeignDiskInfo> disks;
   reader.GetDisks(&disks);
   const std::vector<std::string> paths = ForeignDisk_GetTargetPaths(disks, destVmDir);
   auto system = std::find_if(disks.begin(), disks.end(),
                              [](const ForeignDiskInfo &d) { return d.bus == 0 && d.unit == 0; });
   if (system != disks.end()) {
      ConfigFile_WriteDisk(stream, *system, paths[(size_t)(system - disks.begin())]);
   }
   ConfigFile_Append(stream, "ide0:1.present", "TRUE");
   ConfigFile_Append(stream, "ide0:1.deviceType", "cdrom-image");
   ConfigFile_Append(stream, "ide0:1.fileName", support.pathToolsIso);
}

void
Reconfig_SetupHelper(const ImportSupportInfo &support, const std::string &destVmDir,
                     const ForeignConfigFile &reader)
{
   const std::string helperDir = support.pathHelperVm;
   const std::string configPath = helperDir + "/" + helperConfigName;

   ReconfigMergeFolder(support.pathOmbrelHelperVm, helperDir);
   (void)RemoveEntry(configPath);
   ReconfigMergeFolder(support.pathImporterVm, helperDir);

   File stream(fopen(configPath.c_str(), "a"));
   if (stream == NULL) {
      Warning("Reconfig_SetupHelper: Can't open config file '%s' to add disks.\n",
              configPath.c_str());
      throw ImportException(IMPORT_STATUS_HELPER_NOT_STARTED);
   }
   try {
      AppendHelperDevices(stream.get(), support, destVmDir, reader);
   } catch (const ImportException &) {
      /* The statement writers speak for the target configuration (11); here it is the
       * helper that cannot be prepared. */
      throw ImportException(IMPORT_STATUS_HELPER_NOT_STARTED);
   }
   /* Buffered statements reach the file only here. */
   if (fclose(stream.release()) != 0) {
      Warning("Reconfig_SetupHelper: cannot write config file '%s': %s\n", configPath.c_str(),
              Err_ErrString());
      throw ImportException(IMPORT_STATUS_HELPER_NOT_STARTED);
   }
}

ImportStatus
Reconfig_ReadHelperLog(const char *pathHelperVm, int32 *guestOS)
{
   static const char guestCodeText[] = "Guest: 110 reconfig : Guest OS code ";
   ASSERT(guestOS != NULL);
   const std::string logPath = std::string(pathHelperVm) + "/" + helperLogName;
   /* Only a regular file, opened without waiting: a FIFO in its place must not hold the run. */
   const int fd = File_OpenRegularForRead(logPath.c_str());
   File stream(fd >= 0 ? fdopen(fd, "r") : NULL);
   if (stream == NULL) {
      if (fd >= 0) {
         close(fd);
      }
      Log("Reconfig_ReadHelperLog: cannot open logfile %s\n", logPath.c_str());
      return IMPORT_STATUS_HELPER_FAILED;
   }

   ImportStatus status = IMPORT_STATUS_HELPER_FAILED;
   for (;;) {
      char *raw = NULL;
      if (StdIO_ReadNextLine(stream.get(), &raw, 0, NULL) != STDIO_READ_LINE) {
         break;
      }
      std::unique_ptr<char, FreeLine> line(raw);
      const char *text = line.get();

      if (strstr(text, "Guest: 200 reconfig") != NULL ||
          strstr(text, "Guest: 201 reconfig") != NULL) {
         status = IMPORT_STATUS_SUCCESS;
      } else if (strstr(text, "Guest: 400 reconfig") != NULL) {
         Log("Reconfig_ReadHelperLog: helper failed with error %s\n", text);
         status = IMPORT_STATUS_HELPER_FAILED;
      } else if (strstr(text, "Guest: 401 reconfig") != NULL) {
         status = IMPORT_STATUS_GUEST_NOT_RECONFIGURED;
      } else if (const char *found = strstr(text, guestCodeText)) {
         *guestOS = GuestCodeOf(found + sizeof guestCodeText - 1);
      }
      if (strstr(text, "Guest:") != NULL && strstr(text, " reconfig") != NULL) {
         Log("%s\n", text);
      }
   }
   return status;
}

Bool
Reconfig_IsGuestCodeSupported(int32 code)
{
   return code == 0 || (code >= 133 && code <= 138);
}

/* Stops and reaps the helper on every way out of the wait that has not reaped it. */
class HelperChild {
public:
   explicit HelperChild(pid_t pid) : pid(pid) {}
   ~HelperChild()
   {
      if (!reaped) {
         Stop();
      }
   }
   HelperChild(const HelperChild &) = delete;
   HelperChild &operator=(const HelperChild &) = delete;

   /* TRUE once the child has ended, or when it can no longer be asked. */
   bool Ended()
   {
      pid_t result;
      do {
         result = waitpid(pid, NULL, WNOHANG);
      } while (result < 0 && errno == EINTR);
      if (result == 0) {
         return false;
      }
      if (result < 0) {
         Log("Reconfig_RunHelper: cannot poll the helper (pid %d): %s\n", (int)pid,
             Err_ErrString());
      }
      reaped = true;
      return true;
   }

private:
   void Stop()
   {
      Log("Reconfig_RunHelper: stopping the helper (pid %d)\n", (int)pid);
      kill(pid, SIGTERM);
      for (int32 waited = 0; waited < stopGraceMs; waited += stopPollMs) {
         if (Ended()) {
            return;
         }
         SleepMs(stopPollMs);
      }
      Log("Reconfig_RunHelper: the helper did not stop, killing it\n");
      kill(pid, SIGKILL);
      while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
   }

   pid_t pid;
   bool reaped = false;
};

/* 0 with *pid, or the error of posix_spawn. */
static int
SpawnHelper(const char *pathTorvanTvx, const std::string &configPath, pid_t *pid)
{
   /* A fixed vector: nothing from the configuration can turn into options or commands. */
   std::string arg0 = "torvan-tvx";
   std::string arg1 = "-x";
   std::string arg2 = "-q";
   std::string arg3 = configPath;
   char *argv[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), NULL};

   /* The engine must be stoppable even if this process blocks or ignores SIGTERM. */
   posix_spawnattr_t attr;
   posix_spawnattr_init(&attr);
   sigset_t signals;
   sigemptyset(&signals);
   posix_spawnattr_setsigmask(&attr, &signals);
   sigaddset(&signals, SIGTERM);
   posix_spawnattr_setsigdefault(&attr, &signals);
   posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

   int error = posix_spawn(pid, pathTorvanTvx, NULL, &attr, argv, environ);
   posix_spawnattr_destroy(&attr);
   return error;
}

static int32
PollIntervalMs()
{
   int32 ms = Config_GetLong(defaultPollMs, RECONFIG_POLL_INTERVAL_SETTING);
   return ms >= 1 ? ms : defaultPollMs;
}

void
Reconfig_RunHelper(const char *pathTorvanTvx, const char *pathHelperVm,
                   ImportCallback callback, void *cbData)
{
   ASSERT(pathTorvanTvx != NULL && pathHelperVm != NULL);
   const std::string helperDir = pathHelperVm;
   const std::string configPath = helperDir + "/" + helperConfigName;
   const std::string logPath = helperDir + "/" + helperLogName;
   const int32 pollMs = PollIntervalMs();

   if (RemoveEntry(logPath) != 0) {
      Warning("Reconfig_RunHelper: cannot remove the earlier helper log %s: %s\n",
              logPath.c_str(), Err_ErrString());
      throw ImportException(IMPORT_STATUS_HELPER_NOT_STARTED);
   }

   Log("About to fork helper VM...\n");
   pid_t pid;
   int error = SpawnHelper(pathTorvanTvx, configPath, &pid);
   if (error == EAGAIN || error == ENOMEM) {
      Warning("Reconfig_RunHelper: error while forking process\n");
      throw ImportException(IMPORT_STATUS_HELPER_NOT_STARTED);
   }
   if (error != 0) {
      /* The process was made but could not become the engine; it has ended already. */
      Warning("Reconfig_RunHelper: execl failed\n");
      Log("Reconfig_RunHelper: cannot run %s: %s\n", pathTorvanTvx, Err_ErrnoText(error));
   } else {
      HelperChild child(pid);
      while (!child.Ended()) {
         Log("Helper still running, will wait five seconds...\n");
         HelperRunningCallback(callback, cbData);
         SleepMs(pollMs);
      }
   }
   Log("Helper completed.\n");
}
