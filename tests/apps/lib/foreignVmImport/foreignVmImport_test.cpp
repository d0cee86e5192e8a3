/*
 * Runs the whole import through ForeignVmImport_Import and checks the returned status, the order
 * of the reports and what is left in the destination folder. Each test writes a small .pvs source
 * into the fixture's temporary folder, starts the run through the fixture and then reads the
 * Recorder and the bundle. The runs share one support record, which points into strings of the
 * fixture. A folder that already holds the target configuration is refused with 11, so tests that
 * import repeatedly use fresh folders or remove the result.
 */
#include "foreignVmImport/foreignVmImport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "engineTestSupport.h"

namespace {

using enginetest::Exists;
using enginetest::ListDir;
using enginetest::ReadFile;
using enginetest::Recorder;
using enginetest::TempDir;
using enginetest::WriteFile;

const char templateText[] = "# run template\n";

/* Whole runs on Parallels sources without hard disks. */
class ImportRun : public ::testing::Test {
protected:
   // The support record keeps bare pointers into templatePath and helperPath, so both strings must
   // be set before it is filled and stay unchanged until the test ends.
   void SetUp() override
   {
      templatePath = dir / "template.tvx";
      WriteFile(templatePath, templateText);
      support = enginetest::SupportWithTemplate(templatePath);
      /* A helper folder but no engine executable: the helper leaves no verdict (18). */
      helperPath = dir / "helper";
      mkdir(helperPath.c_str(), 0777);
      support.pathHelperVm = helperPath.c_str();
      mkdir((dir / "src").c_str(), 0777);
      source = dir / "src/vm.pvs";
      bundle = dir / "Out.torvanvm";
      mkdir(bundle.c_str(), 0777);
   }

   // The extra text follows the OS type line directly, so it can add keys to [System] or open a
   // section of its own.
   void WriteSource(int osType, const std::string &extra = "")
   {
      WriteFile(source, "[System]\nParallels VM Name = vm\nMemory = 256\nOS Type = " +
                           std::to_string(osType) + "\n" + extra);
   }

   // A NULL recorder means that no callback is passed at all, which is a different case from a
   // callback that agrees to everything.
   ImportStatus Run(Recorder *recorder, const char *dest, const ImportOptions *options)
   {
      return ForeignVmImport_Import(source.c_str(), dest, options, &support,
                                    recorder != NULL ? Recorder::Callback : NULL, recorder);
   }

   TempDir dir;
   std::string templatePath;
   std::string helperPath;
   ImportSupportInfo support;
   std::string source;
   std::string bundle;
   // The third option decides whether a suspended source is accepted; FALSE gives 15 for one, just
   // as passing no options does.
   const ImportOptions defaults = {FALSE, TRUE, FALSE};
};

TEST_F(ImportRun, StepSequencesOfSuccessfulRuns)
{
   const struct {
      int osType;
      std::vector<int32> steps;
      ImportStatus status;
   } cases[] = {
      {149, {0, 1, 4}, 0},      /* Linux: no helper */
      {131, {0, 1, 4}, 0},      /* Windows 98 is not of the NT family */
      {135, {0, 1, 4, 6}, 18},  /* Windows XP: the helper runs */
      {0, {0, 1, 4, 6}, 18},    /* unknown guest: the helper decides */
   };
   for (const auto &c : cases) {
      WriteSource(c.osType);
      // The configuration takes its name from the folder: os149.torvanvm receives os149.tvx.
      std::string folder = dir / ("os" + std::to_string(c.osType) + ".torvanvm");
      mkdir(folder.c_str(), 0777);
      Recorder recorder;
      EXPECT_EQ(c.status, Run(&recorder, folder.c_str(), &defaults)) << c.osType;
      EXPECT_EQ(c.steps, recorder.Steps()) << c.osType;
      // Percentages go by position in the run, so shorter runs use only the front: steps 0, 1, 4
      // carry 0, 0, 5, and a step 6 after them carries 95.
      std::vector<uint32> percents = {0, 0, 5, 95};
      for (size_t i = 0; i < recorder.reports.size(); i++) {
         EXPECT_EQ(percents[i], recorder.reports[i].percent) << c.osType << " report " << i;
      }
      std::string tvx = ReadFile(folder + "/os" + std::to_string(c.osType) + ".tvx");
      // Position 0 means the template's text opens the file. The line break in front of memsize
      // below ties that match to the start of a line.
      EXPECT_EQ(0u, tvx.find(templateText)) << c.osType;
      EXPECT_NE(std::string::npos, tvx.find("\nmemsize = \"256\"\n")) << c.osType;
   }
}

TEST_F(ImportRun, EveryNoAnswerCancelsWithNothingWritten)
{
   // This guest type makes the run reach step 6, so each of the four reports can be refused in
   // turn. A refusal at step 6 must leave the bundle empty too, whereas a run ending with 18 keeps
   // its .tvx.
   WriteSource(135);
   for (int32 step : {0, 1, 4, 6}) {
      Recorder recorder;
      recorder.noStep = step;
      EXPECT_EQ(3, Run(&recorder, bundle.c_str(), &defaults)) << step;
      EXPECT_EQ(step, recorder.reports.back().step);
      EXPECT_TRUE(ListDir(bundle).empty()) << step;
   }
}

TEST_F(ImportRun, LockedAndSuspendedSources)
{
   const ImportOptions allow = {FALSE, TRUE, TRUE};
   const struct {
      bool locked;
      bool suspended;
      const ImportOptions *options;
      ImportStatus status;
   } cases[] = {
      {true, false, &defaults, 14},
      {true, true, &allow, 14},
      {true, true, &defaults, 14},
      {false, true, &defaults, 15},
      {false, true, NULL, 15},
      {false, true, &allow, 0},
   };
   WriteSource(149);
   for (const auto &c : cases) {
      // Both markers are named after vm.pvs and lie beside it: the lock adds a leading dot and
      // ".lock", the saved state replaces the extension. They are removed first so that no case
      // inherits them from the one before.
      std::string lock = dir / "src/.vm.pvs.lock";
      std::string saved = dir / "src/vm.sav";
      unlink(lock.c_str());
      unlink(saved.c_str());
      if (c.locked) {
         WriteFile(lock, "");
      }
      if (c.suspended) {
         WriteFile(saved, "");
      }
      std::string folder = dir / "s.torvanvm";
      mkdir(folder.c_str(), 0777);
      Recorder recorder;
      EXPECT_EQ(c.status, Run(&recorder, folder.c_str(), c.options))
         << c.locked << c.suspended;
      /* The checks come after the report, so the window can show what it refuses. */
      std::vector<int32> expected = {0, 1};
      if (c.status == 0) {
         expected.push_back(4);
      }
      EXPECT_EQ(expected, recorder.Steps());
      EXPECT_EQ(c.status == 0, Exists(folder + "/s.tvx"));
      // The next case uses the same folder, where a leftover s.tvx would turn its result into 11.
      unlink((folder + "/s.tvx").c_str());
   }
}

TEST_F(ImportRun, DestinationAskedWhenNotGiven)
{
   WriteSource(149);
   // NULL and "" both count as no destination, and without a callback there is nobody to ask, so
   // the run ends with 4.
   EXPECT_EQ(4, Run(NULL, NULL, &defaults));
   EXPECT_EQ(4, Run(NULL, "", &defaults));

   Recorder recorder;
   recorder.answer = [&](const ImportProgress &p) {
      if (p.currentStep == IMPORT_STEP_ASK_DESTINATION) {
         *static_cast<char **>(p.auxData) = strdup(bundle.c_str());
      }
      return TRUE;
   };
   EXPECT_EQ(0, Run(&recorder, NULL, &defaults));
   EXPECT_EQ((std::vector<int32>{0, 1, 2, 4}), recorder.Steps());
   EXPECT_TRUE(Exists(bundle + "/Out.tvx"));
}

TEST_F(ImportRun, NoCallbackRunsToTheEnd)
{
   WriteSource(135);
   EXPECT_EQ(18, Run(NULL, bundle.c_str(), NULL));
   std::string tvx = ReadFile(bundle + "/Out.tvx");
   EXPECT_NE(std::string::npos, tvx.find("\nguestOS = \"winxppro\"\n"));
}

TEST_F(ImportRun, InformationRunEndsCancelledWithNothingWritten)
{
   WriteSource(149, "[IDE devices]\nDisk 1:0 = 2\nDisk 1:0 enabled = 1\nDisk 1:0 media = 1\n");
   std::vector<std::string> before = ListDir(dir.Path());
   Recorder recorder;
   std::string shownName;
   recorder.answer = [&](const ImportProgress &p) {
      if (p.currentStep == IMPORT_STEP_PARSED_CONFIG) {
         // The name is copied while the callback runs, so the test does not depend on how long the
         // record lives.
         shownName = static_cast<ParsedConfigData *>(p.auxData)->name;
         // Refusing report 1 ends the run before the destination question of step 2, which is why
         // passing no destination does not give 4 here.
         return FALSE;
      }
      return TRUE;
   };
   EXPECT_EQ(3, Run(&recorder, NULL, &defaults));
   EXPECT_EQ((std::vector<int32>{0, 1}), recorder.Steps());
   EXPECT_EQ("vm", shownName);
   EXPECT_EQ(before, ListDir(dir.Path()));
   EXPECT_TRUE(ListDir(bundle).empty());
}

TEST_F(ImportRun, SourceFailures)
{
   Recorder recorder;
   // Without spaces around "=" the memory line does not count, and the source is refused with 7.
   // The .cfg file below has the accepted spelling and gets 7 for its extension instead.
   WriteFile(source, "[System]\nMemory=256\n");
   EXPECT_EQ(7, Run(&recorder, bundle.c_str(), &defaults));
   EXPECT_EQ((std::vector<int32>{0}), recorder.Steps());

   const std::string other = dir / "src/vm.cfg";
   WriteFile(other, "[System]\nMemory = 256\n");
   EXPECT_EQ(7, ForeignVmImport_Import(other.c_str(), bundle.c_str(), &defaults, &support,
                                       NULL, NULL));

   // A connected disk with neither a media nor an image line is refused with 16.
   WriteSource(149, "[IDE devices]\nDisk 0:0 = 1\nDisk 0:0 enabled = 1\n"
                    "Disk 0:0 connected = 1\n");
   EXPECT_EQ(16, Run(NULL, bundle.c_str(), &defaults));

   /* A disk that no disk kind serves fails when its size is asked for the report. */
   WriteSource(149, "[IDE devices]\nDisk 0:0 = 1\nDisk 0:0 enabled = 1\n"
                    "Disk 0:0 connected = 1\nDisk 0:0 media = 0\nDisk 0:0 image = xp.vhd\n");
   // The recorder still holds the report of the first run; without clearing it the steps would
   // read 0, 0.
   recorder.reports.clear();
   EXPECT_EQ(9, Run(&recorder, bundle.c_str(), &defaults));
   EXPECT_EQ((std::vector<int32>{0}), recorder.Steps());
   EXPECT_TRUE(ListDir(bundle).empty());
}

TEST_F(ImportRun, ExistingTargetConfigurationGivesEleven)
{
   WriteSource(149);
   WriteFile(bundle + "/Out.tvx", "kept\n");
   EXPECT_EQ(11, Run(NULL, bundle.c_str(), &defaults));
   EXPECT_EQ("kept\n", ReadFile(bundle + "/Out.tvx"));
}

TEST_F(ImportRun, MissingRequiredArgumentsAreFatal)
{
   // EXPECT_DEATH runs the call in a child process, so the assertion does not end the test
   // program. Options and callback may be NULL, as other runs show; only the source and the
   // support record are required.
   EXPECT_DEATH((void)ForeignVmImport_Import(NULL, bundle.c_str(), NULL, &support, NULL, NULL),
                "ASSERT apps/lib/foreignVmImport/foreignVmImport:");
   EXPECT_DEATH((void)ForeignVmImport_Import(source.c_str(), bundle.c_str(), NULL, NULL, NULL,
                                             NULL),
                "ASSERT apps/lib/foreignVmImport/foreignVmImport:");
}

}  // namespace
