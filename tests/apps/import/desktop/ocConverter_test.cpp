/*
 * The converter with a Qt event loop on this thread and a scripted engine on the worker.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <cstring>
#include <functional>
#include <vector>

#include "apps/import/desktop/ocConverter.h"
#include "apps/import/desktop/ocErrorBuilder.h"
#include "apps/import/desktop/ocStartUp.h"
#include "desktopFixture.h"

namespace {

using desktoptest::MakeDirs;
using enginetest::WriteFile;

/* A delegate that records what reaches it; onReport answers the step reports. */
class Recorder : public OCConverterDelegate, public OCProgressDelegate {
public:
   OCError buildErrorWithDomain(const QString &domain, int code) override
   {
      return OCErrorBuilder::buildErrorWithDomain(domain, code);
   }

   // Sorts the reports into two kinds: a StepReport is recorded and handed to onReport, while any
   // other phase counts as the end of the run and never reaches onReport. The thread is noted in a
   // flag, not asserted here, so that a test can check it after the run.
   void updateOperationWithProgressInfo(OCProgressInfo *info) override
   {
      if (QThread::currentThread() != QCoreApplication::instance()->thread()) {
         offMainThread = true;
      }
      if (info->phase() != OCProgressInfo::StepReport) {
         ends++;
         endPhase = info->phase();
         endError = info->convertStatus();
         return;
      }
      steps.push_back(info->currentStep());
      if (onReport) {
         onReport(info);
      }
   }

   // May stay empty, in which case steps are recorded and left without an answer from the test.
   std::function<void(OCProgressInfo *)> onReport;
   std::vector<int32> steps;
   int ends = 0;
   int endPhase = -1;
   OCError endError;
   bool offMainThread = false;
};

/* Only the error builder: no progress interface. */
class Quiet : public OCConverterDelegate {
public:
   OCError buildErrorWithDomain(const QString &domain, int code) override
   {
      return OCErrorBuilder::buildErrorWithDomain(domain, code);
   }
};

/* One report from the scripted engine: the converter's answer. */
Bool
Send(ImportCallback callback, void *cbData, int32 step, void *aux = nullptr)
{
   // The record lives in this stack frame and is gone when Send returns, so the handlers copy what
   // they want to keep.
   ImportProgress progress = {step, 0, aux};
   return callback(cbData, &progress);
}

// Each test gets a converter wired to the recorder, over the fake folders of the base fixture. A
// test typically sets onReport, calls Script, starts a run and then turns the event loop with
// WaitForEnd or Spin. Without that loop the worker's reports would not be delivered to this
// thread.
class Converter : public desktoptest::DesktopFixture {
protected:
   void SetUp() override
   {
      DesktopFixture::SetUp();
      MakeHost(OCStartUp_HostBundleIdentifier);
      converter = OCConverter::init();
      // When this fails the test body is skipped but TearDown still runs, which is one reason why
      // it checks for a null converter.
      ASSERT_NE(nullptr, converter);
      defaults = PlatformUserDefaults_Open("com.example.importer", FALSE);
      converter->setUserDefaults(defaults);
      converter->setDelegate(&recorder);
   }

   // Ends things in reverse order: the run, the converter, the process-wide start-up state, and
   // then the defaults the converter was given. A test that has already reset its converter skips
   // the first part. A timeout in WaitForEnd only leaves that helper, so cleanup still follows.
   void TearDown() override
   {
      if (converter != nullptr) {
         WaitForEnd();
         converter->cleanup();
      }
      converter.reset();
      desktoptest::ResetStartUp();
      PlatformUserDefaults_Close(defaults);
      DesktopFixture::TearDown();
   }

   /* Runs the event loop until the run's end message has arrived. */
   void WaitForEnd()
   {
      QElapsedTimer timer;
      timer.start();
      // The limit of 30 seconds turns a worker that hangs into a failed test. processEvents
      // returns early when nothing is pending, so the loop polls isRunning.
      while (converter->isRunning() && timer.elapsed() < 30000) {
         QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      }
      ASSERT_FALSE(converter->isRunning());
   }

   /* Runs the event loop for ms milliseconds. */
   void Spin(int ms)
   {
      // Unlike WaitForEnd this always uses up the whole time, which also gives a worker that
      // should be blocked the chance to run on by mistake.
      QElapsedTimer timer;
      timer.start();
      while (timer.elapsed() < ms) {
         QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      }
   }

   // Replaces the engine with body, which runs on the worker and whose result becomes the status
   // of the run. The function object is copied, but locals it captures by reference must outlive
   // the run. Options and destination are saved before body starts; read them after WaitForEnd.
   void Script(std::function<ImportStatus(ImportCallback, void *)> body)
   {
      converter->setImportFunction([this, body](const char *, const char *destination,
                                                const ImportOptions *options,
                                                const ImportSupportInfo *, ImportCallback cb,
                                                void *data) {
         seenOptions = *options;
         // A null destination gets a visible text, since a std::string cannot be built from a null
         // pointer.
         seenDestination = destination != nullptr ? destination : "(null)";
         return body(cb, data);
      });
   }

   std::unique_ptr<OCConverter> converter;
   PlatformUserDefaults *defaults = nullptr;
   Recorder recorder;
   ImportOptions seenOptions = {};
   std::string seenDestination;
};

TEST_F(Converter, StepReportsReturnAfterTheDelegateHandledThem)
{
   // Raised on the event loop's thread and read on the worker, hence atomic.
   std::atomic<int> handled{0};
   std::vector<int> seenBeforeReturn;
   recorder.onReport = [&](OCProgressInfo *info) {
      handled++;
      // Only step 7 is refused, so the answers for 0, 4, 6 and 7 are TRUE, TRUE, TRUE and FALSE.
      info->setShouldContinue(info->currentStep() != 7);
   };
   std::vector<Bool> answers;
   Script([&](ImportCallback cb, void *data) {
      for (int32 step : {0, 4, 6, 7}) {
         answers.push_back(Send(cb, data, step));
         // Taken right after the answer: had Send returned before the delegate was done, the first
         // entry could be 0 instead of 1.
         seenBeforeReturn.push_back(handled);
      }
      return IMPORT_STATUS_CANCELLED;
   });
   ASSERT_TRUE(converter->getFileInfo("/src.pvs"));
   WaitForEnd();
   EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), seenBeforeReturn);
   EXPECT_EQ((std::vector<Bool>{TRUE, TRUE, TRUE, FALSE}), answers);
   EXPECT_FALSE(recorder.offMainThread);
   EXPECT_EQ(1, recorder.ends);
}

TEST_F(Converter, ReportsCarryTheirEngineRecords)
{
   char disk[] = "/vm/disk one.hdd";
   // The disk step passes the address of a path pointer, not the path itself, so a second variable
   // is needed to point at.
   char *diskPath = disk;
   ParsedConfigData config = {};
   config.name = const_cast<char *>("Box");
   QString name, diskName;
   recorder.onReport = [&](OCProgressInfo *info) {
      if (info->currentStep() == IMPORT_STEP_PARSED_CONFIG) {
         // Assigning to a QString copies the text, so it stays valid after the engine's record is
         // gone.
         name = info->configData()->name;
         EXPECT_TRUE(info->diskName().isNull());
      } else if (info->currentStep() == IMPORT_STEP_DISK_PROGRESS) {
         diskName = info->diskName();
         EXPECT_EQ(nullptr, info->configData());
      }
   };
   Script([&](ImportCallback cb, void *data) {
      Send(cb, data, IMPORT_STEP_PARSED_CONFIG, &config);
      Send(cb, data, IMPORT_STEP_DISK_PROGRESS, &diskPath);
      // A step without a record, which neither branch of onReport takes; both names keep their
      // values.
      Send(cb, data, IMPORT_STEP_CONVERSION_START);
      return IMPORT_STATUS_SUCCESS;
   });
   ASSERT_TRUE(converter->convertFile("/src.pvs", "/out.torvanvm", false));
   WaitForEnd();
   EXPECT_EQ("Box", name);
   EXPECT_EQ("/vm/disk one.hdd", diskName);
   EXPECT_EQ("/out.torvanvm", seenDestination);
}

TEST_F(Converter, QuestionsBlockTheWorkerUntilSignalled)
{
   std::atomic<bool> returned{false};
   OCProgressInfo *pending = nullptr;
   // Storing the report does not answer it. The worker stays blocked after this handler returns,
   // until signalSemaphore is called on the stored pointer.
   recorder.onReport = [&](OCProgressInfo *info) { pending = info; };
   UnreachableDiskQuestion question = {"/old/disk.hdd", nullptr};
   char *fileSlot = nullptr;
   std::vector<Bool> answers;
   std::string corrected;
   Script([&](ImportCallback cb, void *data) {
      answers.push_back(Send(cb, data, IMPORT_STEP_UNREACHABLE_DISK, &question));
      corrected = question.newPath != nullptr ? question.newPath : "(null)";
      // The scripted engine owns the corrected path and releases it with free(), so the converter
      // has to supply memory that fits that.
      free(question.newPath);
      // Set after corrected is written. The test looks at this atomic before it reads the plain
      // string, which orders the two across the threads.
      returned = true;
      answers.push_back(Send(cb, data, IMPORT_STEP_REQUEST_FILE, &fileSlot));
      answers.push_back(Send(cb, data, IMPORT_STEP_IGNORE_UNDO_DISK));
      return IMPORT_STATUS_SUCCESS;
   });
   ASSERT_TRUE(converter->convertFile("/src.pvs", "/out.torvanvm", false));

   /* Waits for the next question, answers it and releases the worker. */
   auto answer = [&](const std::function<void(OCProgressInfo *)> &how) {
      // Long enough for the next question to arrive and for a worker that wrongly went on to show
      // itself.
      Spin(250);
      ASSERT_NE(nullptr, pending);
      OCProgressInfo *question = pending;
      // Cleared so that the next call cannot mistake this question for a new one.
      pending = nullptr;
      how(question);
      // The answer must be complete by now, because the worker may go on at once; the report is
      // not touched afterwards.
      question->signalSemaphore();
   };
   answer([&](OCProgressInfo *info) {
      EXPECT_FALSE(returned);   /* the worker still waits after a quarter of a second */
      EXPECT_EQ("/old/disk.hdd", info->pathOriginalDisk());
      info->setCorrectedPath("/new/disk.hdd");
   });
   answer([&](OCProgressInfo *info) {
      EXPECT_TRUE(returned);
      EXPECT_EQ("/new/disk.hdd", corrected);
      info->setMoreFilesPath("/cdrom");
   });
   answer([&](OCProgressInfo *info) {
      EXPECT_EQ(IMPORT_STEP_IGNORE_UNDO_DISK, info->currentStep());
      info->setShouldContinue(false);
   });
   WaitForEnd();
   EXPECT_EQ((std::vector<Bool>{TRUE, TRUE, FALSE}), answers);
   ASSERT_NE(nullptr, fileSlot);
   // The path set on the second report arrives through the slot whose address the engine passed,
   // and the caller has to free it.
   EXPECT_STREQ("/cdrom", fileSlot);
   free(fileSlot);
}

TEST_F(Converter, StatusesBecomeEndMessages)
{
   // The third case takes its description from this table in the application's own bundle, so the
   // file has to exist before that run.
   WriteFile(Own("Resources/ImportError.strings"), "\"Error7\" = \"Unreadable.\";\n");
   struct Case {
      ImportStatus status;
      int phase;
      bool error;
   } cases[] = {
      {IMPORT_STATUS_CANCELLED, OCProgressInfo::Cancelled, false},
      {IMPORT_STATUS_SUCCESS, OCProgressInfo::Ended, false},
      {IMPORT_STATUS_CONFIG_UNREADABLE, OCProgressInfo::Ended, true},
   };
   for (const Case &c : cases) {
      // The recorder serves all three runs, so the count starts again to show one end message for
      // each.
      recorder.ends = 0;
      Script([&](ImportCallback, void *) { return c.status; });
      ASSERT_TRUE(converter->getFileInfo("/src.pvs"));
      WaitForEnd();
      EXPECT_EQ(1, recorder.ends) << c.status;
      EXPECT_EQ(c.phase, recorder.endPhase) << c.status;
      // Cancelling is a phase of its own without an error, success ends without one, and the
      // unreadable configuration ends with one that carries the status as its code.
      EXPECT_EQ(c.error, !recorder.endError.isNull()) << c.status;
      if (c.error) {
         EXPECT_EQ(OCErrorDomain_Import, recorder.endError.domain());
         EXPECT_EQ(c.status, recorder.endError.code());
         EXPECT_EQ("Unreadable.", recorder.endError.localizedDescription());
      }
   }
}

TEST_F(Converter, ADelegateWithoutProgressGetsNoRecord)
{
   Quiet quiet;
   // This delegate has no progress interface, so nobody could release a waiting worker. The
   // converter must answer TRUE by itself even for step 9, which carries a question, and leave
   // newPath null.
   converter->setDelegate(&quiet);
   EXPECT_EQ(&quiet, converter->delegate());
   UnreachableDiskQuestion question = {"/d.hdd", nullptr};
   std::vector<Bool> answers;
   Script([&](ImportCallback cb, void *data) {
      for (int32 step : {0, 1, 9, 10}) {
         answers.push_back(Send(cb, data, step, step == 9 ? &question : nullptr));
      }
      return IMPORT_STATUS_CONFIG_UNREADABLE;
   });
   ASSERT_TRUE(converter->getFileInfo("/src.pvs"));
   // The run has to count as finished although no delegate receives an end message.
   WaitForEnd();
   EXPECT_EQ((std::vector<Bool>{TRUE, TRUE, TRUE, TRUE}), answers);
   EXPECT_EQ(nullptr, question.newPath);
   EXPECT_EQ(0, recorder.ends);
   EXPECT_TRUE(recorder.steps.empty());
}

TEST_F(Converter, OptionsComeFromUserDefaultsAtEveryRun)
{
   PlatformPlist *registered = PlatformPlist_NewDict();
   // Registered as the texts "YES" and "NO", yet expected as true and false in the engine's
   // options.
   PlatformPlist_DictSet(registered, "SplitDisk", PlatformPlist_NewString("YES"));
   PlatformPlist_DictSet(registered, "PreallocateDisk", PlatformPlist_NewString("NO"));
   PlatformUserDefaults_RegisterDefaults(defaults, registered);
   PlatformPlist_Free(registered);
   Script([](ImportCallback, void *) { return IMPORT_STATUS_CANCELLED; });

   ASSERT_TRUE(converter->getFileInfo("/src.pvs"));
   WaitForEnd();
   EXPECT_TRUE(seenOptions.splitDisk);
   EXPECT_FALSE(seenOptions.preallocateDisk);
   EXPECT_FALSE(seenOptions.allowSuspended);   /* no "allowSuspended" in the run's arguments */
   // An information run has no destination, so the engine receives a null pointer.
   EXPECT_EQ("(null)", seenDestination);

   // Stored values win over the registered ones. Both are flipped between two runs of the same
   // converter, so options kept from the first run would fail the checks below.
   ASSERT_TRUE(PlatformUserDefaults_SetBool(defaults, "SplitDisk", FALSE));
   ASSERT_TRUE(PlatformUserDefaults_SetBool(defaults, "PreallocateDisk", TRUE));
   ASSERT_TRUE(converter->convertFile("/src.pvs", "/out.torvanvm", true));
   WaitForEnd();
   EXPECT_FALSE(seenOptions.splitDisk);
   EXPECT_TRUE(seenOptions.preallocateDisk);
   EXPECT_TRUE(seenOptions.allowSuspended);
}

TEST_F(Converter, ASecondRunWhileOneIsUnderWayIsRefused)
{
   OCProgressInfo *pending = nullptr;
   recorder.onReport = [&](OCProgressInfo *info) { pending = info; };
   std::atomic<int> runs{0};
   Script([&](ImportCallback cb, void *data) {
      runs++;
      // This question keeps the worker waiting, which holds the first run open while the others
      // are tried.
      Send(cb, data, IMPORT_STEP_IGNORE_UNDO_DISK);
      return IMPORT_STATUS_CANCELLED;
   });
   ASSERT_TRUE(converter->getFileInfo("/a.pvs"));
   Spin(200);
   ASSERT_NE(nullptr, pending);
   EXPECT_TRUE(converter->isRunning());
   EXPECT_FALSE(converter->getFileInfo("/b.pvs"));
   EXPECT_FALSE(converter->convertFile("/b.pvs", "/b.torvanvm", false));
   pending->signalSemaphore();
   WaitForEnd();
   // The refused calls neither reached the engine nor produced an end message.
   EXPECT_EQ(1, runs);
   EXPECT_EQ(1, recorder.ends);

   /* Once the end message has arrived, a new run starts. */
   pending = nullptr;
   ASSERT_TRUE(converter->getFileInfo("/b.pvs"));
   Spin(200);
   ASSERT_NE(nullptr, pending);
   pending->signalSemaphore();
   WaitForEnd();
   EXPECT_EQ(2, runs);
}

TEST_F(Converter, AConverterThatGoesAwayReleasesItsWorker)
{
   OCProgressInfo *pending = nullptr;
   recorder.onReport = [&](OCProgressInfo *info) { pending = info; };
   std::vector<Bool> answers;
   Script([&](ImportCallback cb, void *data) {
      answers.push_back(Send(cb, data, IMPORT_STEP_IGNORE_UNDO_DISK));
      answers.push_back(Send(cb, data, IMPORT_STEP_HELPER_RUNNING));
      return IMPORT_STATUS_CANCELLED;
   });
   ASSERT_TRUE(converter->getFileInfo("/a.pvs"));
   Spin(200);
   ASSERT_NE(nullptr, pending);
   /* The question is never answered: the converter's end must not wait for it. */
   converter->cleanup();
   converter.reset();
   // The vector is filled on the worker and read here without a lock, so the worker must have
   // finished by the time the converter is gone. The open question and the report after it are
   // both answered FALSE.
   EXPECT_EQ((std::vector<Bool>{FALSE, FALSE}), answers);
   EXPECT_EQ(0, recorder.ends);
}

// Sets no script, so the converter's own import function works on a generated disk and a written
// configuration.
TEST_F(Converter, RealInformationRunEndsCancelledAfterTheParsedConfiguration)
{
   ASSERT_TRUE(converter->validateOmbrel(QString::fromStdString(Host(""))));
   MakeDirs(dir / "vm");
   enginetest::Outcome made =
      enginetest::Spawn({enginetest::BuildDir() + "/apps/import/sample-tools/ombrel-sample-hdd",
                         "--cylinders", "4", dir / "vm/winxp.hdd"},
                        {}, dir.Path());
   ASSERT_EQ(0, made.exitCode) << made.err;
   // The image is named without a folder and the disk was created beside this file; it is the one
   // disk the run should count.
   WriteFile(dir / "vm/xp.pvs", "[System]\nParallels VM Name = XP\nMemory = 256\nOS Type = 135\n"
                                "[IDE devices]\nDisk 0:0 = 1\nDisk 0:0 enabled = 1\n"
                                "Disk 0:0 connected = 1\nDisk 0:0 media = 0\n"
                                "Disk 0:0 image = winxp.hdd\n");
   QString name;
   // Differs from 0, so a configuration that never arrives is not taken for a machine without
   // disks.
   int32 disks = -1;
   recorder.onReport = [&](OCProgressInfo *info) {
      // Only the parsed configuration step carries this record. Refusing there stops the run, so
      // the steps end with it and the phase is Cancelled, not an error.
      if (const ParsedConfigData *config = info->configData()) {
         name = config->name;
         disks = config->numDisks;
         info->setShouldContinue(false);
      }
   };
   ASSERT_TRUE(converter->getFileInfo(QString::fromStdString(dir / "vm/xp.pvs")));
   WaitForEnd();
   EXPECT_EQ((std::vector<int32>{IMPORT_STEP_START, IMPORT_STEP_PARSED_CONFIG}), recorder.steps);
   EXPECT_EQ("XP", name);
   EXPECT_EQ(1, disks);
   EXPECT_EQ(OCProgressInfo::Cancelled, recorder.endPhase);
   EXPECT_TRUE(recorder.endError.isNull());
}

}  // namespace
