/*
 * The main window's alerts and questions, offscreen: the start-up refusals, refused
 * destinations, failed and suspended runs, the undo-disk question, the missing-disk and
 * disc panels, and what is refused while a run waits on them. The information run always
 * goes to the real engine; a conversion run is real or scripted, as each case needs.
 */
#include "qt/qtWidgetTestSupport.h"

#include <QAction>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>

#include "desktopFixture.h"
#include "fileLock.h"
#include "support/qemuTools.h"
#include "support/vhdFooter.h"
#include "windowTestSupport.h"
#include "appWidgets/vmAppText.h"
#include "apps/lib/parallelsHdd/hddImageGen.h"
#include "appWidgets/vmPanelServices.h"
#include "apps/import/desktop/ocErrorBuilder.h"
#include "apps/import/desktop/ocOptions.h"
#include "apps/import/desktop/ocProgressPanel.h"
#include "apps/import/desktop/ocQuitSignal.h"
#include "apps/import/desktop/ocStartUp.h"
#include "apps/import/desktop/ocWindowController.h"

namespace {

using desktoptest::MakeDirs;
using desktoptest::WriteFile;
using qttest::Q;
namespace fs = std::filesystem;

/* One call of the engine as the window's converter makes it. */
struct EngineCall {
   const char *source;
   const char *destination;   /* null for the information run */
   const ImportOptions *options;
   const ImportSupportInfo *support;
   ImportCallback callback;
   void *cbData;

   // Passes the arguments on untouched, the window's own callback included, so questions of the
   // real engine still reach the window and get its answers.
   ImportStatus Real() const
   {
      return ForeignVmImport_Import(source, destination, options, support, callback, cbData);
   }

   /* A question or report of the scripted engine; the window's answer. */
   Bool Ask(int32 step, void *aux) const
   {
      // aux goes to the window unchanged, so a step that wants more than yes or no can hand over a
      // place for the answer. The disc test passes the address of a char pointer this way.
      ImportProgress progress = {step, 95, aux};
      return callback(cbData, &progress);
   }
};

using ConversionScript = std::function<ImportStatus(const EngineCall &)>;

/* A conversion that writes part of its bundle, then fails as the engine would. */
ConversionScript
FailsWith(ImportStatus status)
{
   // The status is captured by value because the closure runs long after FailsWith has returned.
   // The file it writes leaves the bundle folder non-empty, so a test that finds the bundle gone
   // knows that its contents were removed with it.
   return [status](const EngineCall &call) {
      WriteFile(std::string(call.destination) + "/partial.vmdk", "part of a disk");
      return status;
   };
}

/* Another process holding an exclusive lock on a file until it is let go. */
class OtherProcessLock {
public:
   // Returns only once the child has tried the lock. The pipe "up" carries one byte, 'y' or 'n',
   // from child to parent. Nothing is ever written to "down": closing its write end is the signal
   // to let go. If a pipe cannot be made, locked stays false and there is no child to wait for.
   explicit OtherProcessLock(const std::string &path)
   {
      int up[2], down[2];
      if (pipe(up) != 0 || pipe(down) != 0) {
         ADD_FAILURE() << "pipe";
         return;
      }
      child = fork();
      if (child == 0) {
         close(up[0]);
         // The child must give up its copy of the write end of "down". While any copy is open, its
         // read below would not see end of file when the parent closes its own, and Release would
         // wait for ever.
         close(down[1]);
         FileLock_SetProcessID(nullptr, 0, FALSE);
         // The attempt comes before the write, so the parent's read returns only when the outcome
         // is settled. A return of 1 is the only one taken as holding the lock.
         char held = FileLock_Lock(path.c_str(), FALSE, 0) == 1 ? 'y' : 'n';
         (void)!write(up[1], &held, 1);
         (void)!read(down[0], &held, 1);   /* returns once the parent closes its end */
         FileLock_Unlock(path.c_str());
         // _exit leaves without running the exit handlers or flushing the stdio buffers that fork
         // copied from the test process, so the child adds nothing to the test's output.
         _exit(0);
      }
      // With the parent's own write end closed, the read below returns 0 if the child died without
      // reporting or the fork failed. locked is then false instead of the test hanging.
      close(up[1]);
      close(down[0]);
      letGo = down[1];
      char held = 0;
      locked = read(up[0], &held, 1) == 1 && held == 'y';
      close(up[0]);
   }

   // Harmless after an explicit Release, which leaves child at -1.
   ~OtherProcessLock() { Release(); }

   // Closing letGo ends the child's read. waitpid then holds the caller until the child has
   // unlocked the file and exited, so the file is free once this returns. Setting child to -1
   // makes a second call do nothing.
   void Release()
   {
      if (child > 0) {
         close(letGo);
         waitpid(child, nullptr, 0);
         child = -1;
      }
   }

   // Whether the child reported holding the lock. A test asserts this first, since without the
   // lock a refusal would not be tested at all.
   bool locked = false;

private:
   // Above zero only while there is a child still to be waited for.
   pid_t child = -1;
   // The parent's write end of "down". It stays open for as long as the lock is to be held.
   int letGo = -1;
};

// Adds to the window fixture a conversion run that a test can script, a record of those runs, and
// helpers that wait for panels and watch quits. The test thread answers the panels while a run
// waits on its callback, so what both sides touch is either atomic or under a lock.
class Alerts : public desktoptest::WindowFixture {
protected:
   void TearDown() override
   {
      // Set before the base class takes the window down. An assertion that leaves a test early can
      // leave such a run reporting, and it would otherwise go on until it was answered NO.
      release = true;   /* a run of ReportsDiskUntilReleased ends */
      WindowFixture::TearDown();
   }

   /*
    * A conversion that shows its disk "Disk.vhdp" in the strip, report after report, until
    * release is set (then it ends with finish) or the window answers NO (then it ends as
    * cancelled).
    */
   ConversionScript ReportsDiskUntilReleased(ImportStatus finish)
   {
      // The flag is handed over when the conversion runs, not when the script is made. A test may
      // therefore make one script and set release anew before each conversion.
      return [this, finish](const EngineCall &call) {
         return desktoptest::ReportDiskUntilReleased(call.callback, call.cbData,
                                                     "/machines/Disk.vhdp", release, finish);
      };
   }

   /* A new window whose conversion into bundle runs ReportsDiskUntilReleased, once the
    * strip shows its disk; quits are noted. */
   void StartConversionShowingItsDisk(const std::string &pvs, const std::string &bundle)
   {
      Start();
      NoteAtQuit(bundle);
      // Ending with success means that setting release gives a completed conversion, while a NO
      // from the window still gives a cancelled one. Tests use both ways out of the same run.
      ScriptConversion(ReportsDiskUntilReleased(IMPORT_STATUS_SUCCESS));
      ASSERT_TRUE(Drop({pvs}));
      WaitForDetails();
      // An earlier round of the same test may have left this true. The new run would then end at
      // once and the wait for its disk in the strip could miss it, so it is cleared before
      // Convert.
      release = false;
      Convert(bundle);
      // A failed ASSERT in a helper only returns from that helper. The wrapper ends this one too,
      // and callers wrap their own call in the same way to stop the test.
      ASSERT_NO_FATAL_FAILURE(WaitForDiskInStrip());
   }

   /* The strip shows the disk of ReportsDiskUntilReleased. */
   void WaitForDiskInStrip()
   {
      // qWaitFor handles events between its checks, which lets the reports of the run reach the
      // strip. Both conditions are needed: the name alone could be left from an earlier run while
      // the strip is hidden.
      ASSERT_TRUE(QTest::qWaitFor([&] {
         return window->progressView()->isVisible() &&
                window->progressSheet()->diskName() == "Disk.vhdp";
      }, 10000));
   }

   /* Whether an alert with this message was asked for since request number from. */
   bool AlertAsked(const QString &message, size_t from)
   {
      // from is the number of requests noted earlier by the caller. Requests that have already
      // ended count too, so an alert that came and went is still found.
      for (size_t i = from; i < panels.requests().size(); i++) {
         const auto &request = panels.requests()[i];
         if (request.isAlert && request.alert.messageText == message) {
            return true;
         }
      }
      return false;
   }

   /* The information run goes to the real engine, a conversion run to script. */
   void ScriptConversion(ConversionScript script)
   {
      window->converter()->setImportFunction(
         [this, script](const char *source, const char *destination,
                        const ImportOptions *options, const ImportSupportInfo *support,
                        ImportCallback callback, void *cbData) {
            EngineCall call = {source, destination, options, support, callback, cbData};
            // A null destination marks the information run. It always gets the real engine and is
            // not recorded, so conversions holds conversion runs only.
            if (destination == nullptr) {
               return call.Real();
            }
            {
               // The lock covers just the recording and is released before the script starts. A
               // script can wait a long time for an answer, and Conversions() would block the test
               // thread meanwhile.
               std::lock_guard<std::mutex> hold(conversionsLock);
               conversions.push_back({destination, options->allowSuspended != FALSE});
            }
            return script(call);
         });
   }

   /* The conversion runs so far: destination and whether suspended sources were allowed. */
   std::vector<std::pair<std::string, bool>> Conversions()
   {
      // Gives back a copy made under the lock, so the caller can walk through it while a run may
      // still be adding entries.
      std::lock_guard<std::mutex> hold(conversionsLock);
      return conversions;
   }

   void Convert(const std::string &bundle)
   {
      // The save panel's answer is queued first because startConversion asks for the destination
      // itself. The call returns while the conversion is still going, so callers then wait for an
      // alert, a panel or the idle window.
      panels.queueAnswer(VMPanel_OK, Q(bundle));
      window->startConversion();
   }

   /* The open file panel that is not the save panel, once it is up. */
   const VMScriptedPanelServices::Request *WaitForQuestionPanel()
   {
      const VMScriptedPanelServices::Request *found = nullptr;
      bool seen = QTest::qWaitFor([&] {
         for (const auto &request : panels.requests()) {
            // Ended panels are passed over because requests() also keeps those of earlier rounds,
            // and save panels because Convert puts one up itself. If several match, the last one
            // is taken.
            if (!request.isAlert && !request.ended && !request.panel.save) {
               found = &request;
            }
         }
         return found != nullptr;
      }, 20000);
      // After 20 seconds without a panel this records a failure and returns null, so callers
      // assert on the pointer before using it.
      EXPECT_TRUE(seen) << "no file panel";
      return found;
   }

   /* How many file panels asked for a file of this type. */
   int PanelsAskingFor(const QString &type)
   {
      int count = 0;
      for (const auto &request : panels.requests()) {
         // The comparison is with a list of exactly this one type. Panels already answered are
         // counted as well, which lets a test show that a later run did not ask again.
         count += !request.isAlert && request.panel.fileTypes == QStringList{type};
      }
      return count;
   }

   static bool HasEntryEndingIn(const std::string &folder, const std::string &suffix)
   {
      // With an error code, a folder that is missing or cannot be read gives the end iterator and
      // so the answer false, instead of an exception.
      std::error_code ec;
      for (const auto &entry : fs::directory_iterator(folder, ec)) {
         const std::string name = entry.path().filename().string();
         // The length check must come first. For the name "a" and the suffix ".vmdk", 1 - 5 would
         // wrap to a huge unsigned offset, and compare would throw.
         if (name.size() >= suffix.size() &&
             name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return true;
         }
      }
      return false;
   }

   /*
    * A Virtual PC machine "<folder>/Sample Server.vpc7" whose disk package is not beside
    * its configuration but in "<dir>/moved"; location is the disk's URL in the
    * configuration (the sample's when empty).
    */
   std::string MakeVirtualPCAway(const std::string &folder, const std::string &location = "")
   {
      // Only the configuration goes into this package. The disk is made elsewhere under its usual
      // package name, so the engine cannot find it here and has to ask.
      std::string package = folder + "/Sample Server.vpc7";
      MakeDirs(package);
      MakeDirs(MovedDisk());
      // The disk is created by running qemu-img, which is why tests that use this helper require
      // the QEMU tools first.
      enginetest::Outcome made = enginetest::Spawn(
         {"qemu-img", "create", "-q", "-f", "vpc", MovedDisk() + "/BaseDrive.vhd", "32M"}, {},
         dir.Path());
      EXPECT_EQ(0, made.exitCode) << made.err;
      std::ifstream sample(std::string(OMBREL_TEST_SOURCE_DIR) +
                           "/apps/import/sample-tools/machines/Configuration.plist");
      std::string text((std::istreambuf_iterator<char>(sample)), std::istreambuf_iterator<char>());
      if (!location.empty()) {
         size_t from = text.find("file://");
         size_t to = text.find("</string>", from);
         text.replace(from, to - from, location);
      }
      WriteFile(package + "/Configuration.plist", text);
      return package;
   }

   std::string MovedDisk() { return dir / "moved/Sample Server Disk.vhdp"; }

   /* Quits are counted as before, each noting whether bundle was still there. */
   void NoteAtQuit(const std::string &bundle)
   {
      // The hook looks at the bundle at the moment of the quit. A check made after the quit could
      // not tell a bundle removed in time from one removed too late. The path is captured by value
      // because the hook outlives this call.
      VMApplication_SetTerminateHook([this, bundle] {
         terminations++;
         bundleAtQuit = fs::exists(bundle);
      });
   }

   /* A quit asked while a question of the conversion is up asks first, over it; "Quit"
    * answers it NO, and the application ends only once the run has stopped and removed its
    * bundle. */
   void QuitDuringQuestion(const std::string &bundle, bool bySignal)
   {
      NoteAtQuit(bundle);
      // Counted before the quit is asked for, while the question of the run is still up, to
      // compare with the count once the second question has joined it.
      size_t open = panels.openCount();
      // Declared outside the branch so that it still exists during the waits below, while the
      // handler installed for it may be called.
      QObject hearer;
      if (bySignal) {
         /* A signal reaches the window whatever sheet blocks it, as the program hears it. */
         ASSERT_TRUE(OCQuitSignal_Install(&hearer, [this] { window->requestQuit(); }));
         // A real signal sent to this very process, so the installed handler is tested along with
         // the window's reaction.
         ASSERT_EQ(0, kill(getpid(), SIGTERM));
      } else {
         window->requestQuit();
      }
      const auto *question = WaitForAlert("Conversion in progress");
      ASSERT_NE(nullptr, question);
      // One more than before means that the quit question was added and the other is still open.
      // Had the quit answered the run's question by itself, the two counts would be equal.
      EXPECT_EQ(open + 1, size_t(panels.openCount())) << "the question of the run was answered";
      EXPECT_EQ(0, terminations);
      EXPECT_TRUE(window->converter()->isRunning());
      EXPECT_TRUE(fs::is_directory(bundle));
      // Two sheets are open here, so the quit question is ended by its id rather than by answering
      // whichever panel is current.
      ASSERT_TRUE(panels.endSheet(question->id, VMAlert_Alternate));
      ASSERT_TRUE(QTest::qWaitFor([&] { return terminations == 1; }, 20000));
      EXPECT_FALSE(bundleAtQuit);
      EXPECT_FALSE(window->converter()->isRunning());
   }

   // Starts as true so that a test expecting false also fails when the hook never ran.
   bool bundleAtQuit = true;
   // Set by the test while a conversion polls it from its own thread, hence atomic.
   std::atomic<bool> release{false};

   // Guards conversions, which is filled from within a run and read and cleared by the test.
   std::mutex conversionsLock;
   std::vector<std::pair<std::string, bool>> conversions;
};

// Each round sets up a working host and library, spoils one of them, and only then opens a window,
// since the check happens at start-up. The alert, the refusal of every way to open a source, and
// the quit on dismissal are then the same for all causes.
TEST_F(Alerts, StartUpRefusalsShowTheirErrorThenQuit)
{
   std::string pvs = MakeParallels(dir / "machines/Sample Linux");
   struct Case {
      const char *what;
      std::function<void()> prepare;
      int code;
   } cases[] = {
      {"no host product", [&] { fs::remove_all(dir / "apps/Ombrel.app"); },
       OCConvertError_HostNotFound},
      {"a converter that cannot start",
       [&] { setenv(PLATFORM_HOST_USER_LIBRARY_ENV, (dir / "no-library").c_str(), 1); },
       OCConvertError_NotStarted},
      {"a host that imports machines itself",
       [&] { MakeHost(OCStartUp_HostBundleIdentifier, "HasDirectImport"); },
       OCConvertError_DirectImport},
      {"a host that needs a newer importer",
       [&] { MakeHost(OCStartUp_HostBundleIdentifier, "7"); }, OCConvertError_VersionTooOld},
   };
   // Counts along with terminations, which is not reset between rounds: both stand at 1 after the
   // first case and at 4 after the last.
   int quits = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Undoes what the round before has spoiled. The first case removes the host application, and
      // without this the second would be refused for the missing host instead of its own cause.
      MakeHost(OCStartUp_HostBundleIdentifier);
      setenv(PLATFORM_HOST_USER_LIBRARY_ENV, (dir / "user").c_str(), 1);
      c.prepare();
      StartWindow();
      const auto *alert =
         WaitForAlert(VMAppText_Localized(QString("Error%1").arg(c.code), "ConvertError"));
      ASSERT_NE(nullptr, alert);
      EXPECT_EQ(static_cast<QWidget *>(window.get()), alert->window.data());
      /* Nothing starts under the alert, and the application stays until it is dismissed. */
      EXPECT_EQ(2, window->convertPhase());
      EXPECT_FALSE(Drop({pvs}));
      EXPECT_FALSE(window->applicationOpenFile(Q(pvs)));
      EXPECT_FALSE(window->openAction()->isEnabled());
      // Still the old count while the alert is up; only the answer below may raise it.
      EXPECT_EQ(quits, terminations);
      ASSERT_TRUE(panels.answer(VMAlert_FirstButton));
      EXPECT_EQ(++quits, terminations);
      CloseWindow();
   }
}

// Both destinations are refused after the save panel and before any run. Each round checks that
// the window is back at rest with its source kept and nothing created.
TEST_F(Alerts, DestinationsRefusedForSpaceOrABundleFolderThatCannotBeMade)
{
   std::string pvs = MakeParallels(dir / "machines/Sample Linux");
   MakeDirs(dir / "out");
   WriteFile(dir / "out/file", "a file where a folder would be");
   Start();
   ASSERT_TRUE(Drop({pvs}));
   WaitForDetails();
   /* Preallocated disks need their whole capacity, so the space check has a need to meet. */
   window->diskOptions();
   window->optionsSheet()->preallocateBox()->setChecked(true);
   window->optionsSheet()->endSheet(OCOptions::OKTag);
   WaitForDetails();
   // If the required space were zero, a volume with 0 free bytes would still do and the first case
   // would not be refused.
   ASSERT_NE("0 bytes", Row("Disk Space Required"));
   struct Case {
      const char *what;
      std::string destination;
      // 0 stands for a full volume. The second case uses -1 and must be refused for its folder,
      // not for space.
      qint64 freeBytes;
      int code;
   } cases[] = {
      {"a full volume", dir / "out/A.torvanvm", 0,
       OCConvertError_NoSpace},
      {"a bundle folder that cannot be made", dir / "out/file/B.torvanvm", -1,
       OCConvertError_NotWritable},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Replaces the look at the real volume, so the free space is the case's number whatever the
      // test machine has. The second function says yes to every path, which leaves the attempt to
      // make the folder as the only other ground for refusal.
      window->setDestinationProbe({[&](const QString &) { return c.freeBytes; },
                                   [](const QString &) { return true; }});
      Convert(c.destination);
      QString message = VMAppText_Localized(QString("Error%1").arg(c.code), "ConvertError");
      ASSERT_NE(nullptr, WaitForAlert(message));
      EXPECT_EQ(0, window->convertPhase());
      EXPECT_EQ(Q(pvs), window->sourceFilename());
      EXPECT_TRUE(window->createdBundlePath().isEmpty());
      // For the second case the path leads through a regular file. fs::exists counts that as not
      // found and returns false without throwing.
      EXPECT_FALSE(fs::exists(c.destination));
      ASSERT_TRUE(panels.answer(VMAlert_FirstButton));
      EXPECT_FALSE(window->converter()->isRunning());
   }
   // The attempt to make a folder below this file must not have replaced it.
   EXPECT_TRUE(fs::is_regular_file(dir / "out/file"));
}

// The lock has to belong to another process, hence the forked holder. The first Convert must fail
// in bounded time and leave the old machine untouched; the second, into the same path, must
// replace it.
TEST_F(Alerts, ABundleAnotherProcessHoldsIsRefusedWithinThreeSecondsThenReplacedOnceFree)
{
   std::string pvs = MakeParallels(dir / "machines/Sample Linux");
   std::string bundle = dir / "out/Busy.torvanvm";
   MakeDirs(bundle);
   WriteFile(bundle + "/Busy.tvx", "config.version = \"8\"\n");
   WriteFile(bundle + "/old-disk.vmdk", "the old machine's disk");
   OtherProcessLock holder(bundle + "/Busy.tvx");
   ASSERT_TRUE(holder.locked);
   Start();
   ASSERT_TRUE(Drop({pvs}));
   WaitForDetails();

   QElapsedTimer timer;
   // Started before Convert, so the measured time takes in the save panel and every attempt at the
   // lock.
   timer.start();
   Convert(bundle);
   ASSERT_NE(nullptr, WaitForAlert(VMAppText_Localized("Error7", "ConvertError")));
   EXPECT_LT(timer.elapsed(), 3000);
   EXPECT_TRUE(fs::exists(bundle + "/old-disk.vmdk"));
   EXPECT_EQ(0, window->convertPhase());
   EXPECT_EQ(Q(pvs), window->sourceFilename());
   ASSERT_TRUE(panels.answer(VMAlert_FirstButton));

   // Returns only after the child has exited, so the second conversion cannot still meet the lock.
   holder.Release();
   Convert(bundle);
   ASSERT_NE(nullptr, WaitForAlert(VMAppText_Localized("Conversion complete")));
   // The old disk must be gone and not merely joined by the new files: the bundle is replaced, not
   // merged.
   EXPECT_FALSE(fs::exists(bundle + "/old-disk.vmdk"));
   EXPECT_TRUE(HasEntryEndingIn(bundle, ".tvx"));
   EXPECT_TRUE(HasEntryEndingIn(bundle, ".vmdk"));
}

// The two questions look alike but work differently. A suspended source ends the first run with a
// status, and Convert Anyway starts a second run that allows it. Undo disks are asked about from
// within the run, which goes on or stops with the answer.
TEST_F(Alerts, ConvertAnywayQuestionsCancelOrConvertIntoTheSameBundle)
{
   std::string pvs = MakeParallels(dir / "machines/Sample Linux");
   std::string saved = dir / "machines/Sample Linux/Sample Linux.sav";
   MakeDirs(dir / "out");
   ConversionScript real = [](const EngineCall &call) { return call.Real(); };
   // Asks the question itself, as the sample has no undo disks. After a YES it runs the real
   // engine, so the bundle gets a true configuration and disk for the checks below.
   ConversionScript undoDisks = [](const EngineCall &call) {
      return call.Ask(IMPORT_STEP_IGNORE_UNDO_DISK, nullptr) ? call.Real()
                                                              : IMPORT_STATUS_CANCELLED;
   };
   struct Case {
      const char *what;
      bool suspended;   /* else the source has undo disks */
      int answer;       /* 0: a quit signal instead */
      // Only the suspended source with Convert Anyway needs 2: the run that was refused and the
      // one that replaced it. The other questions are settled within or after a single run.
      size_t runs;      /* conversion runs into the bundle */
   } cases[] = {
      {"a suspended source, Cancel", true, VMAlert_FirstButton, 1},
      {"a suspended source, Convert Anyway", true, VMAlert_SecondButton, 2},
      {"undo disks, Cancel", false, VMAlert_FirstButton, 1},
      {"undo disks, Convert Anyway", false, VMAlert_SecondButton, 1},
      {"undo disks, a quit signal", false, 0, 1},
   };
   Start();
   int number = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      if (c.suspended) {
         // The saved state beside the configuration is what makes the real engine see a suspended
         // machine. It is removed for the undo-disk cases, whose YES also leads to the real engine
         // and would otherwise be refused as suspended.
         WriteFile(saved, "saved state");
      } else {
         fs::remove(saved);
      }
      ScriptConversion(c.suspended ? real : undoDisks);
      {
         std::lock_guard<std::mutex> hold(conversionsLock);
         // Emptied for each case, so the count and the indexes checked at the end belong to this
         // case alone.
         conversions.clear();
      }
      ASSERT_TRUE(Drop({pvs}));
      WaitForDetails();
      std::string bundle = dir / ("out/Case " + std::to_string(++number) + ".torvanvm");
      Convert(bundle);
      const auto *alert = c.suspended
                             ? WaitForAlert(VMAppText_Localized("Error15", "ImportError"))
                             : WaitForAlert(VMAppText_Localized("Error9", "ConvertError"));
      ASSERT_NE(nullptr, alert);
      ASSERT_EQ(2, alert->alert.buttons.size());
      EXPECT_EQ("Cancel", alert->alert.buttons[0].title);
      EXPECT_EQ("Convert Anyway", alert->alert.buttons[1].title);
      /* The bundle folder waits for the choice. */
      EXPECT_EQ(Q(bundle), window->createdBundlePath());
      EXPECT_TRUE(fs::is_directory(bundle));
      if (c.answer == 0) {
         // Comes last in the table because QuitDuringQuestion expects no quit to have been counted
         // before its own.
         QuitDuringQuestion(bundle, true);
      } else if (c.answer == VMAlert_FirstButton) {
         ASSERT_TRUE(panels.answer(c.answer));
         // The bundle is removed only after the run has ended, so the window must be idle before
         // the check.
         WaitForIdle();
         EXPECT_FALSE(fs::exists(bundle));
         EXPECT_EQ(Q(pvs), window->sourceFilename());
         EXPECT_TRUE(window->convertAction()->isEnabled());
      } else {
         ASSERT_TRUE(panels.answer(c.answer));
         ASSERT_NE(nullptr, WaitForAlert(VMAppText_Localized("Conversion complete")));
         EXPECT_TRUE(HasEntryEndingIn(bundle, ".tvx"));
         EXPECT_TRUE(HasEntryEndingIn(bundle, ".vmdk"));
         // This answer to the completion alert closes it without ending the application, so the
         // next case can use the same window.
         ASSERT_TRUE(panels.answer(VMAlert_Other));
      }
      std::vector<std::pair<std::string, bool>> runs = Conversions();
      ASSERT_EQ(c.runs, runs.size());
      for (size_t i = 0; i < runs.size(); i++) {
         EXPECT_EQ(bundle, runs[i].first);
         // Only the second run may allow a suspended source. The first must always have been made
         // without that permission, whatever the case.
         EXPECT_EQ(i == 1, runs[i].second) << "run " << i;
      }
   }
   // Of the five bundles only those of the two Convert Anyway cases are left.
   EXPECT_EQ(2, std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()));
}

// One drop serves all the cases, because a failed run has to leave the source in the window. The
// bundle must still be there while the alert stands and be gone as soon as it ends, whether by its
// button or by a quit.
TEST_F(Alerts, AFailedRunRemovesItsBundleWhenItsAlertEndsAndKeepsTheSource)
{
   std::string folder = dir / "machines/Sample Linux";
   std::string pvs = MakeParallels(folder);
   std::string inUse = folder + "/.Sample Linux.pvs.lock";
   MakeDirs(dir / "out");
   struct Case {
      const char *what;
      ConversionScript script;
      bool sourceInUse;
      const char *message;   /* of "ImportError" */
      bool quit;             /* a quit ends the alert */
   } cases[] = {
      {"a configuration that cannot be read", FailsWith(IMPORT_STATUS_CONFIG_UNREADABLE), false,
       "Error7", false},
      {"a source machine in use", [](const EngineCall &call) { return call.Real(); }, true,
       "Error14", false},
      {"a quit while the failure alert stands", FailsWith(IMPORT_STATUS_CONFIG_UNREADABLE),
       false, "Error7", true},
   };
   Start();
   ASSERT_TRUE(Drop({pvs}));
   WaitForDetails();
   int number = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      if (c.sourceInUse) {
         // This file beside the configuration makes the real engine treat the source as in use. It
         // is written after the information run, so the refusal comes from the conversion.
         WriteFile(inUse, "");
      } else {
         fs::remove(inUse);
      }
      ScriptConversion(c.script);
      std::string bundle = dir / ("out/Case " + std::to_string(++number) + ".torvanvm");
      Convert(bundle);
      ASSERT_NE(nullptr, WaitForAlert(VMAppText_Localized(c.message, "ImportError")));
      EXPECT_TRUE(fs::is_directory(bundle));
      if (c.quit) {
         // No question is asked, since the run is already over: the quit is counted before the
         // call returns. This case is last, so the others can still expect a count of 0.
         window->requestQuit();
         EXPECT_EQ(1, terminations);
      } else {
         ASSERT_TRUE(panels.answer(VMAlert_FirstButton));
         EXPECT_EQ(0, terminations);
      }
      EXPECT_FALSE(fs::exists(bundle));
      EXPECT_TRUE(window->createdBundlePath().isEmpty());
      EXPECT_EQ(0, window->convertPhase());
      EXPECT_EQ(Q(pvs), window->sourceFilename());
      EXPECT_TRUE(fs::is_regular_file(pvs));
      EXPECT_TRUE(fs::is_regular_file(folder + "/sample-linux.hdd"));
   }
}

// Each round starts from an empty window or from one showing a good machine, drops something
// unreadable, and expects the earlier state back once the alert is dismissed, down to title and
// proposed name.
TEST_F(Alerts, ARefusedSourceLeavesTheWindowAsItWasBefore)
{
   std::string pvs = MakeParallels(dir / "machines/Sample Linux");
   /* A text file that only has the name of a configuration, and a configuration that is a
    * folder: neither can be read. */
   WriteFile(dir / "machines/Notes.pvs", "a few notes, not a machine\n");
   MakeDirs(dir / "machines/Broken.pvs");
   /* Gigabytes of NUL bytes without a line end: refused at once, not read. */
   WriteFile(dir / "machines/Huge.pvs", "");
   // Extends the empty file to 4,294,967,296 bytes. It is sparse where the file system allows, so
   // it takes next to no space. The ll suffix is needed, as 4 << 30 does not fit in a 32-bit int.
   ASSERT_EQ(0, truncate((dir / "machines/Huge.pvs").c_str(), 4ll << 30));
   MakeDirs(dir / "out");
   Start();
   struct Case {
      const char *what;
      std::string before;   /* the source shown before; empty for none */
      std::string refused;
   } cases[] = {
      {"a text file on the empty window", "", dir / "machines/Notes.pvs"},
      {"a folder after a machine", pvs, dir / "machines/Broken.pvs"},
      {"a configuration of gigabytes after a machine", pvs, dir / "machines/Huge.pvs"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Clears what the round before left, so that the case without an earlier source really
      // starts empty.
      window->setSourceFilename(QString());
      if (!c.before.empty()) {
         ASSERT_TRUE(Drop({c.before}));
         WaitForDetails();
      }
      QString title = window->windowTitle();
      ASSERT_TRUE(Drop({c.refused}));
      ASSERT_NE(nullptr, WaitForAlert(VMAppText_Localized("Error7", "ImportError")));
      /* Nothing of the source before is shown as if it were the refused one's. */
      EXPECT_EQ(0, window->rowCount());
      ASSERT_TRUE(panels.answer(VMAlert_FirstButton));
      EXPECT_EQ(Q(c.before), window->sourceFilename());
      EXPECT_EQ(title, window->windowTitle());
      if (c.before.empty()) {
         EXPECT_EQ("Ombrel Importer", window->windowTitle().toStdString());
         EXPECT_FALSE(window->convertAction()->isEnabled());
         // Counted before startConversion, so an equal count afterwards shows that without a
         // source not even a save panel was asked for.
         size_t asked = panels.requests().size();
         window->startConversion();
         EXPECT_EQ(asked, panels.requests().size()) << "Convert proposed a name";
      } else {
         // The earlier source comes back by its name first; its details have to be loaded again
         // before the rows and Convert can be checked.
         WaitForDetails();
         EXPECT_EQ("Sample Linux", Row("Name"));
         EXPECT_TRUE(window->convertAction()->isEnabled());
         // Cancelling the save panel lets the test read the proposed name without starting a
         // conversion.
         panels.queueAnswer(VMPanel_Cancel);
         window->startConversion();
         ASSERT_TRUE(panels.requests().back().panel.save);
         EXPECT_EQ("Sample Linux", panels.requests().back().panel.fileName.toStdString());
      }
      WaitForIdle();
      // A default-made iterator is the end iterator, so equality means that the folder is empty.
      EXPECT_EQ(fs::directory_iterator(), fs::directory_iterator(dir / "out"));
   }
}

/*
 * A source whose disk cannot be used is refused by the information run, with the disk's
 * file name in the alert; Convert never becomes possible and no bundle is made. A disk
 * smaller than one cylinder, a folder whose storage leads out of it and a damaged Virtual PC
 * disk are the source's fault, as the status says, never the target's; an encrypted folder
 * and a folder in place of a disk file do not open.
 */
TEST_F(Alerts, ASourceDiskThatCannotBeUsedIsNamedAndRefused)
{
   MakeDirs(dir / "out");
   Start();
   /* A folder disk of 2,048 sectors in one plain storage, as asked of the descriptor. */
   auto folderDisk = [](const std::string &disk, const std::string &file,
                        const std::string &engine) {
      MakeDirs(disk);
      // This image is written whatever storage the descriptor names, so only the descriptor
      // differs between the cases. It is 2048 * 512 = 1,048,576 bytes, large enough not to be
      // refused for its size.
      WriteFile(disk + "/plain.hds", hddtest::PlainImage(2048 * 512, 1));
      hddtest::DescriptorLayout layout = hddtest::OneStorageLayout(2048, file);
      layout.withEncryption = true;
      layout.encryptionEngine = engine;
      WriteFile(disk + "/DiskDescriptor.xml", hddtest::DescriptorXml(layout));
   };
   struct Case {
      std::string what;
      const char *status;   /* the key of the alert's message */
      std::function<void(const std::string &folder)> breakDisk;
      bool virtualPc;       /* else the Parallels sample */
      // When empty, the alert must go straight from the disk's name to a full stop; otherwise a
      // colon and this reason follow the name.
      std::string why = {};   /* what the alert says of the disk, after its name */
   };
   std::vector<Case> cases = {
      {"shorter than a sector", "Error8",
       [](const std::string &folder) {
          fs::remove(folder + "/sample-linux.hdd");
          // 300 bytes do not fill one sector of 512, so the count in the message is 300 / 512 = 0.
          WriteFile(folder + "/sample-linux.hdd", std::string(300, 'x'));
       },
       false,
       "the disk holds only 0 sectors (300 bytes)"},
      {"smaller than one cylinder", "Error8",
       [](const std::string &folder) {
          fs::remove(folder + "/sample-linux.hdd");
          // 1000 * 512 = 512,000 bytes, just short of the 1008 * 512 = 516,096 of one cylinder.
          WriteFile(folder + "/sample-linux.hdd", hddtest::PlainImage(1000 * 512, 1));
       },
       false,
       "the disk holds only 1000 sectors (512000 bytes); the smallest disk a VMDK can hold is "
       "one cylinder, 1008 sectors (516096 bytes)"},
      {"a header saying 256 sectors", "Error8",
       [](const std::string &folder) {
          fs::remove(folder + "/sample-linux.hdd");
          // Here the size comes from the image's header and not from the file's length: 256
          // sectors * 512 = 131,072 bytes.
          WriteFile(folder + "/sample-linux.hdd",
                    hddtest::ExpandingImage(hddtest::TinyExpandingLayout(256)));
       },
       false,
       "the disk holds only 256 sectors (131072 bytes); the smallest disk a VMDK can hold is "
       "one cylinder, 1008 sectors (516096 bytes)"},
      {"a storage leading out of its folder", "Error8",
       [&folderDisk](const std::string &folder) {
          fs::remove(folder + "/sample-linux.hdd");
          // The file outside really exists and is a usable image. The refusal is therefore for
          // where the path leads, not for a missing storage.
          WriteFile(folder + "/secret.hds", hddtest::PlainImage(2048 * 512, 2));
          folderDisk(folder + "/sample-linux.hdd", "../secret.hds", hddtest::noParentGuid);
       },
       false,
       "its storage \"../secret.hds\" leads out of the disk's folder"},
      {"an encrypted folder", "Error9",
       [&folderDisk](const std::string &folder) {
          fs::remove(folder + "/sample-linux.hdd");
          folderDisk(folder + "/sample-linux.hdd", "plain.hds",
                     "{8f3ac9d1-52b7-4e0a-b6c4-1d9e7a20f35c}");
       },
       false,
       "the disk is encrypted"},
      {"a folder in place of the disk", "Error9",
       [](const std::string &folder) {
          fs::remove(folder + "/sample-linux.hdd");
          // The folder is left empty, without a descriptor, so there is nothing by which it could
          // be opened as a disk.
          MakeDirs(folder + "/sample-linux.hdd");
       },
       false},
   };
   for (const ombrel_test::VhdDamage &damage : ombrel_test::DamagedVhdShapes()) {
      // damage is captured by value, because the function runs in the loop below, when the loop
      // variable here is gone.
      cases.push_back({std::string("Virtual PC: ") + damage.what, "Error8",
                       [damage](const std::string &folder) {
                          ASSERT_TRUE(damage.apply(folder + "/Sample Server.vpc7/Sample Server "
                                                            "Disk.vhdp/BaseDrive.vhd"));
                       },
                       true, damage.detail});
   }
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Every case uses the same folder, which is removed at the end of the round, so each begins
      // with an undamaged sample.
      const std::string folder = dir / "machines/Broken Disk";
      std::string source = c.virtualPc ? MakeVirtualPC(folder) : MakeParallels(folder);
      // Must come before the drop, since dropping the source starts the information run that reads
      // the disk.
      c.breakDisk(folder);
      ASSERT_TRUE(Drop({source}));
      const auto *alert = WaitForAlert(VMAppText_Localized(c.status, "ImportError"));
      ASSERT_NE(nullptr, alert);
      // For Virtual PC the alert names the disk package, although the damage is in the
      // BaseDrive.vhd inside it.
      const QString disk = c.virtualPc ? "Sample Server Disk.vhdp" : "sample-linux.hdd";
      const QString text = alert->alert.informativeText;
      if (c.why.empty()) {
         EXPECT_TRUE(text.startsWith("The disk is \"" + disk + "\". ")) << text.toStdString();
      } else {
         EXPECT_TRUE(text.startsWith("The disk is \"" + disk + "\": " +
                                     QString::fromStdString(c.why)))
            << text.toStdString();
      }
      EXPECT_FALSE(window->convertAction()->isEnabled());
      ASSERT_TRUE(panels.answer(VMAlert_FirstButton));
      WaitForIdle();
      EXPECT_TRUE(window->sourceFilename().isEmpty());
      EXPECT_FALSE(window->convertAction()->isEnabled());
      EXPECT_EQ(fs::directory_iterator(), fs::directory_iterator(dir / "out"));
      fs::remove_all(folder);
   }
}

// Holds a run in mid-conversion at the normal font and again at 26 points, and measures the
// strip's parts while they are visible.
TEST_F(Alerts, TheStripShowsItsWholeLineAtAnyFontSize)
{
   std::string pvs = MakeParallels(dir / "machines/Sample Linux");
   MakeDirs(dir / "out");
   Start();
   // Ending as cancelled avoids a completion alert, keeps the source for the second round and
   // removes the bundle, so both rounds can use the same path.
   ScriptConversion(ReportsDiskUntilReleased(IMPORT_STATUS_CANCELLED));
   ASSERT_TRUE(Drop({pvs}));
   WaitForDetails();
   // 0 leaves the window's font as it is.
   for (int points : {0, 26}) {
      SCOPED_TRACE(points);
      if (points != 0) {
         QFont large = window->font();
         large.setPointSize(points);
         window->setFont(large);
      }
      release = false;
      Convert(dir / "out/Strip.torvanvm");
      ASSERT_NO_FATAL_FAILURE(WaitForDiskInStrip());
      // Lets pending layout changes take effect before any position or size is read.
      QApplication::processEvents();
      OCProgressPanel *strip = window->progressSheet();
      EXPECT_EQ("Converting Disk.vhdp…", strip->statusField()->text().toStdString());
      QWidget *view = window->progressView();
      for (QWidget *part : std::initializer_list<QWidget *>{
              strip->statusField(), strip->progressBar(), strip->actionButton()}) {
         SCOPED_TRACE(part->metaObject()->className());
         // Brings the part's corner into the strip's coordinates, since it may be nested deeper,
         // so that the strip's own rectangle can be compared with it.
         QRect shown(part->mapTo(view, QPoint(0, 0)), part->size());
         EXPECT_TRUE(view->rect().contains(shown));
         // A part can lie within the strip and still be squeezed, cutting off its text; this check
         // catches that.
         EXPECT_GE(part->height(), part->sizeHint().height());
      }
      release = true;
      WaitForIdle();
   }
}

TEST_F(Alerts, AfterEveryConversionTheWindowIsAsTallAsBefore)
{
   std::string pvs = MakeParallels(dir / "machines/Sample Linux");
   MakeDirs(dir / "out");
   Start();
   /* The strip's animations are longer than these runs, so one starts before the last has
    * ended. */
   window->setProgressAnimationMs(150);
   ScriptConversion(ReportsDiskUntilReleased(IMPORT_STATUS_SUCCESS));
   const int before = window->height();
   int number = 0;
   for (const char *run : {"a conversion", "another", "a cancel", "one more"}) {
      SCOPED_TRACE(run);
      bool cancel = std::string(run) == "a cancel";
      // A completed conversion leaves the window without a source, a cancelled one keeps it. The
      // run after the cancel therefore needs no new drop.
      if (window->sourceFilename().isEmpty()) {
         ASSERT_TRUE(Drop({pvs}));
         WaitForDetails();
      }
      // Already true before Convert for the runs that shall complete, so they end almost at once.
      // For the cancelled run it stays false, and only the NO from the strip's button ends it.
      release = !cancel;
      Convert(dir / ("out/Case " + std::to_string(++number) + ".torvanvm"));
      if (cancel) {
         ASSERT_NO_FATAL_FAILURE(WaitForDiskInStrip());
         window->progressSheet()->actionButton()->click();
      } else {
         ASSERT_NE(nullptr, WaitForAlert("Conversion complete"));
         ASSERT_TRUE(panels.answer(VMAlert_Other));
      }
      WaitForIdle();
      EXPECT_TRUE(QTest::qWaitFor([&] { return window->height() == before; }, 2000));
      // Twice the 150 ms of the animation, so one that is late and moves the height again would
      // show in the check below.
      QTest::qWait(300);
      EXPECT_EQ(before, window->height());
   }
}

// The run finishes while the quit question is on screen. Its completion must wait for the answer:
// Continue then shows the completion alert and keeps the bundle, while Quit removes the finished
// bundle before the application ends.
TEST_F(Alerts, TheQuitQuestionKeepsTheAnswerItWasGivenWhenTheRunEndsMeanwhile)
{
   std::string pvs = MakeParallels(dir / "machines/Sample Linux");
   MakeDirs(dir / "out");
   std::string bundle = dir / "out/Waiting.torvanvm";
   // Continue comes first because it expects no quits so far, and the count is not reset between
   // the rounds.
   for (int answer : {VMAlert_Default, VMAlert_Alternate}) {
      SCOPED_TRACE(answer == VMAlert_Default ? "Continue conversion" : "Quit");
      ASSERT_NO_FATAL_FAILURE(StartConversionShowingItsDisk(pvs, bundle));
      size_t asked = panels.requests().size();
      window->requestQuit();
      ASSERT_NE(nullptr, WaitForAlert("Conversion in progress"));
      release = true;
      ASSERT_TRUE(QTest::qWaitFor([&] { return !window->converter()->isRunning(); }, 10000));
      // Gives the window time to handle the end of the run. An alert put up too early would appear
      // now and be found by the checks below.
      QTest::qWait(50);
      /* The question is still the one on screen. */
      EXPECT_NE(nullptr, WaitForAlert("Conversion in progress", 0));
      EXPECT_FALSE(AlertAsked("Conversion complete", asked));
      EXPECT_TRUE(fs::is_directory(bundle));
      ASSERT_TRUE(panels.answer(answer));
      if (answer == VMAlert_Alternate) {
         EXPECT_EQ(1, terminations);
         EXPECT_FALSE(bundleAtQuit);
      } else {
         ASSERT_NE(nullptr, WaitForAlert("Conversion complete"));
         EXPECT_EQ(0, terminations);
         ASSERT_TRUE(panels.answer(VMAlert_Other));
         EXPECT_TRUE(fs::is_directory(bundle));
         // Leaves the path free for the second round, which converts into the same bundle.
         fs::remove_all(bundle);
      }
      CloseWindow();
   }
}

// The strip must change as soon as the user has answered, without waiting for the run to notice.
// Each round also checks that the run ends, its bundle goes, and the application quits only if
// that was asked.
TEST_F(Alerts, AfterCancelOrQuitTheStripSaysTheRunIsStopping)
{
   std::string pvs = MakeParallels(dir / "machines/Sample Linux");
   MakeDirs(dir / "out");
   std::string bundle = dir / "out/Stopping.torvanvm";
   struct Case {
      const char *what;
      bool cancel;   /* else Quit in the quit question */
      bool quitAfter;
   } cases[] = {
      {"Cancel", true, false},
      {"Quit", false, false},
      {"Cancel, then a quit, which asks nothing", true, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_NO_FATAL_FAILURE(StartConversionShowingItsDisk(pvs, bundle));
      OCProgressPanel *strip = window->progressSheet();
      if (c.cancel) {
         strip->actionButton()->click();
      } else {
         window->requestQuit();
         ASSERT_NE(nullptr, WaitForAlert("Conversion in progress"));
         ASSERT_TRUE(panels.answer(VMAlert_Alternate));
      }
      /* Before the run has seen the answer. */
      EXPECT_EQ("Stopping conversion…", strip->statusField()->text().toStdString());
      EXPECT_FALSE(strip->actionButton()->isEnabled());
      // With its maximum at 0 as well as its minimum, a QProgressBar shows a moving busy indicator
      // instead of a fixed share.
      EXPECT_EQ(0, strip->progressBar()->maximum()) << "a frozen bar";
      if (c.quitAfter) {
         size_t asked = panels.requests().size();
         window->requestQuit();
         EXPECT_EQ(asked, panels.requests().size());
      }
      // False only for the plain Cancel. Both a Quit in the question and a quit asked after Cancel
      // end the application once the run has stopped.
      bool quits = !c.cancel || c.quitAfter;
      ASSERT_TRUE(QTest::qWaitFor([&] { return !window->converter()->isRunning(); }, 10000));
      EXPECT_TRUE(QTest::qWaitFor([&] { return terminations == (quits ? 1 : 0); }, 5000));
      EXPECT_FALSE(fs::exists(bundle));
      if (!quits) {
         WaitForIdle();
         EXPECT_TRUE(window->progressView()->isHidden());
      }
      CloseWindow();
      // Two of the rounds end in a quit, and each expects to count from 0.
      terminations = 0;
   }
}

TEST_F(Alerts, ACompletionWithAdviceKeepsTheBundle)
{
   std::string pvs = MakeParallels(dir / "machines/Sample Linux");
   MakeDirs(dir / "out");
   Start();
   ScriptConversion([](const EngineCall &call) {
      ImportStatus status = call.Real();
      // Only a success is turned into the status that carries advice. A real failure passes
      // through, so it cannot be mistaken for the case under test.
      return status == IMPORT_STATUS_SUCCESS ? IMPORT_STATUS_FILE_NOT_SUPPLIED : status;
   });
   ASSERT_TRUE(Drop({pvs}));
   WaitForDetails();
   std::string bundle = dir / "out/Advised.torvanvm";
   Convert(bundle);
   const auto *done = WaitForAlert(VMAppText_Localized("Conversion complete"));
   ASSERT_NE(nullptr, done);
   QString advice = VMAppText_Localized("Suggestion10", "ImportError");
   // Makes sure that there is a text behind the key. If the lookup gave back the key itself, the
   // next check would compare it with itself and prove nothing.
   ASSERT_NE("Suggestion10", advice);
   EXPECT_TRUE(done->alert.informativeText.startsWith(advice + " "))
      << done->alert.informativeText.toStdString();
   EXPECT_TRUE(
      done->alert.informativeText.contains("\"Advised.torvanvm\" has been created in out."))
      << done->alert.informativeText.toStdString();
   // The window no longer counts the bundle as one it would have to remove, although the run did
   // not end with plain success.
   EXPECT_TRUE(window->createdBundlePath().isEmpty());
   ASSERT_TRUE(panels.answer(VMAlert_Other));
   EXPECT_TRUE(HasEntryEndingIn(bundle, ".tvx"));
   EXPECT_EQ(0, terminations);
}

// Goes through the panel twice with the same source, first cancelling and then choosing the disk,
// and lastly converts to see that the chosen place is remembered.
TEST_F(Alerts, TheMissingDiskPanelAcceptsOnlyTheDisksNameAndRemembersTheAnswer)
{
   OMBREL_REQUIRE_QEMU();
   std::string vpc = MakeVirtualPCAway(dir / "machines");
   std::string pvs = MakeParallels(dir / "machines/Sample Linux");
   MakeDirs(dir / "out");
   Start();

   /* Cancel: no answer kept, the source cleared. */
   ASSERT_TRUE(Drop({vpc}));
   const auto *panel = WaitForQuestionPanel();
   ASSERT_NE(nullptr, panel);
   EXPECT_EQ((QStringList{"vhdp"}), panel->panel.fileTypes);
   EXPECT_TRUE(panel->panel.canChooseDirectories);
   EXPECT_TRUE(panel->panel.treatsFilePackagesAsDirectories);
   EXPECT_EQ("Choose", panel->panel.prompt);
   EXPECT_TRUE(panel->panel.message.startsWith(
      "Could not find Sample Server Disk.vhdp, originally located at:\n"
      "/Users/sample/Documents/Virtual PC List/Sample Server.vpc7.\n"))
      << panel->panel.message.toStdString();
   // Letter case does not matter, but the whole file name must match: another name is refused, and
   // so is the right one with ".old" after it.
   struct Name {
      std::string path;
      bool valid;
   } names[] = {
      {MovedDisk(), true},
      {dir / "moved/SAMPLE SERVER DISK.VHDP", true},
      {dir / "moved/Other Disk.vhdp", false},
      {dir / "moved/Sample Server Disk.vhdp.old", false},
   };
   for (const Name &name : names) {
      EXPECT_EQ(name.valid, panel->panel.isValidFilename(Q(name.path))) << name.path;
   }
   /* The information run waits on the panel: nothing else may start a run. */
   EXPECT_EQ(0, window->convertPhase());
   EXPECT_FALSE(Drop({pvs}));
   EXPECT_FALSE(window->applicationOpenFile(Q(pvs)));
   EXPECT_FALSE(window->openAction()->isEnabled());
   EXPECT_FALSE(window->convertAction()->isEnabled());
   ASSERT_TRUE(panels.answer(VMPanel_Cancel));
   WaitForIdle();
   EXPECT_TRUE(window->sourceFilename().isEmpty());
   EXPECT_EQ(0, window->rowCount());
   EXPECT_FALSE(window->convertAction()->isEnabled());

   /* Chosen once, the disk's place serves the conversion without asking again. */
   ASSERT_TRUE(Drop({vpc}));
   // The panel comes up again for the same source, which shows that the cancelled one left no
   // answer behind.
   ASSERT_NE(nullptr, WaitForQuestionPanel());
   ASSERT_TRUE(panels.answer(VMPanel_OK, Q(MovedDisk())));
   WaitForDetails();
   EXPECT_EQ(Q(vpc), window->sourceFilename());
   std::string bundle = dir / "out/Sample Server.torvanvm";
   Convert(bundle);
   ASSERT_NE(nullptr, WaitForAlert(VMAppText_Localized("Conversion complete")));
   // One for the cancelled drop and one for the answered drop. A third would mean that the
   // conversion had asked again.
   EXPECT_EQ(2, PanelsAskingFor("vhdp"));
   EXPECT_TRUE(HasEntryEndingIn(bundle, ".vmdk"));
   ASSERT_TRUE(panels.answer(VMAlert_Other));
}

TEST_F(Alerts, AMissingDiskWithoutAFileNameAsksWithoutEndingTheApplication)
{
   OMBREL_REQUIRE_QEMU();
   /* A configuration may name no file at all; the panel then has no name to accept. */
   std::string vpc = MakeVirtualPCAway(dir / "machines", "file://localhost/");
   Start();
   ASSERT_TRUE(Drop({vpc}));
   const auto *panel = WaitForQuestionPanel();
   ASSERT_NE(nullptr, panel);
   // With no name to compare, nothing is accepted, neither a real disk nor a folder; cancelling is
   // the way out.
   EXPECT_FALSE(panel->panel.isValidFilename(Q(MovedDisk())));
   EXPECT_FALSE(panel->panel.isValidFilename(Q(dir / "moved")));
   ASSERT_TRUE(panels.answer(VMPanel_Cancel));
   WaitForIdle();
   EXPECT_TRUE(window->sourceFilename().isEmpty());
   EXPECT_EQ(0, terminations);
}

// A scripted conversion asks for the disc and notes what the window answered. Each round checks
// the panel's filters and then ends it by a choice, a cancel or a quit.
TEST_F(Alerts, TheDiscPanelTakesADiscWithDriversOrADiskImage)
{
   std::string pvs = MakeParallels(dir / "machines/Sample Linux");
   const std::string discs = dir / "discs";
   MakeDirs(discs + "/Top");
   WriteFile(discs + "/Top/AUTORUN.INF", "[autorun]\n");
   MakeDirs(discs + "/Deep/sub");
   WriteFile(discs + "/Deep/sub/autorun.inf", "[autorun]\n");
   MakeDirs(discs + "/Plain");
   for (const char *file : {"a.ISO", "b.Dmg", "c.iso", "d.img"}) {
      WriteFile(discs + "/" + file, "image");
   }
   MakeDirs(dir / "out");
   // Guards the two variables below, which the script writes from within the run and the test
   // reads.
   std::mutex answerLock;
   std::string discAnswer;
   bool discYes = false;
   Start();
   ScriptConversion([&](const EngineCall &call) {
      char *slot = nullptr;
      // The window puts the chosen path into slot, which the script then owns and frees. It stays
      // null when nothing was chosen, and free accepts that.
      Bool yes = call.Ask(IMPORT_STEP_REQUEST_FILE, &slot);
      std::lock_guard<std::mutex> hold(answerLock);
      discAnswer = slot != nullptr ? slot : "";
      discYes = yes != FALSE;
      free(slot);
      // Success without writing a file is enough here: the bundle folder checked below was already
      // made by the window.
      return yes ? IMPORT_STATUS_SUCCESS : IMPORT_STATUS_CANCELLED;
   });
   struct Case {
      const char *what;
      int code;           /* -2: a quit instead */
      std::string path;
   } cases[] = {
      {"a disc with drivers chosen", VMPanel_OK, discs + "/Top"},
      {"cancelled", VMPanel_Cancel, ""},
      {"a quit while the panel is up", -2, ""},
   };
   int number = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Dropped anew in each round, since a completed conversion leaves the window without a
      // source.
      ASSERT_TRUE(Drop({pvs}));
      WaitForDetails();
      std::string bundle = dir / ("out/Case " + std::to_string(++number) + ".torvanvm");
      Convert(bundle);
      const auto *panel = WaitForQuestionPanel();
      ASSERT_NE(nullptr, panel);
      EXPECT_EQ("Choose", panel->panel.prompt);
      EXPECT_TRUE(panel->panel.canChooseDirectories);
      EXPECT_TRUE(panel->panel.fileTypes.isEmpty());
      EXPECT_TRUE(panel->panel.message.startsWith("Conversion needs to install drivers"));
      // shown and valid are separate on purpose. A folder without drivers at its top stays
      // visible, so that the user can go down into it, but cannot be chosen. Image extensions
      // count in any letter case, and other files are hidden.
      struct Entry {
         std::string path;
         bool shown, valid;
      } entries[] = {
         {discs + "/Top", true, true},
         {discs + "/Deep", true, false},   /* its autorun.inf is one folder down */
         {discs + "/Deep/sub", true, true},
         {discs + "/Plain", true, false},
         {discs + "/a.ISO", true, true},
         {discs + "/b.Dmg", true, true},
         {discs + "/c.iso", true, true},
         {discs + "/d.img", false, false},
      };
      for (const Entry &entry : entries) {
         EXPECT_EQ(entry.shown, panel->panel.shouldShowFilename(Q(entry.path))) << entry.path;
         EXPECT_EQ(entry.valid, panel->panel.isValidFilename(Q(entry.path))) << entry.path;
      }
      /* A drop while the conversion waits on the panel is refused. */
      EXPECT_FALSE(Drop({pvs}));
      EXPECT_FALSE(window->applicationOpenFile(Q(pvs)));
      if (c.code == -2) {
         QuitDuringQuestion(bundle, false);
         std::lock_guard<std::mutex> hold(answerLock);
         EXPECT_FALSE(discYes);
         // The helper has already ended the run and seen the quit, so there is no panel left to
         // answer.
         continue;
      }
      ASSERT_TRUE(panels.answer(c.code, Q(c.path)));
      if (c.code == VMPanel_OK) {
         ASSERT_NE(nullptr, WaitForAlert(VMAppText_Localized("Conversion complete")));
         std::lock_guard<std::mutex> hold(answerLock);
         EXPECT_TRUE(discYes);
         // The path must arrive in the engine's slot exactly as it was chosen.
         EXPECT_EQ(c.path, discAnswer);
         EXPECT_TRUE(fs::is_directory(bundle));
      } else {
         WaitForIdle();
         std::lock_guard<std::mutex> hold(answerLock);
         EXPECT_FALSE(discYes);
         EXPECT_FALSE(fs::exists(bundle));
         EXPECT_EQ(Q(pvs), window->sourceFilename());
      }
      if (c.code == VMPanel_OK) {
         // The completion alert has to go before the next round can drop its source.
         ASSERT_TRUE(panels.answer(VMAlert_Other));
      }
   }
}

}  // namespace
