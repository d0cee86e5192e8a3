/*
 * OCConverter: the application's one door to the import engine.
 *
 * A run (an information run of a source alone, or a conversion into a bundle) executes the
 * engine on a worker thread. Every report goes to the delegate on the main thread through
 * the converter's one OCProgressInfo, and the delegate's answer goes back to the engine:
 *  - steps 0 to 7: the worker waits until the delegate has handled the report;
 *  - questions (steps 8, 9, 10): the report is posted and the worker waits on a semaphore of
 *    its own until the delegate has stored its answer and called signalSemaphore();
 *  - the end of the run (phase 1 ended, with an error on failure; phase 2 cancelled) is
 *    posted, and the worker writes nothing after it.
 *
 * Threads and ownership:
 *  1. The converter and its delegate live on the main thread; only the engine, the option
 *     read and the error builder run on the worker.
 *  2. One run at a time: a run-in-progress flag, apart from the progress record, is set when
 *     a run starts and cleared when its end message reaches the main thread. A start while
 *     it is set answers false and starts nothing.
 *  3. The converter owns its worker thread and joins it once its end message has arrived,
 *     never earlier: the worker may then still be waiting for the main thread.
 *  4. A semaphore or a thread that cannot be made ends the run as cancelled, with its end
 *     message; nothing waits for ever.
 *
 * A delegate without the progress interface gets no progress record: every report is then
 * answered YES and no end message reaches it.
 */
#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>

#include "appCore/vmUtil.h"
#include "foreignVmImport/foreignVmImport.h"
#include "platform_userDefaults.h"

class OCConverter;

/* The record through which the worker and the main thread talk. */
class OCProgressInfo {
public:
   enum Phase { StepReport = 0, Ended = 1, Cancelled = 2 };

   int phase() const { return phase_; }
   int32 currentStep() const { return currentStep_; }
   uint32 percentCompleted() const { return percentCompleted_; }
   /* The failure of an ended run; null on success and on cancellation. */
   const OCError &convertStatus() const { return convertStatus_; }

   /* What travels with the report, valid only until the delegate's handler for it returns:
    * step 1's parsed configuration, the disk of step 5, the missing disk of step 9; null for
    * other steps. */
   const ParsedConfigData *configData() const;
   QString diskName() const;
   QString pathOriginalDisk() const;

   void setShouldContinue(bool shouldContinue) { shouldContinue_ = shouldContinue; }
   /* The step 8 answer. Needs the report's answer slot (fatal). */
   void setMoreFilesPath(const QString &path);
   /* The step 9 answer; a null path answers none. Needs the report's question (fatal). */
   void setCorrectedPath(const QString &path);
   /* Releases the worker waiting on the question. */
   void signalSemaphore();

private:
   friend class OCConverter;

   int32 currentStep_ = 0;
   uint32 percentCompleted_ = 0;
   void *auxData = nullptr;
   int phase_ = StepReport;
   OCError convertStatus_;
   bool shouldContinue_ = true;
   std::unique_ptr<std::binary_semaphore> semaphore;
   bool awaitingAnswer = false;   /* main thread only: a question reached the delegate */
};

/* What every delegate answers; called on the worker thread, so it may only read. */
class OCConverterDelegate {
public:
   virtual ~OCConverterDelegate() = default;
   virtual OCError buildErrorWithDomain(const QString &domain, int code) = 0;
};

/* What a delegate that takes reports answers, on the main thread. */
class OCProgressDelegate {
public:
   virtual ~OCProgressDelegate() = default;
   virtual void updateOperationWithProgressInfo(OCProgressInfo *info) = 0;
};

/* The engine entry the converter calls; ForeignVmImport_Import unless a test replaces it. */
using OCImportFunction =
   std::function<ImportStatus(const char *source, const char *destination,
                              const ImportOptions *options, const ImportSupportInfo *support,
                              ImportCallback callback, void *cbData)>;

class OCConverter : public QObject {
   Q_OBJECT

public:
   /*
    * Starts what every run needs: the disk library, the preferences (polling off), the
    * user's and the machine's Library folders (both must exist) and the log
    * "<user Library>/Logs/<CFBundleName>/import.log". nullptr when any of them fails.
    */
   static std::unique_ptr<OCConverter> init();
   ~OCConverter() override;

   /*
    * Checks the host product whose application bundle is hostAppPath and fills the support
    * paths: its support folder, the engine (the executable "torvan-tvx" of the "tvx" bundle
    * there, else the plain file), the tools disc, the host bundle's helper machine and the
    * own bundle's "template.tvx" and "importerVM". Makes the helper working copy's folder.
    */
   bool validateOmbrel(const QString &hostAppPath);

   /* The delegate (not owned); a new progress record when it takes reports. */
   void setDelegate(OCConverterDelegate *delegate);
   OCConverterDelegate *delegate() const { return delegate_; }

   /* Start runs; false, with nothing started, while another run is under way. */
   bool getFileInfo(const QString &source);
   bool convertFile(const QString &source, const QString &destination, bool allowSuspended);
   bool isRunning() const { return running; }

   /* Closes the log; called when the application ends. */
   void cleanup();

   const ImportSupportInfo &supportInfo() const { return suppInfo; }
   const QString &userLibrary() const { return userLib; }
   const QString &localLibrary() const { return localLib; }

   void setImportFunction(OCImportFunction function) { importFunction = std::move(function); }
   /* Where "PreallocateDisk" and "SplitDisk" are read at each run (not owned). */
   void setUserDefaults(PlatformUserDefaults *defaults) { userDefaults = defaults; }

private:
   OCConverter() = default;

   static Bool ReportProgress(void *cbData, const ImportProgress *progress);

   bool start(const QVariantMap &args);
   void conversionWorkerThread(QVariantMap args);
   bool sendMessage(const ImportProgress *progress);
   bool sendSemaphoreMessage();
   void deliverReport(bool question);
   void progressEnded(const OCError &error);
   void progressCancelled();
   void postEnd();
   void endDelivered();
   void replaceRecord();

   std::unique_ptr<OCProgressInfo> progressInfo;
   OCProgressInfo *runInfo = nullptr;            /* the record of the run under way */
   OCConverterDelegate *runDelegate = nullptr;   /* its error builder */
   OCConverterDelegate *delegate_ = nullptr;
   OCProgressDelegate *progressDelegate = nullptr;
   std::string suppPaths[6];
   ImportSupportInfo suppInfo = {};
   QString localLib;
   QString userLib;
   OCImportFunction importFunction;
   PlatformUserDefaults *userDefaults = nullptr;
   std::atomic<bool> running{false};
   std::thread worker;
};

/* The application's own user defaults, with "SplitDisk" YES and "PreallocateDisk" NO
 * registered; opened on first use. */
PlatformUserDefaults *OCConverter_StandardUserDefaults();

/* A console message: standard error and the log. */
void OCConverter_ConsoleMessage(const QString &text);
