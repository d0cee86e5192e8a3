/*
 * The converter: the engine on a worker thread, its reports relayed to the main thread.
 */
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QThread>

#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "checks.h"
#include "file.h"
#include "importStartUp/importStartUp.h"
#include "log.h"
#include "ocConverter.h"
#include "ocErrorBuilder.h"
#include "ocOptions.h"
#include "platform_bundle.h"
#include "platform_host.h"
#include "util_alloc.h"

namespace {

// Runs one import at a time on a worker thread and carries each engine report to the thread the
// converter lives in, where the delegate sees it through a shared progress record. An ordinary
// report blocks the worker until the delegate returns; a question parks it on a semaphore until
// somebody signals the record, so an answer may come long after delivery. Start-up comes first,
// then the check that fills the paths the engine needs, then a run. Every run finishes with a
// queued end message, which joins the worker, frees the converter for the next run and tells the
// delegate the outcome.
const char *const importErrorDomain = "ImportError";

// Takes ownership of heap and frees it after copying. NULL gives a null QString, which callers see
// as empty.
QString
TakeQString(char *heap)
{
   QString text = heap != nullptr ? QString::fromUtf8(heap) : QString();
   free(heap);
   return text;
}

// Decides how the worker waits in sendMessage: these steps may be answered after the delegate has
// returned, the others are settled when it returns.
bool
IsQuestion(int32 step)
{
   return step == IMPORT_STEP_REQUEST_FILE || step == IMPORT_STEP_UNREACHABLE_DISK ||
          step == IMPORT_STEP_IGNORE_UNDO_DISK;
}

}  // namespace


const ParsedConfigData *
OCProgressInfo::configData() const
{
   return currentStep_ == IMPORT_STEP_PARSED_CONFIG
             ? static_cast<const ParsedConfigData *>(auxData) : nullptr;
}


// For this step auxData points to a pointer to the path, hence the extra dereference. Any other
// step gives a null string, because auxData then has another type.
QString
OCProgressInfo::diskName() const
{
   if (currentStep_ != IMPORT_STEP_DISK_PROGRESS || auxData == nullptr) {
      return QString();
   }
   const char *path = *static_cast<const char *const *>(auxData);
   return path != nullptr ? QString::fromUtf8(path) : QString();
}


QString
OCProgressInfo::pathOriginalDisk() const
{
   if (currentStep_ != IMPORT_STEP_UNREACHABLE_DISK || auxData == nullptr) {
      return QString();
   }
   const char *path = static_cast<const UnreachableDiskQuestion *>(auxData)->diskPath;
   return path != nullptr ? QString::fromUtf8(path) : QString();
}


// The engine's slot holds a malloc'd string, so an earlier answer is freed before the new copy
// goes in. Call this before signalSemaphore, as the worker resumes from there.
void
OCProgressInfo::setMoreFilesPath(const QString &path)
{
   ASSERT(auxData != nullptr && currentStep_ == IMPORT_STEP_REQUEST_FILE);
   char **slot = static_cast<char **>(auxData);
   free(*slot);
   *slot = Util_SafeStrdup(path.toUtf8().constData());
}


void
OCProgressInfo::setCorrectedPath(const QString &path)
{
   ASSERT(auxData != nullptr && currentStep_ == IMPORT_STEP_UNREACHABLE_DISK);
   auto *question = static_cast<UnreachableDiskQuestion *>(auxData);
   free(question->newPath);
   // A null path leaves the question unanswered, while an empty but non-null one is stored as "".
   // The copy is needed because the UTF-8 buffer dies at the end of this statement.
   question->newPath = path.isNull() ? nullptr : Util_SafeStrdup(path.toUtf8().constData());
}


void
OCProgressInfo::signalSemaphore()
{
   ASSERT(semaphore != nullptr);
   // Cleared before the release: once released, the worker may go on to its next report, and the
   // destructor must not signal the same question twice.
   awaitingAnswer = false;
   semaphore->release();
}


PlatformUserDefaults *
OCConverter_StandardUserDefaults()
{
   // The initializer runs once, on the first call, so the defaults are registered before any
   // caller can read a value.
   static PlatformUserDefaults *defaults = [] {
      PlatformBundle *own = PlatformBundle_Main();
      const char *id = own != nullptr ? PlatformBundle_InfoString(own, "CFBundleIdentifier")
                                      : nullptr;
      PlatformUserDefaults *opened = PlatformUserDefaults_Open(
         id != nullptr && id[0] != '\0' ? id : OMBREL_IMPORTER_BUNDLE_ID, FALSE);
      if (opened == nullptr) {
         opened = PlatformUserDefaults_Open(OMBREL_IMPORTER_BUNDLE_ID, FALSE);
      }
      OCOptions::registerDefaults(opened);
      return opened;
   }();
   return defaults;
}


void
OCConverter_ConsoleMessage(const QString &text)
{
   QByteArray utf8 = text.toUtf8();
   fprintf(stderr, "%s\n", utf8.constData());
   // The text is passed as an argument, not as the format, so a percent sign in it is printed as
   // it stands.
   Log("%s\n", utf8.constData());
}


std::unique_ptr<OCConverter>
OCConverter::init()
{
   PlatformBundle *own = PlatformBundle_Main();
   const char *name = own != nullptr ? PlatformBundle_InfoString(own, "CFBundleName") : nullptr;
   const char *version =
      own != nullptr ? PlatformBundle_InfoString(own, "CFBundleVersion") : nullptr;
   // A bundle without a usable name falls back to the shared application name; a slash would turn
   // the name into more than one path component.
   if (name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr) {
      name = ImportStartUp_AppName;
   }

   /* The Library folders come from a search that only finds folders that exist. */
   QString user = TakeQString(PlatformHost_UserLibraryDir());
   QString machine = TakeQString(PlatformHost_MachineLibraryDir());
   if (user.isEmpty() || machine.isEmpty() || !File_IsDirectory(user.toUtf8().constData()) ||
       !File_IsDirectory(machine.toUtf8().constData())) {
      fprintf(stderr, "%s: the Library folders cannot be found\n", name);
      return nullptr;
   }
   std::string userLibrary;
   std::string machineLibrary;
   // The name serves both as program name and as application name. A failure here means no
   // converter is made at all.
   if (!ImportStartUp_Run(name, name, version != nullptr ? version : "", IMPORT_LOG_REQUIRED,
                          &userLibrary,
                          &machineLibrary)) {
      return nullptr;
   }
   std::unique_ptr<OCConverter> converter(new OCConverter);
   converter->userLib = QString::fromStdString(userLibrary);
   converter->localLib = QString::fromStdString(machineLibrary);
   converter->importFunction = ForeignVmImport_Import;
   converter->userDefaults = OCConverter_StandardUserDefaults();
   return converter;
}


OCConverter::~OCConverter()
{
   /*
    * A run still under way would call into a converter that is gone: answer every report NO
    * (the delegate is dropped first), release a question the delegate will now never answer,
    * and wait for the end message, which joins the worker.
    */
   setDelegate(nullptr);
   if (runInfo != nullptr && runInfo->awaitingAnswer) {
      runInfo->shouldContinue_ = false;
      runInfo->signalSemaphore();
   }
   // Events must be processed while waiting. A plain join could deadlock, since the worker may
   // itself be blocked until this thread delivers a report, and running is cleared only by the
   // queued end message.
   while (running) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
   }
}


// Collects the six paths the engine needs and returns true only when all were found. On failure
// suppInfo stays cleared, because it is filled only at the very end.
bool
OCConverter::validateOmbrel(const QString &hostAppPath)
{
   for (std::string &path : suppPaths) {
      path.clear();
   }
   suppInfo = {};
   if (hostAppPath.isEmpty()) {
      return false;
   }
   ImportHostLayout layout =
      ImportStartUp_HostLayout(userLib.toStdString(), localLib.toStdString());
   if (!File_IsDirectory(layout.support.c_str())) {
      return false;
   }

   // An engine bundle takes precedence over a plain engine file; the string stays empty when
   // neither yields an executable.
   std::string engine;
   if (File_IsDirectory(layout.engineBundle.c_str())) {
      /* A bundle without its executable is broken, even beside a plain engine file. */
      PlatformBundle *tvx = PlatformBundle_Open(layout.engineBundle.c_str(), nullptr);
      char *exe = tvx != nullptr ? PlatformBundle_AuxiliaryExecutablePath(tvx, "torvan-tvx")
                                 : nullptr;
      engine = exe != nullptr ? exe : "";
      free(exe);
      PlatformBundle_Close(tvx);
   } else if (File_Exists(layout.engine.c_str())) {
      engine = layout.engine;
   }
   if (engine.empty() || !File_Exists(layout.toolsIso.c_str())) {
      return false;
   }

   PlatformBundle *host = PlatformBundle_Open(hostAppPath.toUtf8().constData(), nullptr);
   PlatformBundle *own = PlatformBundle_Main();
   char *helper = host != nullptr
                     ? PlatformBundle_ResourcePath(host, ImportStartUp_HelperBundleName, nullptr)
                     : nullptr;
   char *templateTvx = own != nullptr ? PlatformBundle_ResourcePath(own, "template", "tvx")
                                      : nullptr;
   char *importerVm = own != nullptr ? PlatformBundle_ResourcePath(own, "importerVM", nullptr)
                                     : nullptr;
   PlatformBundle_Close(host);

   ImportStartUp_PrepareHelperCopy(layout);

   // The helper comes from the host application's bundle, the template and importerVM from this
   // program's own. One missing resource fails the whole check.
   bool found = helper != nullptr && templateTvx != nullptr && importerVm != nullptr;
   if (found) {
      suppPaths[0] = helper;
      suppPaths[1] = layout.toolsIso;
      suppPaths[2] = templateTvx;
      suppPaths[3] = importerVm;
      suppPaths[4] = layout.helperCopy;
      suppPaths[5] = engine;
      // suppInfo only borrows these pointers, so suppPaths must keep the strings unchanged while
      // the engine may read them. They are taken after the last assignment, since assigning to a
      // string can move its buffer.
      suppInfo.pathOmbrelHelperVm = suppPaths[0].c_str();
      suppInfo.pathToolsIso = suppPaths[1].c_str();
      suppInfo.pathTemplateTvx = suppPaths[2].c_str();
      suppInfo.pathImporterVm = suppPaths[3].c_str();
      suppInfo.pathHelperVm = suppPaths[4].c_str();
      suppInfo.pathTorvanTvx = suppPaths[5].c_str();
      suppInfo.pathWindowsCD = nullptr;
   }
   free(helper);
   free(templateTvx);
   free(importerVm);
   return found;
}


void
OCConverter::setDelegate(OCConverterDelegate *delegate)
{
   delegate_ = delegate;
   // Null for a delegate that does not take progress. No record is then made, and sendMessage
   // answers yes to every report.
   progressDelegate = dynamic_cast<OCProgressDelegate *>(delegate);
   /* While a run is under way its record stays: the worker uses it until the end message,
    * which brings the record in line with the delegate. */
   if (!running) {
      replaceRecord();
   }
}


// Destroys the old record, so it must not be called while a worker still holds runInfo.
void
OCConverter::replaceRecord()
{
   progressInfo.reset();
   if (progressDelegate != nullptr) {
      progressInfo = std::make_unique<OCProgressInfo>();
      progressInfo->shouldContinue_ = true;
   }
}


// Without an outFile the worker passes the engine a null destination. The result says only whether
// a run was begun; false means another is under way.
bool
OCConverter::getFileInfo(const QString &source)
{
   return start({{"inFile", source}});
}


bool
OCConverter::convertFile(const QString &source, const QString &destination,
                         bool allowSuspended)
{
   return start({{"inFile", source}, {"outFile", destination},
                 {"allowSuspended", allowSuspended}});
}


void
OCConverter::cleanup()
{
   Log_Exit();
}


bool
OCConverter::start(const QVariantMap &args)
{
   // The exchange tests and claims the converter in one step, so two calls cannot both start a
   // run.
   if (running.exchange(true)) {
      return false;
   }
   // The run keeps this pointer to the end even if the delegate changes; progressInfo still owns
   // the record.
   runInfo = progressInfo.get();
   runDelegate = delegate_;
   try {
      worker = std::thread(&OCConverter::conversionWorkerThread, this, args);
   } catch (const std::system_error &) {
      Warning("OCConverter: the worker thread cannot be started\n");
      // The failed start is reported like a cancelled run: the queued end message clears running
      // and informs the delegate, so true is still returned.
      progressCancelled();
   }
   return true;
}


void
OCConverter::conversionWorkerThread(QVariantMap args)
{
   // Local strings, because the engine receives bare pointers that must stay valid for the whole
   // call.
   const std::string source = args.value("inFile").toString().toStdString();
   const bool hasDestination = args.contains("outFile");
   const std::string destination = args.value("outFile").toString().toStdString();

   ImportOptions options;
   options.preallocateDisk = PlatformUserDefaults_GetBool(userDefaults, "PreallocateDisk");
   options.splitDisk = PlatformUserDefaults_GetBool(userDefaults, "SplitDisk");
   options.allowSuspended = args.value("allowSuspended", false).toBool();

   /* An unprivileged thread may not run above its normal priority on Linux. */
   Log("OCConverter: the worker keeps its normal priority\n");

   ImportStatus status =
      importFunction(source.c_str(), hasDestination ? destination.c_str() : nullptr, &options,
                     &suppInfo, &OCConverter::ReportProgress, this);
   if (status == IMPORT_STATUS_CANCELLED) {
      progressCancelled();
   } else if (status == IMPORT_STATUS_SUCCESS) {
      progressEnded(OCError());
   } else {
      OCError error = runDelegate != nullptr
                         ? runDelegate->buildErrorWithDomain(importErrorDomain, status)
                         : OCError();
      /* Which of the source's disks failed, the status cannot say. */
      const std::string disk = ForeignVmImport_FailedDiskPath();
      if (!disk.empty()) {
         // Only the last path component is shown: "/vms/data.hdd" becomes "data.hdd".
         error = OCErrorBuilder::namingDisk(
            error, QFileInfo(QFile::decodeName(disk.c_str())).fileName(),
            QString::fromStdString(ForeignVmImport_FailureDetail()));
      }
      progressEnded(error);
   }
}


Bool
OCConverter::ReportProgress(void *cbData, const ImportProgress *progress)
{
   return static_cast<OCConverter *>(cbData)->sendMessage(progress);
}


bool
OCConverter::sendMessage(const ImportProgress *progress)
{
   OCProgressInfo *info = runInfo;
   if (info == nullptr) {
      return true;
   }
   info->phase_ = OCProgressInfo::StepReport;
   info->currentStep_ = progress->currentStep;
   info->percentCompleted_ = progress->percentCompleted;
   info->auxData = progress->auxData;
   // Each report starts as a yes; the delegate has to clear the flag again to stop the run.
   info->shouldContinue_ = true;
   if (IsQuestion(progress->currentStep)) {
      return sendSemaphoreMessage();
   }
   // Blocking keeps the engine's auxData valid and the record unchanged while the delegate reads
   // them. It would deadlock if called on the converter's own thread.
   QMetaObject::invokeMethod(this, [this] { deliverReport(false); },
                             Qt::BlockingQueuedConnection);
   return info->shouldContinue_;
}


void
OCConverter::deliverReport(bool question)
{
   if (progressDelegate != nullptr) {
      // Set before the delegate is called, since it may answer from within the call and
      // signalSemaphore clears the flag.
      runInfo->awaitingAnswer = question;
      progressDelegate->updateOperationWithProgressInfo(runInfo);
      return;
   }
   /* The delegate went away: nobody will answer, so the run stops here. */
   runInfo->shouldContinue_ = false;
   // The worker is parked in acquire for a question and would wait forever without this release.
   if (question) {
      runInfo->signalSemaphore();
   }
}


bool
OCConverter::sendSemaphoreMessage()
{
   OCProgressInfo *info = runInfo;
   try {
      // The count starts at 0, so acquire waits for an answer; one given before acquire is reached
      // is remembered.
      info->semaphore = std::make_unique<std::binary_semaphore>(0);
   } catch (const std::bad_alloc &) {
      return false;
   }
   QMetaObject::invokeMethod(this, [this] { deliverReport(true); }, Qt::QueuedConnection);
   info->semaphore->acquire();
   info->semaphore.reset();
   return info->shouldContinue_;
}


void
OCConverter::progressEnded(const OCError &error)
{
   if (runInfo != nullptr) {
      runInfo->phase_ = OCProgressInfo::Ended;
      runInfo->convertStatus_ = error;
   }
   postEnd();
}


void
OCConverter::progressCancelled()
{
   if (runInfo != nullptr) {
      runInfo->phase_ = OCProgressInfo::Cancelled;
      runInfo->convertStatus_ = OCError();
   }
   postEnd();
}


void
OCConverter::postEnd()
{
   // Queued even when start calls it on the converter's own thread, so the delegate hears of the
   // end only after start has returned.
   QMetaObject::invokeMethod(this, [this] { endDelivered(); }, Qt::QueuedConnection);
}


void
OCConverter::endDelivered()
{
   /* The worker posted this as its last act, so the join waits only for it to return. */
   if (worker.joinable()) {
      worker.join();
   }
   // The run's state is cleared before the delegate is told, so that it may start the next run
   // from inside that call.
   OCProgressInfo *ended = runInfo;
   runInfo = nullptr;
   runDelegate = nullptr;
   running = false;
   if (progressDelegate != nullptr && ended != nullptr) {
      progressDelegate->updateOperationWithProgressInfo(ended);
   }
   /* A delegate set during the run gets its record now (unless a new run already uses it). */
   if (!running && (progressDelegate != nullptr) != (progressInfo != nullptr)) {
      replaceRecord();
   }
}
