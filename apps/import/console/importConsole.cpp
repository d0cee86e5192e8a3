/*
 * ombrel-import: runs the import engine from a terminal or a script.
 *
 * It creates the destination bundle itself and removes it again when the run fails or is
 * cancelled, so that an unfinished bundle never remains; a bundle it did not create is never
 * touched. Questions come from the options or, on a terminal, from the user; a script that
 * gives no answer gets the engine's status for the missing answer. Ctrl-C answers the
 * engine's next report NO. The exit status is the engine's ImportStatus.
 */
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "diskLib.h"
#include "file.h"
#include "foreignVmImport/configFile.h"
#include "foreignVmImport/foreignConfigFile.h"
#include "foreignVmImport/foreignVmImport.h"
#include "foreignVmImport/reconfig.h"
#include "importStartUp/importStartUp.h"
#include "log.h"
#include "msg.h"
#include "platform_host.h"
#include "preference.h"
#include "productState.h"
#include "util_alloc.h"
#include "vmstdio.h"

namespace {

/* Exit statuses of the importer itself; none is an ImportStatus. */
const int EXIT_NOT_STARTED = 1;   /* no import was attempted: set-up or destination */
const int EXIT_USAGE = 64;

/* Names shared with the desktop application, so both log into one folder. */
const char *const appName = ImportStartUp_AppName;
const char *const supportSubPath = ImportStartUp_SupportSubPath;
const char *const bundleExtension = ImportStartUp_BundleExtension;

/* The signal that cancelled the run, 0 while none came. */
volatile sig_atomic_t interrupted = 0;

void
OnInterrupt(int signalNumber)
{
   interrupted = signalNumber;
   /* A second Ctrl-C ends the process at once. */
   if (signalNumber == SIGINT) {
      signal(SIGINT, SIG_DFL);
   }
}

/*
 * Ctrl-C, a `timeout` (SIGTERM), a closed terminal (SIGHUP) and a reader that went away
 * (SIGPIPE, `ombrel-import ... | head`) all cancel the run at the engine's next report, so
 * the unfinished bundle is removed instead of being left behind by a killed process. A
 * write to the closed pipe then fails quietly; it never ends the process.
 */
void
CatchCancellingSignals()
{
   struct sigaction action = {};
   action.sa_handler = OnInterrupt;
   sigemptyset(&action.sa_mask);
   /* No SA_RESTART: a question waiting on the terminal must see the interruption. */
   for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
      sigaction(signalNumber, &action, NULL);
   }
}

const char *
SignalName(int signalNumber)
{
   switch (signalNumber) {
   case SIGINT: return "interrupted";
   case SIGTERM: return "terminated (SIGTERM)";
   case SIGHUP: return "the terminal was closed (SIGHUP)";
   case SIGPIPE: return "the output was closed (SIGPIPE)";
   default: return "stopped by a signal";
   }
}

struct Options {
   ImportOptions import = {FALSE, TRUE, FALSE};
   bool ignoreUndo = false;
   bool info = false;
   std::map<std::string, std::string> diskAnswers;
   std::string enginePath;
   std::string toolsIsoPath;
   std::string helperVmPath;
   std::string source;
   std::string destination;
};

void
PrintUsage(FILE *out)
{
   fprintf(out,
      "Usage: ombrel-import [options] SOURCE DESTINATION\n"
      "       ombrel-import --info [options] SOURCE\n"
      "\n"
      "Converts a Parallels (.pvs) or Virtual PC (.vpc7 package or its Configuration.plist)\n"
      "virtual machine into a new Ombrel bundle DESTINATION, a path ending in .torvanvm.\n"
      "\n"
      "Options:\n"
      "  --no-split          one file per disk (default: split into 2 GB files)\n"
      "  --preallocate       preallocate the disks (default: grow as needed)\n"
      "  --allow-suspended   import a suspended machine (its saved state is lost)\n"
      "  --ignore-undo       import without the changes kept in undo disks\n"
      "  --disk OLD=NEW      the disk OLD of the configuration is at NEW (repeatable)\n"
      "  --info              only show what the source holds\n"
      "  --engine PATH       the host product's virtual-machine engine\n"
      "  --tools-iso PATH    the host product's tools disc image\n"
      "  --helper-vm PATH    the host product's helper machine bundle\n"
      "  --help              show this text\n"
      "  --version           show the version\n"
      "\n"
      "The host product's files default to \"<machine Library>/%s\".\n"
      "Without an answer given here, questions are asked when standard input is a terminal.\n"
      "Exit status: 0 on success, else the import status (3 when cancelled);\n"
      "%d when nothing could be started, %d for wrong usage.\n",
      supportSubPath, EXIT_NOT_STARTED, EXIT_USAGE);
}

bool
HasSuffix(const std::string &text, const char *suffix)
{
   size_t length = strlen(suffix);
   return text.size() >= length &&
          strcasecmp(text.c_str() + text.size() - length, suffix) == 0;
}

/*
 * FALSE, with the reason on standard error, for a destination the import could not name
 * things after: the bundle's name becomes the machine's and its ".tvx" file's, and its path
 * is written into configurations and disk descriptors whose values cannot hold a double
 * quote or a line break. destination ends in bundleExtension.
 */
bool
CheckDestinationName(const std::string &destination)
{
   size_t slash = destination.rfind('/');
   std::string name = slash == std::string::npos ? destination : destination.substr(slash + 1);
   if (name.size() <= strlen(bundleExtension)) {
      fprintf(stderr, "ombrel-import: DESTINATION needs a name before %s\n", bundleExtension);
      return false;
   }
   for (unsigned char c : destination) {
      if (c == '"' || c < 0x20 || c == 0x7F) {
         fprintf(stderr, "ombrel-import: DESTINATION must not hold a double quote, a line "
                         "break or another control character\n");
         return false;
      }
   }
   return true;
}

/* FALSE (with a message) for wrong usage; *done when --help or --version was answered. */
bool
ParseArguments(int argc, char **argv, Options *options, bool *done)
{
   std::vector<std::string> operands;
   *done = false;

   for (int i = 1; i < argc; i++) {
      std::string arg = argv[i];
      auto value = [&](std::string *out) {
         if (i + 1 >= argc) {
            fprintf(stderr, "ombrel-import: %s needs a value\n", arg.c_str());
            return false;
         }
         *out = argv[++i];
         return true;
      };

      if (arg == "--help" || arg == "-h") {
         PrintUsage(stdout);
         *done = true;
         return true;
      } else if (arg == "--version") {
         printf("ombrel-import %s %s\n", ProductState_GetVersion(),
                ProductState_GetBuildNumberString());
         *done = true;
         return true;
      } else if (arg == "--no-split") {
         options->import.splitDisk = FALSE;
      } else if (arg == "--preallocate") {
         options->import.preallocateDisk = TRUE;
      } else if (arg == "--allow-suspended") {
         options->import.allowSuspended = TRUE;
      } else if (arg == "--ignore-undo") {
         options->ignoreUndo = true;
      } else if (arg == "--info") {
         options->info = true;
      } else if (arg == "--disk") {
         std::string pair;
         if (!value(&pair)) {
            return false;
         }
         size_t equals = pair.find('=');
         if (equals == std::string::npos || equals == 0 || equals + 1 == pair.size()) {
            fprintf(stderr, "ombrel-import: --disk needs OLD=NEW, not '%s'\n", pair.c_str());
            return false;
         }
         options->diskAnswers[pair.substr(0, equals)] = pair.substr(equals + 1);
      } else if (arg == "--engine") {
         if (!value(&options->enginePath)) {
            return false;
         }
      } else if (arg == "--tools-iso") {
         if (!value(&options->toolsIsoPath)) {
            return false;
         }
      } else if (arg == "--helper-vm") {
         if (!value(&options->helperVmPath)) {
            return false;
         }
      } else if (arg == "--") {
         operands.insert(operands.end(), argv + i + 1, argv + argc);
         break;
      } else if (arg.size() > 1 && arg[0] == '-') {
         fprintf(stderr, "ombrel-import: unknown option '%s' (see --help)\n", arg.c_str());
         return false;
      } else {
         operands.push_back(arg);
      }
   }

   size_t wanted = options->info ? 1 : 2;
   if (operands.size() != wanted) {
      fprintf(stderr, options->info ? "ombrel-import: --info takes one SOURCE (see --help)\n"
                                    : "ombrel-import: give SOURCE and DESTINATION "
                                      "(see --help)\n");
      return false;
   }
   options->source = operands[0];
   if (!options->info) {
      options->destination = operands[1];
      while (options->destination.size() > 1 && options->destination.back() == '/') {
         options->destination.pop_back();
      }
      if (!HasSuffix(options->destination, bundleExtension)) {
         fprintf(stderr, "ombrel-import: DESTINATION must end in %s\n", bundleExtension);
         return false;
      }
      if (!CheckDestinationName(options->destination)) {
         return false;
      }
   }
   return true;
}

/* The engine's statuses in one sentence each. */
const char *
StatusText(ImportStatus status)
{
   switch (status) {
   case 2: return "the Parallels disk could not be converted";
   case 3: return "the import was cancelled";
   case 4: return "no destination folder was given";
   case 6: return "a target disk could not be created or written";
   case 7: return "the source configuration cannot be read";
   case 8: return "a source disk is corrupt or of an unknown kind";
   case 9: return "a source disk cannot be opened or has an unknown format";
   case 10: return "a file that the import needs was not supplied";
   case 11: return "the new configuration file could not be written";
   case 12: return "the helper virtual machine could not be prepared or started";
   case 14: return "the source virtual machine is in use";
   case 15: return "the source virtual machine is suspended (see --allow-suspended)";
   case 16: return "the source virtual machine uses a physical disk, which cannot be "
                   "imported";
   case 17: return "the helper virtual machine did not reconfigure the guest";
   case 18: return "the helper virtual machine failed or gave no result";
   case 19: return "a disk of the source could not be found (see --disk)";
   case 20: return "the source has undo disks (see --ignore-undo)";
   case 21: return "a Virtual PC disk may not be read (no permission)";
   default: return "the import failed";
   }
}

/* One line from the terminal; FALSE at end of input or when Ctrl-C interrupted it. */
bool
ReadAnswer(std::string *answer)
{
   char *line = NULL;
   int result = StdIO_ReadNextLine(stdin, &line, 4096, NULL);
   if (result != STDIO_READ_LINE || interrupted) {
      free(line);
      clearerr(stdin);
      return false;
   }
   *answer = line;
   free(line);
   return true;
}

class Console {
public:
   Console(const Options &options, bool interactive, bool progressBar)
      : options(options), interactive(interactive), progressBar(progressBar)
   {
   }

   static Bool Callback(void *cbData, const ImportProgress *progress)
   {
      return static_cast<Console *>(cbData)->Report(*progress);
   }

   /* Set when the run was stopped because the host product is needed and missing. */
   std::string missingHostFile;
   bool reportShown = false;

   /* Ends an open progress bar line. */
   void EndBar()
   {
      if (barOpen) {
         fputc('\n', stdout);
         fflush(stdout);
         barOpen = false;
      }
   }

   std::string helperEngine;
   std::string helperToolsIso;
   std::string helperBundle;

private:
   Bool Report(const ImportProgress &progress);
   Bool AnswerUnreachable(UnreachableDiskQuestion *question);
   Bool AnswerUndo();
   void ShowInfo(const ParsedConfigData &data);
   void ShowProgress(const char *what, uint32 percent);
   bool HostProductReady(int32 guestOS);

   const Options &options;
   bool interactive;
   bool progressBar;
   bool barOpen = false;
   std::string lastLine;
};

void
Console::ShowProgress(const char *what, uint32 percent)
{
   if (options.info) {
      return;
   }
   if (progressBar) {
      const int width = 30;
      int filled = (int)(percent * width / 100);
      std::string bar(filled, '#');
      bar.append(width - filled, '-');
      /* Clear to the end of the line: the previous text may have been longer. */
      fprintf(stdout, "\r[%s] %3u%%  %s\033[K", bar.c_str(), percent, what);
      fflush(stdout);
      barOpen = true;
   } else {
      char line[1024];
      snprintf(line, sizeof line, "%3u%% %s", percent, what);
      if (lastLine != line) {
         printf("%s\n", line);
         fflush(stdout);
         lastLine = line;
      }
   }
}

/* Only guests that the helper machine reconfigures need the host product's files. */
bool
Console::HostProductReady(int32 guestOS)
{
   if (options.info || !Reconfig_IsGuestCodeSupported(guestOS)) {
      return true;
   }
   for (const std::string *path : {&helperEngine, &helperToolsIso, &helperBundle}) {
      if (!File_Exists(path->c_str())) {
         missingHostFile = *path;
         return false;
      }
   }
   return true;
}

const char *
SoundText(int32 value)
{
   return value == 0 ? "none" : value == 1 ? "present, not connected at start"
                                           : "present, connected at start";
}

const char *
UsbText(int32 value)
{
   return value == 0 ? "none" : value == 1 ? "present, devices connected by hand"
                                           : "present, devices connected automatically";
}

const char *
NetworkTypeText(int32 type)
{
   return type == 1 ? "NAT" : type == 2 ? "bridged" : type == 3 ? "host-only" : "unknown";
}

void
Console::ShowInfo(const ParsedConfigData &data)
{
   const char *guestKey = ConfigFile_IsKnownGuestOS(data.guestOS)
                             ? ConfigFile_GuestOSKey(data.guestOS) : "unknown";
   printf("%-12s %s\n", "Name", data.name[0] != '\0' ? data.name : "(none)");
   printf("%-12s %s (code %d)\n", "Guest OS", guestKey, data.guestOS);
   printf("%-12s %d MB\n", "Memory", data.memsize);
   printf("%-12s %s\n", "Sound", SoundText(data.sound));
   printf("%-12s %s\n", "USB", UsbText(data.usb));
   for (int32 i = 0; i < data.numNetworks || i == 0; i++) {
      const char *label = i == 0 ? "Network" : "";
      if (data.numNetworks == 0) {
         printf("%-12s none\n", label);
         break;
      }
      printf("%-12s adapter %d: %s, %s\n", label, i + 1, NetworkTypeText(data.networkTypes[i]),
             data.networkConnected[i] ? "connected at start" : "not connected at start");
   }
   for (int32 i = 0; i < data.numFloppies || i == 0; i++) {
      const char *label = i == 0 ? "Floppy" : "";
      if (data.numFloppies == 0) {
         printf("%-12s none\n", label);
         break;
      }
      printf("%-12s %s, %s\n", label, data.floppyFiles[i],
             data.floppyConnected[i] ? "connected at start" : "not connected at start");
   }
   for (int32 i = 0; i < data.numCdroms || i == 0; i++) {
      const char *label = i == 0 ? "CD drives" : "";
      if (data.numCdroms == 0) {
         printf("%-12s none\n", label);
         break;
      }
      printf("%-12s %s, %s\n", label,
             data.cdromPaths[i][0] != '\0' ? data.cdromPaths[i] : "host drive",
             data.cdromConnected[i] ? "connected at start" : "not connected at start");
   }
   for (int32 i = 0; i < data.numDisks || i == 0; i++) {
      const char *label = i == 0 ? "Hard disks" : "";
      if (data.numDisks == 0) {
         printf("%-12s none\n", label);
         break;
      }
      printf("%-12s %s, %d MB\n", label, data.diskNames[i], data.diskSizesMB[i]);
   }
   printf("%-12s %d MB\n", "Space needed", data.requiredMB);
   fflush(stdout);
}

Bool
Console::AnswerUnreachable(UnreachableDiskQuestion *question)
{
   auto given = options.diskAnswers.find(question->diskPath);
   if (given != options.diskAnswers.end()) {
      question->newPath = Util_SafeStrdup(given->second.c_str());
      return TRUE;
   }
   if (!interactive) {
      fprintf(stderr, "ombrel-import: the disk '%s' cannot be found (answer with --disk)\n",
              question->diskPath);
      return TRUE;
   }
   EndBar();
   fprintf(stderr, "The disk '%s' cannot be found.\nWhere is it now? (empty to stop) ",
           question->diskPath);
   fflush(stderr);
   std::string answer;
   if (!ReadAnswer(&answer)) {
      fputc('\n', stderr);
      return interrupted ? FALSE : TRUE;
   }
   if (!answer.empty()) {
      question->newPath = Util_SafeStrdup(answer.c_str());
   }
   return TRUE;
}

Bool
Console::AnswerUndo()
{
   if (options.ignoreUndo) {
      return TRUE;
   }
   if (!interactive) {
      fprintf(stderr, "ombrel-import: the source keeps changes in undo disks, which are not "
                      "imported (accept with --ignore-undo)\n");
      return FALSE;
   }
   EndBar();
   fprintf(stderr, "The source keeps changes in undo disks, which are not imported.\n"
                   "Import without them? [y/N] ");
   fflush(stderr);
   std::string answer;
   if (!ReadAnswer(&answer)) {
      fputc('\n', stderr);
      return FALSE;
   }
   return answer == "y" || answer == "Y" || strcasecmp(answer.c_str(), "yes") == 0;
}

Bool
Console::Report(const ImportProgress &progress)
{
   if (interrupted) {
      return FALSE;
   }

   switch (progress.currentStep) {
   case IMPORT_STEP_START:
      ShowProgress("Reading the source", progress.percentCompleted);
      return TRUE;
   case IMPORT_STEP_PARSED_CONFIG: {
      const ParsedConfigData &data = *static_cast<ParsedConfigData *>(progress.auxData);
      if (options.info) {
         ShowInfo(data);
         reportShown = true;
         return FALSE;
      }
      if (!HostProductReady(data.guestOS)) {
         return FALSE;
      }
      return TRUE;
   }
   case IMPORT_STEP_ASK_DESTINATION:
   case IMPORT_STEP_REQUEST_FILE:
      /* The destination is always given; a file request has no answer here. */
      return TRUE;
   case IMPORT_STEP_CONVERSION_START:
      ShowProgress("Converting the disks", progress.percentCompleted);
      return TRUE;
   case IMPORT_STEP_DISK_PROGRESS: {
      const char *path = *static_cast<const char **>(progress.auxData);
      std::string what = "Converting " + ForeignVmImport_FileName(path);
      ShowProgress(what.c_str(), progress.percentCompleted);
      return TRUE;
   }
   case IMPORT_STEP_RECONFIG_START:
      ShowProgress("Preparing the helper machine", progress.percentCompleted);
      return TRUE;
   case IMPORT_STEP_HELPER_RUNNING:
      ShowProgress("Reconfiguring the guest", progress.percentCompleted);
      return TRUE;
   case IMPORT_STEP_UNREACHABLE_DISK:
      return AnswerUnreachable(static_cast<UnreachableDiskQuestion *>(progress.auxData));
   case IMPORT_STEP_IGNORE_UNDO_DISK:
      return AnswerUndo();
   default:
      return TRUE;
   }
}

std::string
TakeString(char *heap)
{
   std::string text = heap != NULL ? heap : "";
   free(heap);
   return text;
}

/* The start-up of the desktop application (importStartUp.h), with this program's name. */
bool
StartUp(std::string *userLibrary, std::string *machineLibrary)
{
   if (!ImportStartUp_Run("ombrel-import", appName, ProductState_GetVersion(),
                          IMPORT_LOG_OPTIONAL, userLibrary,
                          machineLibrary)) {
      return false;
   }
   /* The engine's warnings stay in the log; the console says what went wrong itself. */
   Log_SetQuietWarning(TRUE);
   return true;
}

std::string
ExecutableDir()
{
   std::string exe = TakeString(PlatformHost_ExecutablePath());
   size_t slash = exe.rfind('/');
   return slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
}

/* path made absolute; "" when the current directory cannot be found. */
std::string
AbsolutePath(const std::string &path)
{
   return TakeString(File_FullPath(path.c_str()));
}

/*
 * DESTINATION made absolute without following it: a symbolic link given as the new bundle is
 * a name that exists, not the folder it points to. Only the folders above it are resolved.
 * "" when the current directory cannot be found.
 */
std::string
AbsoluteDestination(const std::string &path)
{
   const size_t slash = path.rfind('/');
   std::string above;   /* "" is the current folder */
   if (slash != std::string::npos) {
      above = path.substr(0, slash == 0 ? 1 : slash);
   }
   const std::string folder = AbsolutePath(above);
   if (folder.empty()) {
      return "";
   }
   const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
   return folder.back() == '/' ? folder + name : folder + "/" + name;
}

/* Anything at the path, a symbolic link (even one that leads nowhere) included. */
bool
NameTaken(const std::string &path)
{
   return File_Exists(path.c_str()) || File_IsSymLink(path.c_str());
}

int
Main(int argc, char **argv)
{
   Options options;
   bool done = false;
   if (!ParseArguments(argc, argv, &options, &done)) {
      return EXIT_USAGE;
   }
   if (done) {
      return 0;
   }

   std::string userLibrary;
   std::string machineLibrary;
   if (!StartUp(&userLibrary, &machineLibrary)) {
      return EXIT_NOT_STARTED;
   }

   /*
    * The engine writes paths of the source's files (CD images, the converted disks for the
    * helper) into configurations that are read from other folders, so none may be relative.
    */
   options.source = AbsolutePath(options.source);
   if (!options.info) {
      options.destination = AbsoluteDestination(options.destination);
   }
   if (options.source.empty() || (!options.info && options.destination.empty())) {
      fprintf(stderr, "ombrel-import: the current folder cannot be found: %s\n",
              Err_ErrString());
      return EXIT_NOT_STARTED;
   }
   /* The folders above a relative DESTINATION become part of its path too. */
   if (!options.info && !CheckDestinationName(options.destination)) {
      return EXIT_USAGE;
   }

   const std::string resources = ExecutableDir();
   const std::string templateTvx = resources + "/template.tvx";
   const std::string importerVm = resources + "/importerVM";
   if (!File_IsFile(templateTvx.c_str()) || !File_IsDirectory(importerVm.c_str())) {
      fprintf(stderr, "ombrel-import: the importer's resources are missing beside it (%s)\n",
              resources.c_str());
      return EXIT_NOT_STARTED;
   }

   const ImportHostLayout host = ImportStartUp_HostLayout(userLibrary, machineLibrary);
   std::string engine = !options.enginePath.empty() ? options.enginePath : host.engine;
   std::string toolsIso = !options.toolsIsoPath.empty() ? options.toolsIsoPath
                                                        : host.toolsIso;
   std::string helperVm = !options.helperVmPath.empty() ? options.helperVmPath
                                                        : host.helperVm;
   const std::string &helperCopy = host.helperCopy;
   /* As the application does: made when missing, a failure is the helper's to report. */
   ImportStartUp_PrepareHelperCopy(host);

   ImportSupportInfo supportInfo;
   supportInfo.pathOmbrelHelperVm = helperVm.c_str();
   supportInfo.pathToolsIso = toolsIso.c_str();
   supportInfo.pathTemplateTvx = templateTvx.c_str();
   supportInfo.pathImporterVm = importerVm.c_str();
   supportInfo.pathHelperVm = helperCopy.c_str();
   supportInfo.pathTorvanTvx = engine.c_str();
   supportInfo.pathWindowsCD = NULL;

   bool interactive = isatty(STDIN_FILENO) != 0;
   Console console(options, interactive, isatty(STDOUT_FILENO) != 0);
   console.helperEngine = engine;
   console.helperToolsIso = toolsIso;
   console.helperBundle = helperVm;

   CatchCancellingSignals();

   const char *logPath = Log_GetFileName();
   std::unique_ptr<CreatedBundle> bundle;
   if (!options.info) {
      if (NameTaken(options.destination)) {
         fprintf(stderr, "ombrel-import: '%s' already exists; choose a new bundle\n",
                 options.destination.c_str());
         return EXIT_NOT_STARTED;
      }
      if (mkdir(options.destination.c_str(), 0777) != 0) {
         fprintf(stderr, "ombrel-import: cannot create '%s': %s\n",
                 options.destination.c_str(), Err_ErrString());
         return EXIT_NOT_STARTED;
      }
      bundle = std::make_unique<CreatedBundle>(options.destination);
   }

   ImportStatus status = ForeignVmImport_Import(
      options.source.c_str(), options.info ? NULL : options.destination.c_str(),
      &options.import, &supportInfo, Console::Callback, &console);
   console.EndBar();

   if (options.info && console.reportShown && status == IMPORT_STATUS_CANCELLED) {
      return 0;
   }
   if (status == IMPORT_STATUS_SUCCESS && bundle != NULL) {
      bundle->keep = true;
      printf("Created %s\n", options.destination.c_str());
      return 0;
   }
   if (!console.missingHostFile.empty()) {
      fprintf(stderr, "ombrel-import: the guest needs the host product's helper machine, "
                      "but '%s' is missing (status %d)\n",
              console.missingHostFile.c_str(), IMPORT_STATUS_HELPER_NOT_STARTED);
      return IMPORT_STATUS_HELPER_NOT_STARTED;
   }
   if (status == IMPORT_STATUS_CANCELLED && interrupted) {
      fprintf(stderr, "ombrel-import: %s; the import was cancelled (status 3)\n",
              SignalName(interrupted));
      return status;
   }
   std::string what = StatusText(status);
   const std::string failedDisk = ForeignVmImport_FailedDiskPath();
   if (!failedDisk.empty()) {
      what += ": '" + failedDisk + "'";
   }
   const std::string detail = ForeignVmImport_FailureDetail();
   if (!detail.empty()) {
      what += " (" + detail + ")";
   }
   if (logPath != NULL) {
      fprintf(stderr, "ombrel-import: %s (status %d); the details are in '%s'\n", what.c_str(),
              status, logPath);
   } else {
      fprintf(stderr, "ombrel-import: %s (status %d)\n", what.c_str(), status);
   }
   return status;
}

}  // namespace

int
main(int argc, char **argv)
{
   int result = Main(argc, argv);
   Log_Exit();
   return result;
}
