/*
 * Whole conversions through the main window, offscreen, on the real engine: a Virtual PC
 * machine from the drop to the host application, the completion alert's other ends, and a
 * Windows guest whose helper machine runs on the stand-in engine, cancelled and quit midway.
 */
#include "qt/qtWidgetTestSupport.h"

#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <regex>

#include "desktopFixture.h"
#include "support/qemuTools.h"
#include "windowTestSupport.h"
#include "appWidgets/vmAppText.h"
#include "appWidgets/vmPanelServices.h"
#include "apps/import/desktop/ocOptions.h"
#include "apps/import/desktop/ocProgressPanel.h"
#include "apps/import/desktop/ocWindowController.h"

namespace {

using desktoptest::MakeDirs;
using desktoptest::WriteExecutable;
using desktoptest::WriteFile;
using enginetest::ReadFile;
using qttest::Q;
namespace fs = std::filesystem;

/* Every file below folder with its contents, to show that a run left it alone. */
std::map<std::string, std::string>
Snapshot(const std::string &folder)
{
   std::map<std::string, std::string> files;
   for (const auto &entry : fs::recursive_directory_iterator(folder)) {
      files[entry.path().string()] = entry.is_regular_file() ? ReadFile(entry.path()) : "<dir>";
   }
   return files;
}

class Flows : public desktoptest::WindowFixture {
protected:
   /* The host application's program: one that writes the document it is given to
    * <dir>/opened, or (recording false) a program that the bundle names but lacks. */
   void StandInHostApplication(bool recording)
   {
      WriteFile(Host("Info.plist"),
                desktoptest::InfoPlist({{"CFBundleIdentifier", OCStartUp_HostBundleIdentifier},
                                        {"CFBundleExecutable", "torvan-ombrel"}}));
      if (recording) {
         WriteFile(Host("torvan-ombrel"), "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" +
                                             (dir / "opened") + "'\n");
         chmod(Host("torvan-ombrel").c_str(), 0755);
      }
   }

   /* The stand-in engine as the host's engine, behaving as fixture says when it runs the
    * helper machine, which the importer polls every 50 ms. */
   void StandInEngine(const std::string &fixture)
   {
      fs::remove(Support("torvan-tvx"));
      fs::create_symlink(enginetest::StandInEnginePath(), Support("torvan-tvx"));
      WriteFile(Host("Resources/tiru-1.0.torvanvm/stand-in.fixture"), fixture);
      MakeDirs(dir / "user/Preferences/Torvan Ombrel");
      WriteFile(dir / "user/Preferences/Torvan Ombrel/preferences",
                "importer.helperPollMs = \"50\"\n");
   }

   std::string HelperCopy(const std::string &name)
   {
      return dir / ("user/Application Support/Torvan Ombrel/Virtual Machines/Helper/"
                    "tiru-1.0.torvanvm/" + name);
   }

   /* The sample Parallels machine as a Windows XP guest. */
   std::string MakeWindowsGuest(const std::string &folder, const char *cylinders)
   {
      std::string pvs = MakeParallels(folder, cylinders);
      std::string text = ReadFile(pvs);
      size_t at = text.find("OS Type = 149\n");
      EXPECT_NE(std::string::npos, at);
      WriteFile(pvs, text.replace(at, 14, "OS Type = 135\n"));
      return pvs;
   }

   /* Convert with the save panel answered by bundle. */
   void Convert(const std::string &bundle)
   {
      panels.queueAnswer(VMPanel_OK, Q(bundle));
      window->startConversion();
      ASSERT_TRUE(QTest::qWaitFor([&] { return window->createdBundlePath() == Q(bundle); },
                                  5000));
   }

   /* The panel or alert open now has ended, and so has the information run it started. */
   void WaitForPanelAndDetails()
   {
      ASSERT_TRUE(QTest::qWaitFor([&] { return panels.openCount() == 0; }, 5000));
      WaitForDetails();
   }

   /* The helper machine's process, once it runs. */
   pid_t WaitForHelper()
   {
      pid_t pid = 0;
      EXPECT_TRUE(QTest::qWaitFor([&] {
         pid = pid_t(atol(ReadFile(HelperCopy("stand-in.pid")).c_str()));
         return pid > 0;
      }, 20000));
      return pid;
   }

   void WaitForRunToStop()
   {
      ASSERT_TRUE(QTest::qWaitFor([&] {
         return !window->converter()->isRunning() && window->convertPhase() == 0 &&
                window->createdBundlePath().isEmpty();
      }, 20000));
   }
};

/* The bundle's disks pass qemu-img's check (through their descriptors, which name the
 * extent files of a split disk); answers the names of all its disk files. */
std::vector<std::string>
CheckDisks(const std::string &bundle, const enginetest::TempDir &scratch)
{
   std::vector<std::string> disks;
   const std::regex extent(".*-s[0-9]{3}\\.vmdk");
   for (const auto &entry : fs::directory_iterator(bundle)) {
      if (entry.path().extension() == ".vmdk") {
         disks.push_back(entry.path().filename());
         if (std::regex_match(entry.path().filename().string(), extent)) {
            continue;
         }
         enginetest::Outcome check =
            enginetest::Spawn({"qemu-img", "check", entry.path().string()}, {}, scratch.Path());
         EXPECT_EQ(0, check.exitCode) << check.out << check.err;
      }
   }
   return disks;
}

TEST_F(Flows, AVirtualPCMachineFromTheDropToTheHostApplication)
{
   OMBREL_REQUIRE_QEMU();
   std::string vpc = MakeVirtualPC(dir / "machines/VirtualPC");
   MakeDirs(dir / "out");
   StandInHostApplication(true);
   Start();

   /* The drop of a folder walks down to the package; the open panel picks it as well. */
   ASSERT_TRUE(Drop({dir / "machines"}));
   EXPECT_EQ(Q(vpc), window->sourceFilename());
   WaitForDetails();
   panels.queueAnswer(VMPanel_OK, Q(vpc));
   window->openDocument();
   WaitForPanelAndDetails();
   EXPECT_EQ(Q(vpc), window->sourceFilename());
   EXPECT_EQ("Sample Server", Row("Name"));
   EXPECT_EQ("Other", Row("Guest Operating System"));
   EXPECT_EQ("256 MB", Row("Memory"));
   EXPECT_EQ("Sample Server Disk.vhdp (32 MB)", Row("Hard Disk"));

   /* Disk Options: split the new disk this time. */
   window->diskOptions();
   ASSERT_NE(nullptr, window->optionsSheet()->sheet());
   window->optionsSheet()->splitBox()->setChecked(true);
   window->optionsSheet()->endSheet(OCOptions::OKTag);
   WaitForDetails();

   std::vector<std::pair<QString, int>> strip;   /* disk name and bar value, as shown */
   QObject::connect(window->progressSheet()->progressBar(), &QProgressBar::valueChanged,
                    window.get(), [&](int value) {
                       strip.push_back({window->progressSheet()->diskName(), value});
                    });
   std::string bundle = dir / "out/Sample Server.torvanvm";
   Convert(bundle);
   const auto *done = WaitForAlert("Conversion complete");
   ASSERT_NE(nullptr, done);
   EXPECT_TRUE(done->alert.informativeText.startsWith("Conversion was successful."));
   bool diskWithPercent = false;
   for (const auto &[disk, value] : strip) {
      diskWithPercent |= disk == "Sample Server Disk.vhdp" && value > 0;
   }
   EXPECT_TRUE(diskWithPercent);
   EXPECT_TRUE(fs::exists(bundle + "/Sample Server.tvx"));
   std::vector<std::string> disks = CheckDisks(bundle, dir);
   EXPECT_LT(1u, disks.size()) << "not split";

   /* Run Virtual Machine hands the bundle to the host application, and quits. */
   ASSERT_TRUE(panels.answer(VMAlert_Default));
   EXPECT_EQ(1, terminations);
   ASSERT_TRUE(QTest::qWaitFor([&] { return !ReadFile(dir / "opened").empty(); }, 5000));
   EXPECT_EQ(bundle + "\n", ReadFile(dir / "opened"));
}

TEST_F(Flows, AHostApplicationThatCannotStartSaysWhy)
{
   std::string pvs = MakeParallels(dir / "machines/Sample Linux");
   MakeDirs(dir / "out");
   StandInHostApplication(false);
   Start();
   ASSERT_TRUE(Drop({pvs}));
   WaitForDetails();
   std::string bundle = dir / "out/Sample Linux.torvanvm";
   Convert(bundle);
   ASSERT_NE(nullptr, WaitForAlert("Conversion complete"));
   ASSERT_TRUE(panels.answer(VMAlert_Default));

   const auto *why = WaitForAlert("The virtual machine could not be started.");
   ASSERT_NE(nullptr, why);
   EXPECT_EQ(QString::fromLocal8Bit(strerror(ENOENT)), why->alert.informativeText);
   ASSERT_TRUE(panels.answer(VMAlert_Default));
   EXPECT_EQ(0, window->convertPhase());
   EXPECT_EQ(0, terminations);
   EXPECT_FALSE(window->isQuitting());
   EXPECT_TRUE(fs::exists(bundle + "/Sample Linux.tvx"));
   EXPECT_TRUE(window->openAction()->isEnabled());
}

TEST_F(Flows, AWindowsGuestGoesThroughTheHelperMachine)
{
   OMBREL_REQUIRE_QEMU();
   std::string pvs = MakeWindowsGuest(dir / "machines/XP", "4");
   MakeDirs(dir / "out");
   StandInEngine("require-disk\nwait-ms 200\nlog Guest: 200 reconfig : done\n");
   Start();
   ASSERT_TRUE(Drop({pvs}));
   WaitForDetails();
   EXPECT_EQ("Windows XP", Row("Guest Operating System"));

   /* Once the disks are done the strip shows the helper's run: a busy bar, no disk. */
   QString helperStatus;
   OCProgressPanel *strip = window->progressSheet();
   QObject::connect(strip, &OCProgressPanel::diskNameChanged, window.get(), [&] {
      if (strip->diskName().isEmpty() && strip->isConverting() && strip->isIndeterminate() &&
          strip->isAnimating() && strip->progressBar()->maximum() == 0) {
         helperStatus = strip->statusField()->text();
      }
   });
   std::string bundle = dir / "out/XP.torvanvm";
   Convert(bundle);
   const auto *done = WaitForAlert("Conversion complete");
   ASSERT_NE(nullptr, done);
   EXPECT_EQ("Reconfiguring virtual machine…", helperStatus);
   EXPECT_NE(std::string::npos, ReadFile(bundle + "/XP.tvx").find("\nguestOS = \"winxppro\"\n"));
   EXPECT_NE(std::string::npos, ReadFile(HelperCopy("torvan.log")).find("reconfig : done"));
   CheckDisks(bundle, dir);

   /* Quit quits, and the new machine stays. */
   ASSERT_TRUE(panels.answer(VMAlert_Alternate));
   EXPECT_EQ(1, terminations);
   EXPECT_TRUE(fs::exists(bundle + "/XP.tvx"));
}

TEST_F(Flows, CancelRemovesTheNewBundleAndNothingElse)
{
   std::string pvs = MakeWindowsGuest(dir / "machines/XP", "40");
   for (const char *name : {"Neighbour", "Existing"}) {
      MakeDirs(dir / ("out/" + std::string(name) + ".torvanvm"));
      WriteFile(dir / ("out/" + std::string(name) + ".torvanvm/" + name + ".tvx"), "keep");
   }
   StandInEngine("wait-ms 30000\nlog Guest: 200 reconfig : done\n");
   const auto sourceBefore = Snapshot(dir / "machines");
   const auto destinationsBefore = Snapshot(dir / "out");
   const auto helperBefore = Snapshot(Host("Resources/tiru-1.0.torvanvm"));
   Start();
   ASSERT_TRUE(Drop({pvs}));
   WaitForDetails();

   /* The existing bundle is chosen first, on a volume too full to replace it. */
   window->setDestinationProbe({[](const QString &) { return qint64(0); },
                                [](const QString &) { return true; }});
   panels.queueAnswer(VMPanel_OK, Q(dir / "out/Existing.torvanvm"));
   window->startConversion();
   ASSERT_NE(nullptr, WaitForAlert(VMAppText_Localized("Error6", "ConvertError")));
   ASSERT_TRUE(panels.answer(VMAlert_FirstButton));
   window->setDestinationProbe({[](const QString &) { return qint64(-1); },
                                [](const QString &) { return true; }});

   QPushButton *cancel = window->progressSheet()->actionButton();
   bool duringDisk = false;
   bool cancelledDuringDisk = false;
   QObject::connect(window->progressSheet()->progressBar(), &QProgressBar::valueChanged,
                    window.get(), [&](int value) {
                       if (duringDisk && !cancelledDuringDisk && value > 0 && value < 900) {
                          cancelledDuringDisk = true;
                          cancel->click();
                       }
                    });
   for (bool disk : {true, false}) {
      SCOPED_TRACE(disk ? "during the disk conversion" : "during the helper run");
      duringDisk = disk;
      fs::remove(HelperCopy("stand-in.pid"));
      std::string bundle = dir / "out/XP.torvanvm";
      Convert(bundle);
      pid_t helper = 0;
      if (!disk) {
         helper = WaitForHelper();
         ASSERT_GT(helper, 0);
         ASSERT_TRUE(cancel->isEnabled());
         cancel->click();
      }
      WaitForRunToStop();
      EXPECT_FALSE(fs::exists(bundle));
      EXPECT_TRUE(window->progressView()->isHidden());
      EXPECT_EQ(Q(pvs), window->sourceFilename());
      if (disk) {
         EXPECT_TRUE(cancelledDuringDisk);
         EXPECT_FALSE(fs::exists(HelperCopy("stand-in.pid"))) << "the helper ran";
      } else {
         EXPECT_EQ(-1, kill(helper, 0)) << "the helper still runs";
      }
   }
   EXPECT_EQ(sourceBefore, Snapshot(dir / "machines"));
   EXPECT_EQ(destinationsBefore, Snapshot(dir / "out"));
   EXPECT_EQ(helperBefore, Snapshot(Host("Resources/tiru-1.0.torvanvm")));
   EXPECT_EQ(0, terminations);
}

TEST_F(Flows, QuittingMidRunAsksFirst)
{
   std::string pvs = MakeWindowsGuest(dir / "machines/XP", "4");
   MakeDirs(dir / "out");
   StandInEngine("wait-ms 1500\nlog Guest: 200 reconfig : done\n");
   std::string bundle = dir / "out/XP.torvanvm";
   bool bundleAtQuit = true;
   VMApplication_SetTerminateHook([&] {
      terminations++;
      bundleAtQuit = fs::exists(bundle);
   });
   Start();
   const struct {
      const char *choice;
      int returnCode;
      bool quits;
   } cases[] = {
      {"Continue conversion", VMAlert_Default, false},
      {"Quit", VMAlert_Alternate, true},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.choice);
      ASSERT_TRUE(Drop({pvs}));
      WaitForDetails();
      fs::remove(HelperCopy("stand-in.pid"));
      Convert(bundle);
      ASSERT_GT(WaitForHelper(), 0);
      window->requestQuit();
      const auto *asked = WaitForAlert("Conversion in progress");
      ASSERT_NE(nullptr, asked);
      ASSERT_EQ(2, asked->alert.buttons.size());
      EXPECT_EQ("Continue conversion", asked->alert.buttons[0].title);
      EXPECT_EQ(VMAlert_Default, asked->alert.buttons[0].returnCode);
      EXPECT_EQ("Quit", asked->alert.buttons[1].title);
      EXPECT_EQ(0, terminations);
      ASSERT_TRUE(panels.answer(c.returnCode));
      if (c.quits) {
         ASSERT_TRUE(QTest::qWaitFor([&] { return terminations > 0; }, 20000));
         EXPECT_FALSE(bundleAtQuit) << "quit before the new bundle was removed";
         EXPECT_FALSE(fs::exists(bundle));
      } else {
         /* The conversion goes on to its end. */
         ASSERT_NE(nullptr, WaitForAlert("Conversion complete"));
         EXPECT_TRUE(fs::exists(bundle + "/XP.tvx"));
         EXPECT_EQ(0, terminations);
         ASSERT_TRUE(panels.answer(VMAlert_Other));   /* Convert Another */
         fs::remove_all(bundle);
      }
   }
   EXPECT_EQ(1, terminations);
}

}  // namespace
