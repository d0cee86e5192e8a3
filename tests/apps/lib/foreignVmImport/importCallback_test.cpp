/*
 * Checks the functions that turn stages of an import into callback reports and turn the callback's
 * answers into results. Most of them throw an ImportException on refusal, with status 3, while the
 * disk progress report hands the answer back to its caller. Questions pass a slot through auxData,
 * which the callback fills with a heap string that the importer takes over. A Recorder plays the
 * user and a FakeReader plays the source, so most tests need no files; only the required space is
 * computed from real disk images.
 */
#include "foreignVmImport/importCallback.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "engineTestSupport.h"

namespace {

using enginetest::FakeReader;
using enginetest::Recorder;
using enginetest::StatusOf;

ForeignDiskInfo
Disk(const std::string &path, bool unreachable)
{
   ForeignDiskInfo info;
   info.path = path;
   info.unreachable = unreachable;
   info.startConnected = true;
   return info;
}

TEST(DiskProgress, PercentOfTheRunAndTheDiskPath)
{
   // Disk progress fills the stretch from 5 to 95 as 5 + percent * 9 / 10 in whole numbers: 1
   // gives 5 + 0 = 5, 55 gives 5 + 49 = 54 and 99 gives 5 + 89 = 94.
   const struct {
      int diskPercent;
      uint32 runPercent;
   } cases[] = {{0, 5}, {1, 5}, {2, 6}, {55, 54}, {99, 94}, {100, 95}};

   Recorder recorder;
   const char *seenPath = NULL;
   recorder.answer = [&](const ImportProgress &p) {
      // For this step auxData points to a path pointer, not to the characters themselves, hence
      // the extra dereference.
      seenPath = *static_cast<const char **>(p.auxData);
      return TRUE;
   };
   for (const auto &c : cases) {
      recorder.reports.clear();
      EXPECT_TRUE(DiskProgressCallback("/src/a.hdd", c.diskPercent, Recorder::Callback,
                                       &recorder));
      ASSERT_EQ(1u, recorder.reports.size());
      EXPECT_EQ(IMPORT_STEP_DISK_PROGRESS, recorder.reports[0].step);
      EXPECT_EQ(c.runPercent, recorder.reports[0].percent) << c.diskPercent;
      EXPECT_STREQ("/src/a.hdd", seenPath);
   }
}

TEST(DiskProgress, AnswerIsHandedBackNeverThrown)
{
   Recorder recorder;
   recorder.noStep = IMPORT_STEP_DISK_PROGRESS;
   EXPECT_FALSE(DiskProgressCallback("/a.hdd", 10, Recorder::Callback, &recorder));
   // Without a callback the answer is TRUE, so a conversion nobody watches goes on.
   EXPECT_TRUE(DiskProgressCallback("/a.hdd", 10, NULL, NULL));
}

TEST(StepSenders, FixedStepsAndFalseMeansCancelled)
{
   const struct {
      std::function<void(ImportCallback, void *)> send;
      int32 step;
      uint32 percent;
   } senders[] = {
      {ImportStartCallback, 0, 0},
      {ConversionStartCallback, 4, 5},
      {ReconfigStartCallback, 6, 95},
      {HelperRunningCallback, 7, 95},
   };
   for (const auto &s : senders) {
      Recorder recorder;
      // The recorder's noStep is still -1 here, which matches no step, so the first call is
      // answered with TRUE and must not throw.
      s.send(Recorder::Callback, &recorder);
      ASSERT_EQ(1u, recorder.reports.size());
      EXPECT_EQ(s.step, recorder.reports[0].step);
      EXPECT_EQ(s.percent, recorder.reports[0].percent);

      recorder.noStep = s.step;
      EXPECT_EQ(3, StatusOf([&] { s.send(Recorder::Callback, &recorder); })) << s.step;
      // StatusOf gives -1 when the call returns normally: a missing callback counts as agreement.
      EXPECT_EQ(-1, StatusOf([&] { s.send(NULL, NULL); })) << s.step;
   }
}

TEST(PathQuestions, AnswersAreTakenOverOrGiveTheirStatus)
{
   const struct {
      std::function<std::string(ImportCallback, void *)> ask;
      int32 step;
      ImportStatus unanswered;
   } questions[] = {
      {AskDestinationCallback, IMPORT_STEP_ASK_DESTINATION, 4},
      {RequestFileCallback, IMPORT_STEP_REQUEST_FILE, 10},
   };
   for (const auto &q : questions) {
      Recorder recorder;
      // The lambda captures answerText and result by reference, so changing them below changes the
      // next answer without installing a new callback.
      const char *answerText = "/answer/x.torvanvm";
      Bool result = TRUE;
      recorder.answer = [&](const ImportProgress &p) {
         char **slot = static_cast<char **>(p.auxData);
         // The slot must arrive as NULL; otherwise a callback that leaves it alone could not be
         // told from one that answered.
         EXPECT_EQ(nullptr, *slot);
         *slot = answerText != NULL ? strdup(answerText) : NULL;
         return result;
      };
      EXPECT_EQ("/answer/x.torvanvm", q.ask(Recorder::Callback, &recorder));
      EXPECT_EQ(q.step, recorder.reports.back().step);

      // An empty string and NULL both count as unanswered, even though the callback returned TRUE.
      answerText = "";
      EXPECT_EQ(q.unanswered, StatusOf([&] { (void)q.ask(Recorder::Callback, &recorder); }));
      answerText = NULL;
      EXPECT_EQ(q.unanswered, StatusOf([&] { (void)q.ask(Recorder::Callback, &recorder); }));
      /* An answer that comes with NO is freed and not used. */
      answerText = "/ignored";
      result = FALSE;
      // The refusal outranks the text in the slot: the result is 3, neither the path nor the
      // unanswered status.
      EXPECT_EQ(3, StatusOf([&] { (void)q.ask(Recorder::Callback, &recorder); }));
      EXPECT_EQ(q.unanswered, StatusOf([&] { (void)q.ask(NULL, NULL); }));
   }
}

TEST(UnreachableDisks, EachIsAskedAndTheReaderTold)
{
   FakeReader reader;
   reader.disks = {Disk("/gone/a.vhdp", true), Disk("/here/b.vhdp", false),
                   Disk("/gone/c.vhdp", true)};
   Recorder recorder;
   std::vector<std::string> asked;
   recorder.answer = [&](const ImportProgress &p) {
      auto *question = static_cast<UnreachableDiskQuestion *>(p.auxData);
      asked.push_back(question->diskPath);
      EXPECT_EQ(nullptr, question->newPath);
      // Only the first question gets a path. The second is left open, which ends the call with 19.
      if (asked.size() == 1) {
         question->newPath = strdup("/found/a.vhdp");
      }
      return TRUE;
   };

   EXPECT_EQ(19, StatusOf([&] { UnreachableDiskCallback(Recorder::Callback, &recorder, reader); }));
   EXPECT_EQ((std::vector<std::string>{"/gone/a.vhdp", "/gone/c.vhdp"}), asked);
   EXPECT_EQ((std::vector<int32>{9, 9}), recorder.Steps());
   // The first answer had already reached the reader when the second question failed, and it is
   // not taken back.
   ASSERT_EQ(1u, reader.pathsSet.size());
   EXPECT_EQ(Disk("/gone/a.vhdp", true), reader.pathsSet[0].first);
   EXPECT_EQ("/found/a.vhdp", reader.pathsSet[0].second);
}

TEST(UnreachableDisks, NoAnswerOrNoCallback)
{
   FakeReader reader;
   reader.disks = {Disk("/gone/a.vhdp", true)};
   reader.cdroms = {Disk("/gone/cd.iso", true)};   /* CD drives are never asked about */

   Recorder recorder;
   recorder.answer = [](const ImportProgress &p) {
      static_cast<UnreachableDiskQuestion *>(p.auxData)->newPath = strdup("/found/a.vhdp");
      return FALSE;
   };
   EXPECT_EQ(3, StatusOf([&] { UnreachableDiskCallback(Recorder::Callback, &recorder, reader); }));
   // A path that comes together with a refusal must not be passed on to the reader.
   EXPECT_TRUE(reader.pathsSet.empty());
   EXPECT_EQ(19, StatusOf([&] { UnreachableDiskCallback(NULL, NULL, reader); }));

   reader.disks = {Disk("/here/a.vhdp", false)};
   EXPECT_EQ(-1, StatusOf([&] { UnreachableDiskCallback(NULL, NULL, reader); }));
}

TEST(UndoDisks, NoDiskNoQuestion)
{
   FakeReader reader;
   // With no disk to look at, the call returns even without a callback.
   EXPECT_EQ(-1, StatusOf([&] { IgnoreUndoDiskCallback(NULL, NULL, reader); }));
}

TEST(UndoDisks, UnknownDiskFormatIsNine)
{
   FakeReader reader;
   reader.disks = {Disk("/src/disk.vhd", false)};
   Recorder recorder;
   EXPECT_EQ(9, StatusOf([&] { IgnoreUndoDiskCallback(Recorder::Callback, &recorder, reader); }));
   // The unknown format is noticed before anything is reported, so the user sees no question about
   // such a disk.
   EXPECT_TRUE(recorder.reports.empty());
}

TEST(ParsedConfig, RecordFollowsTheReader)
{
   FakeReader reader;
   reader.name = "Box";
   reader.guestOS = 154;
   reader.memory = 768;
   reader.sound = 1;
   reader.usb = 2;
   // The record packs adapters in list order: the second entry, numbered 3, lands in slot 1 with
   // type 1 and not connected.
   reader.networks = {{0, true, 2}, {3, false, 1}};
   reader.floppies = {{0, false, "boot.img"}};
   reader.cdroms = {Disk("", false), Disk("/isos/x.iso", false)};
   reader.cdroms[1].startConnected = false;

   Recorder recorder;
   // The expectations sit inside the callback and would be skipped silently if it did not run;
   // this flag proves that it did.
   bool checked = false;
   recorder.answer = [&](const ImportProgress &p) {
      const auto &d = *static_cast<ParsedConfigData *>(p.auxData);
      EXPECT_STREQ("Box", d.name);
      EXPECT_EQ(154, d.guestOS);
      EXPECT_EQ(768, d.memsize);
      EXPECT_EQ(1, d.sound);
      EXPECT_EQ(2, d.usb);
      EXPECT_EQ(2, d.numNetworks);
      EXPECT_EQ(2, d.networkTypes[0]);
      EXPECT_EQ(1, d.networkTypes[1]);
      EXPECT_TRUE(d.networkConnected[0]);
      EXPECT_FALSE(d.networkConnected[1]);
      EXPECT_EQ(1, d.numFloppies);
      EXPECT_STREQ("boot.img", d.floppyFiles[0]);
      EXPECT_FALSE(d.floppyConnected[0]);
      EXPECT_EQ(2, d.numCdroms);
      EXPECT_STREQ("", d.cdromPaths[0]);
      EXPECT_STREQ("/isos/x.iso", d.cdromPaths[1]);
      EXPECT_TRUE(d.cdromConnected[0]);
      EXPECT_FALSE(d.cdromConnected[1]);
      EXPECT_EQ(0, d.numDisks);
      EXPECT_EQ(0, d.requiredMB);
      checked = true;
      return FALSE;
   };
   ImportOptions options = {FALSE, TRUE, FALSE};
   EXPECT_EQ(3, StatusOf([&] { ParsedConfigCallback(Recorder::Callback, &recorder, options, reader); }));
   EXPECT_TRUE(checked);
   EXPECT_EQ((std::vector<int32>{1}), recorder.Steps());

   /* Without a callback nothing is read, so not even a disk of unknown format fails. */
   reader.disks = {Disk("/src/disk.vhd", false)};
   EXPECT_EQ(-1, StatusOf([&] { ParsedConfigCallback(NULL, NULL, options, reader); }));
   EXPECT_EQ(9, StatusOf([&] { ParsedConfigCallback(Recorder::Callback, &recorder, options, reader); }));
}

TEST(ParsedConfig, RequiredSpaceHoldsEveryByteOfEachDisk)
{
   /* Plain Parallels disks, whose size on disk and capacity are their file size. */
   enginetest::TempDir dir;
   // One cylinder is 516,096 bytes, a little under half a megabyte, so one cylinder and three
   // cylinders both leave a fraction to round.
   const uint64 cylinder = 16 * 63 * 512;
   const struct {
      const char *name;
      uint64 bytes;
   } files[] = {{"small.hdd", cylinder}, {"whole.hdd", 2 * 1048576}, {"three.hdd", 3 * cylinder}};
   for (const auto &f : files) {
      enginetest::WriteFile(dir / f.name, std::string(f.bytes, 'x'));
   }
   // The values tell rounding per disk from rounding the sum. Three cylinders are 1,548,288 bytes
   // and count as 2 MB, so two such disks need 4, while their sum rounded once would give 3. All
   // three files need 1 + 2 + 2 = 5, where the rounded sum would give 4.
   const struct {
      const char *what;
      std::vector<std::string> disks;
      int32 requiredMB;
      int32 firstCapacityMB;   /* the capacity shown stays rounded down */
   } cases[] = {
      {"less than one MB", {"small.hdd"}, 1, 0},
      {"exactly two MB", {"whole.hdd"}, 2, 2},
      {"each disk rounded on its own", {"three.hdd", "three.hdd"}, 4, 1},
      {"all together", {"small.hdd", "whole.hdd", "three.hdd"}, 5, 0},
   };
   // Size on disk and capacity agree for these files, so the same numbers are expected with and
   // without preallocation.
   for (Bool preallocate : {FALSE, TRUE}) {
      for (const auto &c : cases) {
         SCOPED_TRACE(std::string(c.what) + (preallocate ? ", preallocated" : ""));
         FakeReader reader;
         for (const std::string &name : c.disks) {
            reader.disks.push_back(Disk(dir / name, false));
         }
         Recorder recorder;
         // Starting at -1, which no case expects, makes a callback that did not run show up as a
         // mismatch.
         int32 required = -1;
         int32 firstCapacity = -1;
         recorder.answer = [&](const ImportProgress &p) {
            const auto &d = *static_cast<ParsedConfigData *>(p.auxData);
            required = d.requiredMB;
            firstCapacity = d.diskSizesMB[0];
            return FALSE;
         };
         ImportOptions options = {preallocate, TRUE, FALSE};
         EXPECT_EQ(3, StatusOf([&] {
            ParsedConfigCallback(Recorder::Callback, &recorder, options, reader);
         }));
         EXPECT_EQ(c.requiredMB, required);
         EXPECT_EQ(c.firstCapacityMB, firstCapacity);
      }
   }
}

}  // namespace
