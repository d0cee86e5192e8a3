/*
 * ombrel-import under the faults of everyday use: signals while a disk converts, a pipe in
 * place of a source file, names that clash or cannot be used, a log folder it may not write.
 * Whatever happens, a failed or cancelled run leaves no bundle and its status names the cause.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <functional>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/lib/foreignVmImport/engineTestSupport.h"
#include "apps/lib/parallelsHdd/hddImageGen.h"
#include "diskLib.h"
#include "diskLibCreate.h"
#include "keySafe/userRingOps.h"
#include "support/lockedFolder.h"
#include "support/vhdFooter.h"

extern char **environ;

namespace {

using enginetest::Exists;
using enginetest::ImporterPath;
using enginetest::ListDir;
using enginetest::Outcome;
using enginetest::ReadFile;
using enginetest::TempDir;
using enginetest::WriteFile;
using Clock = std::chrono::steady_clock;

/*
 * An expanding Parallels disk of cylinders x 16 heads x 128 sectors whose tracks from
 * firstData on (count of them) hold data; every other bitmap entry is left a hole, so a
 * disk of hundreds of GiB costs little more than its data.
 */
void
WriteHdd(const std::string &path, uint32 cylinders, uint32 firstData, uint32 count)
{
   hddtest::ExpandingLayout layout;
   layout.cylinders = cylinders;
   layout.heads = 16;
   layout.sectorsPerTrack = 128;
   const uint32 spt = layout.sectorsPerTrack;
   const uint32 tracks = cylinders * layout.heads;
   /* The generator's image without tracks is the header and an all-zero bitmap. */
   const std::string header = hddtest::ExpandingImage(layout).substr(0, 64);

   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
   ASSERT_GE(fd, 0) << path;
   ASSERT_EQ(64, pwrite(fd, header.data(), 64, 0));
   const uint64 dataStart = (64 + (uint64)tracks * 4 + 511) / 512;   /* in sectors */
   std::string track(spt * 512, '\0');
   for (uint32 i = 0; i < count; i++) {
      const uint64 sector = dataStart + (uint64)i * spt;
      const uint8 entry[4] = {(uint8)sector, (uint8)(sector >> 8), (uint8)(sector >> 16),
                              (uint8)(sector >> 24)};
      ASSERT_EQ(4, pwrite(fd, entry, 4, 64 + (off_t)(firstData + i) * 4));
      memset(&track[0], 'a' + (int)(i % 26), track.size());
      ASSERT_EQ((ssize_t)track.size(), pwrite(fd, track.data(), track.size(), (off_t)sector * 512));
   }
   ASSERT_EQ(0, ftruncate(fd, (off_t)(dataStart + (uint64)count * spt) * 512));
   close(fd);
}

/* A Linux machine whose hard disks are the given files, at ide0:0, ide0:1, ... */
std::string
PvsText(const std::vector<std::string> &disks)
{
   std::string text = "[System]\nParallels VM Name = Box\nMemory = 256\nOS Type = 149\n"
                      "[IDE devices]\n";
   for (size_t i = 0; i < disks.size(); i++) {
      const std::string k = "Disk 0:" + std::to_string(i);
      text += k + " = 1\n" + k + " enabled = 1\n" + k + " connected = 1\n" + k +
              " media = 0\n" + k + " image = " + disks[i] + "\n";
   }
   return text;
}

/*
 * ombrel-import running on its own: standard output is a pipe this side reads line by line,
 * standard error a file. Destruction kills and reaps a child that is still running.
 */
class Importer {
public:
   Importer(const TempDir &dir, const std::vector<std::string> &args) : errPath(dir / "err.txt")
   {
      std::vector<std::string> env = {"OMBREL_USER_LIBRARY=" + (dir / "user"),
                                      "OMBREL_MACHINE_LIBRARY=" + (dir / "machine")};
      for (char **e = environ; *e != NULL; e++) {
         if (strncmp(*e, "OMBREL_USER_LIBRARY=", 20) != 0 &&
             strncmp(*e, "OMBREL_MACHINE_LIBRARY=", 23) != 0) {
            env.push_back(*e);
         }
      }
      std::vector<std::string> argStrings = {ImporterPath()};
      argStrings.insert(argStrings.end(), args.begin(), args.end());
      std::vector<char *> argv, envp;
      for (std::string &a : argStrings) {
         argv.push_back(a.data());
      }
      argv.push_back(NULL);
      for (std::string &e : env) {
         envp.push_back(e.data());
      }
      envp.push_back(NULL);

      int fds[2];
      EXPECT_EQ(0, pipe2(fds, O_CLOEXEC));
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
      posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
      /* The child starts with default signal handling, whatever this process has. */
      posix_spawnattr_t attr;
      posix_spawnattr_init(&attr);
      sigset_t all;
      sigfillset(&all);
      posix_spawnattr_setsigdefault(&attr, &all);
      sigset_t none;
      sigemptyset(&none);
      posix_spawnattr_setsigmask(&attr, &none);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
      EXPECT_EQ(0, posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data()));
      posix_spawnattr_destroy(&attr);
      posix_spawn_file_actions_destroy(&actions);
      close(fds[1]);
      out = fds[0];
   }

   ~Importer()
   {
      CloseOutput();
      if (pid > 0) {
         kill(pid, SIGKILL);
         waitpid(pid, NULL, 0);
      }
   }

   /* TRUE once a line holding text was read, FALSE at the end of output or after seconds. */
   bool WaitForLine(const std::string &text, double seconds)
   {
      const auto end = Clock::now() + std::chrono::duration<double>(seconds);
      for (;;) {
         size_t newline;
         while ((newline = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            if (line.find(text) != std::string::npos) {
               return true;
            }
         }
         int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       end - Clock::now()).count();
         struct pollfd p = {out, POLLIN, 0};
         if (left <= 0 || poll(&p, 1, left) <= 0) {
            return false;
         }
         char buf[4096];
         ssize_t n = read(out, buf, sizeof buf);
         if (n <= 0) {
            return false;
         }
         pending.append(buf, (size_t)n);
      }
   }

   void Signal(int signalNumber) { kill(pid, signalNumber); }

   void CloseOutput()
   {
      if (out >= 0) {
         close(out);
         out = -1;
      }
   }

   /* The exit status, 128 + the signal that ended it, or -1 when it still ran after
    * seconds (it is killed then). Output not read yet is drained meanwhile. */
   int Wait(double seconds)
   {
      const auto end = Clock::now() + std::chrono::duration<double>(seconds);
      int status = 0;
      while (waitpid(pid, &status, WNOHANG) == 0) {
         if (Clock::now() > end) {
            return -1;
         }
         if (out >= 0) {
            char buf[4096];
            struct pollfd p = {out, POLLIN, 0};
            if (poll(&p, 1, 20) > 0 && read(out, buf, sizeof buf) <= 0) {
               CloseOutput();
            }
         } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
         }
      }
      pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
   }

   std::string Errors() const { return ReadFile(errPath); }

private:
   pid_t pid = -1;
   int out = -1;
   std::string pending;
   std::string errPath;
};

class ImportFaults : public ::testing::Test {
protected:
   void SetUp() override
   {
      for (const char *sub : {"user", "machine", "vm"}) {
         mkdir((dir / sub).c_str(), 0777);
      }
   }

   Outcome Run(const std::vector<std::string> &args, const std::string &cwd = "")
   {
      return enginetest::RunImporter(args, dir, cwd);
   }

   std::string WritePvs(const std::vector<std::string> &disks)
   {
      const std::string pvs = dir / "vm/box.pvs";
      WriteFile(pvs, PvsText(disks));
      return pvs;
   }

   TempDir dir;
};

/* 256 MiB of data in 4096 tracks: long enough to convert that a signal finds it running. */
const uint32 busyCylinders = 256;

TEST_F(ImportFaults, SignalsCancelTheRunAndRemoveTheBundle)
{
   const std::string disk = dir / "vm/G.hdd";
   WriteHdd(disk, busyCylinders, 0, busyCylinders * 16);
   const std::string pvs = WritePvs({disk});
   const struct {
      const char *label;
      int signalNumber;   /* 0: the reader of the output goes away instead */
      const char *sentence;
   } cases[] = {
      {"SIGINT", SIGINT, "interrupted; the import was cancelled (status 3)"},
      {"SIGTERM", SIGTERM, "SIGTERM"},
      {"SIGHUP", SIGHUP, "SIGHUP"},
      {"closed output", 0, "SIGPIPE"},
   };
   for (const auto &c : cases) {
      const std::string bundle = dir / "Busy.torvanvm";
      Importer importer(dir, {pvs, bundle});
      ASSERT_TRUE(importer.WaitForLine("Converting G.hdd", 60)) << c.label;
      if (c.signalNumber != 0) {
         importer.Signal(c.signalNumber);
      } else {
         importer.CloseOutput();
      }
      EXPECT_EQ(3, importer.Wait(30)) << c.label << ": " << importer.Errors();
      EXPECT_NE(std::string::npos, importer.Errors().find(c.sentence))
         << c.label << ": " << importer.Errors();
      EXPECT_FALSE(Exists(bundle)) << c.label;
      EXPECT_TRUE(Exists(disk)) << c.label;
   }
}

/* A huge disk that holds almost nothing: its empty tracks move no percent, and the cancel
 * must still come within moments, not after the whole disk was scanned. */
TEST_F(ImportFaults, CancelDuringAnEmptyStretchTakesEffectAtOnce)
{
   const std::string disk = dir / "vm/G.hdd";
   const uint32 cylinders = 524288;   /* 512 GiB */
   WriteHdd(disk, cylinders, cylinders * 16 - 1, 1);
   const std::string bundle = dir / "Empty.torvanvm";
   Importer importer(dir, {"--no-split", WritePvs({disk}), bundle});
   ASSERT_TRUE(importer.WaitForLine("Converting G.hdd", 60)) << importer.Errors();
   /* Empty stretches are only looked up now, so the signal goes at once: a wait would let
    * the walk over 512 GiB finish first. */
   const auto sent = Clock::now();
   importer.Signal(SIGINT);
   EXPECT_EQ(3, importer.Wait(10)) << importer.Errors();
   const double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
   EXPECT_LT(seconds, 2.0);
   EXPECT_FALSE(Exists(bundle));
}

/* A FIFO in place of a source disk fails its open at once with the disk's status. */
TEST_F(ImportFaults, PipesInPlaceOfSourceDisksFailAtOnce)
{
   const std::string hdd = dir / "vm/G.hdd";
   ASSERT_EQ(0, mkfifo(hdd.c_str(), 0644));
   const std::string vpc = dir / "vm/Pipe.vpc7";
   mkdir(vpc.c_str(), 0777);
   mkdir((vpc + "/Disk.vhdp").c_str(), 0777);
   ASSERT_EQ(0, mkfifo((vpc + "/Disk.vhdp/BaseDrive.vhd").c_str(), 0644));
   WriteFile(vpc + "/Configuration.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
             "<key>IDE/Drive/0/Location</key><dict><key>_CFURLString</key>"
             "<string>file://localhost/Users/old/Pipe.vpc7/Disk.vhdp/</string></dict>\n"
             "<key>ServiceVersion/GuestOSShortName</key><string>Windows Vista</string>\n"
             "</dict></plist>\n");
   const struct {
      const char *label;
      std::string source, disk;
   } cases[] = {
      {"hdd", WritePvs({hdd}), hdd},
      {"vhd", vpc, vpc + "/Disk.vhdp"},
   };
   for (const auto &c : cases) {
      const std::string bundle = dir / "Pipe.torvanvm";
      Importer importer(dir, {c.source, bundle});
      EXPECT_EQ(9, importer.Wait(20)) << c.label << ": " << importer.Errors();
      EXPECT_NE(std::string::npos, importer.Errors().find("'" + c.disk + "'"))
         << c.label << ": " << importer.Errors();
      /* Only a disk of the newer Parallels image format is said to be one. */
      EXPECT_EQ(std::string::npos, importer.Errors().find("WithouFreSpacExt"))
         << c.label << ": " << importer.Errors();
      EXPECT_FALSE(Exists(bundle)) << c.label;
   }
   /* A pipe as the configuration itself is unreadable, also at once. */
   const std::string pvsPipe = dir / "vm/pipe.pvs";
   ASSERT_EQ(0, mkfifo(pvsPipe.c_str(), 0644));
   Importer importer(dir, {pvsPipe, dir / "Pipe.torvanvm"});
   EXPECT_EQ(7, importer.Wait(20)) << importer.Errors();
}

/*
 * A FIFO where a file is expected inside a disk folder, or as a Virtual PC property list:
 * --info and an import both fail at once with the disk's (or the configuration's) status,
 * and the import leaves no bundle. A regression that blocks is killed after 20 seconds.
 */
TEST_F(ImportFaults, PipesInsideDiskFoldersFailAtOnce)
{
   const std::string folder = dir / "vm/G.hdd";
   const std::string storage = "G.hdd.0.{5fbaabe3-6958-40ff-92a7-860e329aab41}.hds";
   hddtest::DescriptorLayout layout;
   layout.diskSize = "2048";
   layout.cylinders = "2";
   layout.heads = "16";
   layout.sectors = "63";
   layout.shots = {{hddtest::baseGuid, hddtest::noParentGuid}};
   layout.storages = {{"0", "2048", "2048", {{hddtest::baseGuid, storage}}}};
   const std::string vpc = dir / "vm/Pipe.vpc7";
   mkdir(vpc.c_str(), 0777);
   ASSERT_EQ(0, mkfifo((vpc + "/Configuration.plist").c_str(), 0644));
   const struct {
      const char *label;
      std::function<void()> make;
      std::string source;
      int status;
   } cases[] = {
      {"descriptor",
       [&] {
          mkdir(folder.c_str(), 0777);
          ASSERT_EQ(0, mkfifo((folder + "/DiskDescriptor.xml").c_str(), 0644));
       },
       WritePvs({folder}), 9},
      {"storage file",
       [&] {
          mkdir(folder.c_str(), 0777);
          WriteFile(folder + "/DiskDescriptor.xml", hddtest::DescriptorXml(layout));
          ASSERT_EQ(0, mkfifo((folder + "/" + storage).c_str(), 0644));
       },
       WritePvs({folder}), 9},
      {"property list", [] {}, vpc, 7},
   };
   for (const auto &c : cases) {
      ombrel_test::RemoveTree(folder);
      c.make();
      for (bool info : {true, false}) {
         SCOPED_TRACE(std::string(c.label) + (info ? " (--info)" : " (import)"));
         const std::string bundle = dir / "Pipe.torvanvm";
         Importer importer(dir, info ? std::vector<std::string>{"--info", c.source}
                                     : std::vector<std::string>{c.source, bundle});
         EXPECT_EQ(c.status, importer.Wait(20)) << importer.Errors();
         if (c.status == 9) {
            EXPECT_NE(std::string::npos, importer.Errors().find("'" + folder + "'"))
               << importer.Errors();
         }
         EXPECT_FALSE(Exists(bundle));
      }
   }
}

/*
 * A Virtual PC machine whose base drive is an encrypted disk (its data and its descriptor):
 * the importer takes no keys, so the run ends with status 9, says that the key is missing
 * and leaves no bundle.
 */
TEST_F(ImportFaults, EncryptedBaseDriveEndsForWantOfAKey)
{
   const std::string vpc = dir / "vm/Locked.vpc7";
   mkdir(vpc.c_str(), 0777);
   mkdir((vpc + "/Disk.vhdp").c_str(), 0777);
   const std::string drive = vpc + "/Disk.vhdp/BaseDrive.vhd";
   {
      ASSERT_TRUE(DiskLib_Init());
      struct UserRing *ring = NULL;
      ASSERT_EQ(UserRing_Create(&ring), KEYSAFE_ERROR_SUCCESS);
      ASSERT_EQ(UserRing_AddPassword(ring, "secret"), KEYSAFE_ERROR_SUCCESS);
      DiskLibEncryptParam encryption = {TRUE, NULL, ring, NULL};
      DiskLibCreateParam p = {};
      p.adapterType = DISKLIB_ADAPTER_IDE;
      p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
      p.descriptorFile = drive.c_str();
      p.u.sparse.capacity = 8192;
      p.u.sparse.grainSize = 128;
      p.encryption = &encryption;
      EXPECT_EQ(DiskLib_Create(&p, NULL, NULL), DISKLIBERR_SUCCESS);
      DiskLibHandle h = NULL;
      ASSERT_EQ(DiskLib_Open(drive.c_str(), 0, ring, &h), DISKLIBERR_SUCCESS);
      const std::string data(512, 'z');
      EXPECT_EQ(DiskLib_Write(h, 0, 1, data.data(), NULL, NULL), DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_ReencryptDescriptor(h, ring), DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      UserRing_Destroy(ring);
      EXPECT_TRUE(DiskLib_IsDescriptorEncrypted(drive.c_str()));
      DiskLib_Exit();
   }
   WriteFile(vpc + "/Configuration.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
             "<key>IDE/Drive/0/Location</key><dict><key>_CFURLString</key>"
             "<string>file://localhost/Users/old/Locked.vpc7/Disk.vhdp/</string></dict>\n"
             "<key>ServiceVersion/GuestOSShortName</key><string>Windows Vista</string>\n"
             "</dict></plist>\n");
   const std::string bundle = dir / "Locked.torvanvm";
   Outcome run = Run({vpc, bundle});
   EXPECT_EQ(9, run.exitCode) << run.err;
   EXPECT_NE(std::string::npos, run.err.find("key is missing")) << run.err;
   EXPECT_FALSE(Exists(bundle));
}

/* A Virtual PC machine "<folder>/<name>.vpc7" whose one disk is "Disk.vhdp"; the base
 * drive's path. */
std::string
WriteVirtualPc(const std::string &folder, const std::string &name)
{
   const std::string vpc = folder + "/" + name + ".vpc7";
   mkdir(vpc.c_str(), 0777);
   mkdir((vpc + "/Disk.vhdp").c_str(), 0777);
   WriteFile(vpc + "/Configuration.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
             "<key>IDE/Drive/0/Location</key><dict><key>_CFURLString</key>"
             "<string>file://localhost/Users/old/" + name + ".vpc7/Disk.vhdp/</string></dict>\n"
             "<key>ServiceVersion/GuestOSShortName</key><string>Windows Vista</string>\n"
             "</dict></plist>\n");
   return vpc + "/Disk.vhdp/BaseDrive.vhd";
}

/*
 * A damaged or tiny Virtual PC disk is the source's fault: --info and an import both end
 * with status 8 naming the disk (a tiny one with its size and the smallest) before anything
 * is written, and the import leaves no bundle.
 */
TEST_F(ImportFaults, DamagedOrTinyVirtualPcDisksAreRefusedAsTheSources)
{
   for (const ombrel_test::VhdDamage &c : ombrel_test::DamagedVhdShapes()) {
      TempDir machine;
      const std::string base = WriteVirtualPc(machine.Path(), "Damaged");
      Outcome made = enginetest::Spawn({"qemu-img", "create", "-q", "-f", "vpc", base, "64M"},
                                       {}, dir.Path());
      ASSERT_EQ(0, made.exitCode) << made.err;
      made = enginetest::Spawn({"qemu-io", "-f", "vpc", "-c", "write -P 0x5 0 64k", base}, {},
                               dir.Path());
      ASSERT_EQ(0, made.exitCode) << made.err;
      ASSERT_TRUE(c.apply(base)) << c.what;
      const std::string vpc = machine / "Damaged.vpc7";
      for (bool info : {true, false}) {
         SCOPED_TRACE(std::string(c.what) + (info ? " (--info)" : " (import)"));
         const std::string bundle = dir / "Damaged.torvanvm";
         const std::string logPath = dir / "user/Logs/Ombrel Importer/import.log";
         unlink(logPath.c_str());
         Outcome run = Run(info ? std::vector<std::string>{"--info", vpc}
                                : std::vector<std::string>{vpc, bundle});
         EXPECT_EQ(8, run.exitCode) << run.err;
         EXPECT_NE(std::string::npos,
                   run.err.find("a source disk is corrupt or of an unknown kind: '" + vpc +
                                "/Disk.vhdp'"))
            << run.err;
         EXPECT_NE(std::string::npos, run.err.find(c.detail)) << run.err;
         EXPECT_NE(std::string::npos,
                   ReadFile(logPath).find(c.logged))
            << c.logged;
         EXPECT_EQ(std::string::npos, run.out.find("Converting")) << run.out;
         EXPECT_FALSE(Exists(bundle));
      }
   }
}

/*
 * A configuration of gigabytes (a sparse file of NUL bytes, no line end) is unreadable at
 * once, in --info and in an import, which leaves no bundle; the message says why.
 */
TEST_F(ImportFaults, ConfigurationsOfGigabytesAreRefusedAtOnce)
{
   const std::string pvs = dir / "vm/huge.pvs";
   WriteVirtualPc(dir / "vm", "Huge");
   const std::string plist = dir / "vm/Huge.vpc7/Configuration.plist";
   for (const std::string &file : {pvs, plist}) {
      WriteFile(file, "");
      ASSERT_EQ(0, truncate(file.c_str(), 4ll << 30));
   }
   const struct {
      const char *label;
      std::string source;
   } cases[] = {
      {".pvs", pvs},
      {"property list", dir / "vm/Huge.vpc7"},
   };
   for (const auto &c : cases) {
      for (bool info : {true, false}) {
         SCOPED_TRACE(std::string(c.label) + (info ? " (--info)" : " (import)"));
         const std::string bundle = dir / "Huge.torvanvm";
         const auto start = Clock::now();
         Outcome run = Run(info ? std::vector<std::string>{"--info", c.source}
                                : std::vector<std::string>{c.source, bundle});
         EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
         EXPECT_EQ(7, run.exitCode) << run.err;
         EXPECT_NE(std::string::npos,
                   run.err.find("the source configuration cannot be read (the file holds more "
                                "than 4 MB, far more than any configuration) (status 7)"))
            << run.err;
         EXPECT_FALSE(Exists(bundle));
      }
   }
}

/* Two disks whose files share a name get two target files, each named in the ".tvx". */
TEST_F(ImportFaults, DisksOfOneNameInTwoFoldersGetTwoFiles)
{
   for (const char *sub : {"vm/a", "vm/b"}) {
      mkdir((dir / sub).c_str(), 0777);
   }
   WriteHdd(dir / "vm/a/G.hdd", 4, 0, 1);
   WriteHdd(dir / "vm/b/G.hdd", 8, 0, 1);
   const std::string bundle = dir / "Twins.torvanvm";
   Outcome run = Run({"--no-split", WritePvs({dir / "vm/a/G.hdd", dir / "vm/b/G.hdd"}), bundle});
   ASSERT_EQ(0, run.exitCode) << run.err;
   EXPECT_EQ((std::vector<std::string>{"G-2.vmdk", "G.vmdk", "Twins.tvx"}), ListDir(bundle));
   const std::string tvx = ReadFile(bundle + "/Twins.tvx");
   EXPECT_NE(std::string::npos, tvx.find("ide0:0.fileName = \"G.vmdk\"")) << tvx;
   EXPECT_NE(std::string::npos, tvx.find("ide0:1.fileName = \"G-2.vmdk\"")) << tvx;

   /* Each file holds its own disk: the second is twice the size of the first. */
   ASSERT_TRUE(DiskLib_Init());
   uint64 capacities[2] = {};
   const char *names[2] = {"/G.vmdk", "/G-2.vmdk"};
   for (int i = 0; i < 2; i++) {
      DiskLibHandle handle = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS,
                DiskLib_Open((bundle + names[i]).c_str(), DISKLIB_FLAG_READ_ONLY, NULL, &handle));
      DiskLibInfo *info = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(handle, &info));
      capacities[i] = info->capacity;
      DiskLib_FreeInfo(info);
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(handle));
   }
   DiskLib_Exit();
   EXPECT_EQ(4u * 16 * 128, capacities[0]);
   EXPECT_EQ(2 * capacities[0], capacities[1]);
}

/* Destinations the import could not name things after are refused before anything exists. */
TEST_F(ImportFaults, UnusableBundleNamesAreRefusedFirst)
{
   const std::string pvs = WritePvs({});
   const std::string quoted = dir / "with\"quote";
   mkdir(quoted.c_str(), 0777);
   const struct {
      const char *label;
      std::string destination, cwd, sentence;
   } cases[] = {
      {"double quote", dir / "A\"B.torvanvm", "", "double quote"},
      {"line break", dir / "A\nB.torvanvm", "", "line break"},
      {"tab", dir / "A\tB.torvanvm", "", "control character"},
      {"no name", dir / ".torvanvm", "", "needs a name"},
      {"quote above a relative name", "Fine.torvanvm", quoted, "double quote"},
   };
   const std::vector<std::string> before = ListDir(dir.Path());
   for (const auto &c : cases) {
      Outcome run = Run({pvs, c.destination}, c.cwd);
      EXPECT_EQ(64, run.exitCode) << c.label;
      EXPECT_NE(std::string::npos, run.err.find(c.sentence)) << c.label << ": " << run.err;
      EXPECT_EQ(before, ListDir(dir.Path())) << c.label;
      EXPECT_TRUE(ListDir(quoted).empty()) << c.label;
   }
}

/*
 * A name that exists is refused with 1 before anything is made, whatever it is: a folder, or a
 * symbolic link, given relative or absolute, to a folder with or without the extension, or to
 * nothing. Links and what they lead to stay as they were.
 */
TEST_F(ImportFaults, ExistingNamesAreRefusedUntouched)
{
   const std::string pvs = WritePvs({});
   for (const char *folder : {"out", "elsewhere", "Other.torvanvm", "Existing.torvanvm"}) {
      mkdir((dir / folder).c_str(), 0777);
   }
   WriteFile(dir / "elsewhere/keep.txt", "mine");
   WriteFile(dir / "Existing.torvanvm/keep.txt", "mine too");
   const struct {
      std::string link, target;
   } links[] = {
      {"out/link.torvanvm", "../elsewhere"},
      {"out/bundle.torvanvm", dir / "Other.torvanvm"},
      {"out/dangling.torvanvm", "../nowhere"},
   };
   for (const auto &l : links) {
      ASSERT_EQ(0, symlink(l.target.c_str(), (dir / l.link).c_str())) << l.link;
   }
   const struct {
      const char *label;
      std::string destination, cwd;
   } cases[] = {
      {"folder", dir / "Existing.torvanvm", ""},
      {"relative link to a folder", "out/link.torvanvm", dir.Path()},
      {"link to a folder, from its own folder", "link.torvanvm", dir / "out"},
      {"absolute link to a folder", dir / "out/link.torvanvm", ""},
      {"link to a bundle", "out/bundle.torvanvm", dir.Path()},
      {"link to nothing", "out/dangling.torvanvm", dir.Path()},
   };
   const std::vector<std::string> before = ListDir(dir.Path());
   const std::vector<std::string> out = ListDir(dir / "out");
   for (const auto &c : cases) {
      Outcome run = Run({pvs, c.destination}, c.cwd);
      EXPECT_EQ(1, run.exitCode) << c.label << ": " << run.err;
      EXPECT_NE(std::string::npos, run.err.find("already exists; choose a new bundle"))
         << c.label << ": " << run.err;
      EXPECT_EQ(before, ListDir(dir.Path())) << c.label;
      EXPECT_EQ(out, ListDir(dir / "out")) << c.label;
      for (const auto &l : links) {
         char target[PATH_MAX] = {0};
         EXPECT_GT(readlink((dir / l.link).c_str(), target, sizeof target - 1), 0) << c.label;
         EXPECT_EQ(l.target, std::string(target)) << c.label;
      }
      EXPECT_EQ(std::vector<std::string>{"keep.txt"}, ListDir(dir / "elsewhere")) << c.label;
      EXPECT_EQ("mine", ReadFile(dir / "elsewhere/keep.txt")) << c.label;
      EXPECT_TRUE(ListDir(dir / "Other.torvanvm").empty()) << c.label;
      EXPECT_EQ("mine too", ReadFile(dir / "Existing.torvanvm/keep.txt")) << c.label;
   }
}

TEST_F(ImportFaults, LogFolderThatCannotBeWrittenKeepsTheOldLogAndTheImportRuns)
{
   const std::string logDir = dir / "user/Logs/Ombrel Importer";
   ASSERT_EQ(0, system(("mkdir -p '" + logDir + "'").c_str()));
   const std::string pvs = WritePvs({});
   const struct {
      const char *label;
      bool oldLog;
   } cases[] = {
      {"previous log kept and appended to", true},
      {"no log yet: reported once, run without one", false},
   };
   for (const auto &c : cases) {
      const std::string log = logDir + "/import.log";
      unlink(log.c_str());
      if (c.oldLog) {
         WriteFile(log, "an earlier run\n");
      }
      ombrel_test::LockedFolder lock(logDir);
      if (!lock.Locked()) {
         GTEST_SKIP() << "a folder cannot be made read-only here";
      }
      const std::string bundle = dir / (std::string(c.oldLog ? "Kept" : "NoLog") + ".torvanvm");
      Outcome run = Run({pvs, bundle});
      EXPECT_EQ(0, run.exitCode) << c.label << ": " << run.err;
      EXPECT_TRUE(Exists(bundle + "/" + (c.oldLog ? "Kept" : "NoLog") + ".tvx")) << c.label;
      EXPECT_EQ((std::vector<std::string>(c.oldLog ? 1 : 0, "import.log")), ListDir(logDir))
         << c.label;
      if (c.oldLog) {
         const std::string text = ReadFile(log);
         EXPECT_EQ(0u, text.find("an earlier run\n")) << c.label;
         EXPECT_NE(std::string::npos, text.find("Log for Ombrel Importer")) << c.label;
         EXPECT_EQ(std::string::npos, run.err.find("without the log")) << c.label;
      } else {
         EXPECT_EQ(1u, enginetest::Count(run.err, "ombrel-import: importing without the log"))
            << run.err;
      }
   }
}

}  // namespace
