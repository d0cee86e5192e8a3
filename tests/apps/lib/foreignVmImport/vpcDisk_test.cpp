/*
 * The Virtual PC disk on real ".vhd" images: qemu-img makes them, qemu-io fills them, and
 * qemu-img checks what the clone made of them.
 */
#include "foreignVmImport/vpcDisk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "aioMgr.h"
#include "diskLib.h"
#include "disklib/diskLibInt.h"
#include "engineTestSupport.h"
#include "support/logCapture.h"
#include "support/vhdFooter.h"

namespace {

using enginetest::ReadFile;
using enginetest::StatusOf;
using enginetest::TempDir;
using enginetest::WriteFile;

/* Runs a tool; its exit code, with standard output and error in *out when asked. */
int
RunTool(const std::vector<std::string> &args, std::string *out = nullptr)
{
   TempDir scratch;
   enginetest::Outcome run = enginetest::Spawn(args, {}, scratch.Path());
   if (out != nullptr) {
      *out = run.out + run.err;
   }
   return run.exitCode;
}

/*
 * A ".vhdp" package at path whose "BaseDrive.vhd" has the subformat ("dynamic" or "fixed")
 * and exact size, filled by the qemu-io commands given.
 */
std::string
MakePackage(const std::string &path, const std::string &subformat, const std::string &size,
            const std::vector<std::string> &writes)
{
   mkdir(path.c_str(), 0777);
   const std::string base = path + "/BaseDrive.vhd";
   std::string out;
   EXPECT_EQ(0, RunTool({"qemu-img", "create", "-q", "-f", "vpc", "-o",
                         "subformat=" + subformat + ",force_size=on", base, size}, &out))
      << out;
   for (const std::string &command : writes) {
      EXPECT_EQ(0, RunTool({"qemu-io", "-f", "vpc", "-c", command, base}, &out)) << out;
   }
   return base;
}

/* Data in whole blocks, in part of a block, at both ends and nowhere else. */
const std::vector<std::string> scatteredWrites = {
   "write -P 0x11 0 2M",          /* the first block whole */
   "write -P 0x22 5M 4k",         /* a little of block 2 */
   "write -P 0x33 9M 1536k",      /* across the border of blocks 4 and 5 */
   "write -P 0x44 62M 2M",        /* the last block */
};

uint64
FileSize(const std::string &path)
{
   struct stat info;
   return stat(path.c_str(), &info) == 0 ? (uint64)info.st_size : 0;
}

class VpcDiskTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { ASSERT_TRUE(DiskLib_Init()); }
   static void TearDownTestSuite() { DiskLib_Exit(); }

   TempDir dir;
};

/* Records the percents of a conversion; answers FALSE from stopAt on. */
struct ProgressLog {
   static Bool Report(int percent, void *data)
   {
      ProgressLog *log = static_cast<ProgressLog *>(data);
      log->percents.push_back(percent);
      return percent < log->stopAt;
   }
   std::vector<int> percents;
   int stopAt = 1000;
};

TEST_F(VpcDiskTest, UndoDiskIsAnyFileOfItsName)
{
   const std::string package = dir / "Disk.vhdp";
   mkdir(package.c_str(), 0777);
   VpcDisk disk(package);
   EXPECT_EQ(package + "/BaseDrive.vhd", disk.BasePath());
   EXPECT_FALSE(disk.HasUndoDisk());
   WriteFile(package + "/UndoDrive2.vud", "x");
   EXPECT_FALSE(disk.HasUndoDisk());
   WriteFile(package + "/UndoDrive1.vud", "");
   EXPECT_TRUE(disk.HasUndoDisk());
}

TEST_F(VpcDiskTest, SizesOfDynamicAndFixedImages)
{
   const struct {
      const char *subformat;
      const char *size;
      uint64 capacity;
   } cases[] = {
      {"dynamic", "4G", 4294967296ull},
      {"fixed", "16M", 16777216ull},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.subformat);
      const std::string package = dir / (std::string(c.subformat) + ".vhdp");
      const std::string base = MakePackage(package, c.subformat, c.size,
                                           {"write -P 0x5a 0 3M", "write -P 0x5b 10M 1M"});
      VpcDisk disk(package);
      uint64 capacity = 0;
      uint64 onDisk = 0;
      disk.GetDiskSizes(&capacity, &onDisk);
      EXPECT_EQ(c.capacity, capacity);
      EXPECT_EQ(FileSize(base), onDisk);

      uint64 only = 0;
      disk.GetDiskSizes(nullptr, &only);
      EXPECT_EQ(onDisk, only);
      disk.GetDiskSizes(&only, nullptr);
      EXPECT_EQ(capacity, only);
   }
   /* A dynamic image holds only what was written. */
   EXPECT_LT(FileSize(dir / "dynamic.vhdp/BaseDrive.vhd"), 8ull << 20);
}

TEST_F(VpcDiskTest, SizesOfWhatIsNoImage)
{
   const std::string missing = dir / "Missing.vhdp";
   EXPECT_EQ(IMPORT_STATUS_SOURCE_DISK_UNOPENABLE,
             StatusOf([&] { VpcDisk(missing).GetDiskSizes(nullptr, nullptr); }));

   const std::string junk = dir / "Junk.vhdp";
   mkdir(junk.c_str(), 0777);
   WriteFile(junk + "/BaseDrive.vhd", std::string(4096, 'j'));
   uint64 capacity = 7;
   EXPECT_EQ(IMPORT_STATUS_SOURCE_DISK_UNOPENABLE,
             StatusOf([&] { VpcDisk(junk).GetDiskSizes(&capacity, nullptr); }));
   EXPECT_EQ(7u, capacity);
}

TEST_F(VpcDiskTest, TextDescriptorPosingAsTheBaseDriveIsRefused)
{
   /* A descriptor naming another host file as its extent must not be opened, nor that file read. */
   const std::string victim = dir / "victim.bin";
   WriteFile(victim, std::string(1 << 20, 'v'));
   const std::string package = dir / "Posing.vhdp";
   mkdir(package.c_str(), 0777);
   WriteFile(package + "/BaseDrive.vhd",
             "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
             "createType=\"monolithicFlat\"\nRW 2048 FLAT \"" + victim + "\" 0\n");
   EXPECT_EQ(IMPORT_STATUS_SOURCE_DISK_UNOPENABLE,
             StatusOf([&] { VpcDisk(package).GetDiskSizes(nullptr, nullptr); }));
   ProgressLog progress;
   ::testing::internal::CaptureStdout();
   EXPECT_EQ(IMPORT_STATUS_SOURCE_DISK_UNOPENABLE, StatusOf([&] {
                VpcDisk(package).ConvertToVmdk((dir / "out.vmdk").c_str(), {FALSE, FALSE, FALSE},
                                               ProgressLog::Report, &progress);
             }));
   ::testing::internal::GetCapturedStdout();
   EXPECT_FALSE(std::filesystem::exists(dir / "out.vmdk"));
}

/* The status of a size query made by an unprivileged process (root reads every file). */
void
QuerySizesUnprivileged(const std::string &package)
{
   if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(100);
   }
   _exit(StatusOf([&] { VpcDisk(package).GetDiskSizes(nullptr, nullptr); }));
}

TEST_F(VpcDiskTest, UnreadableImageIsAPermissionFailure)
{
   /* The unprivileged user must reach the package, so that only the image refuses it. */
   ombrel_test::ScratchFolder shared("vpcdisk", ombrel_test::ScratchReach::OtherUsers);
   const std::string package = shared / "Locked.vhdp";
   const std::string base = MakePackage(package, "fixed", "1M", {});
   chmod(shared.Path().c_str(), 0755);
   chmod(package.c_str(), 0755);
   chmod(base.c_str(), 0);
   EXPECT_EXIT(QuerySizesUnprivileged(package),
               ::testing::ExitedWithCode(IMPORT_STATUS_DISK_NO_PERMISSION), "");
}

/* What qemu-img says about a VMDK disk. */
std::string
Describe(const std::string &vmdk)
{
   std::string json;
   EXPECT_EQ(0, RunTool({"qemu-img", "info", "--output=json", vmdk}, &json)) << json;
   return json;
}

struct TargetCase {
   const char *label;
   ImportOptions options;
   const char *createType;
   const char *grainText;   /* in qemu-img's description, or NULL */
};

void
PrintTo(const TargetCase &t, std::ostream *out)
{
   *out << t.label;
}

class VpcClone : public VpcDiskTest, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(VpcClone, IntoEachTargetType)
{
   const TargetCase &t = GetParam();
   const struct {
      const char *subformat;
      std::vector<std::string> writes;
   } sources[] = {
      {"dynamic", scatteredWrites},
      {"fixed", scatteredWrites},
   };
   for (const auto &s : sources) {
      SCOPED_TRACE(s.subformat);
      const std::string package = dir / (std::string(s.subformat) + ".vhdp");
      const std::string base = MakePackage(package, s.subformat, "64M", s.writes);
      const std::string target = dir / (std::string(s.subformat) + ".vmdk");

      ProgressLog progress;
      /* 16 MiB extents, so that a split flat target has four to reserve. */
      const uint64 splitSize = DiskLibGetOptions()->flatSplitSize;
      DiskLibGetOptions()->flatSplitSize = 32768;
      VpcDisk(package).ConvertToVmdk(target.c_str(), t.options, ProgressLog::Report,
                                     &progress);
      DiskLibGetOptions()->flatSplitSize = splitSize;

      /* "Allocate all disk space now": every byte of every extent has its block. */
      if (t.options.preallocateDisk) {
         const std::string prefix = std::string(s.subformat) + "-f";
         int extents = 0;
         for (const std::string &name : enginetest::ListDir(dir.Path())) {
            if (name.compare(0, prefix.size(), prefix) != 0) {
               continue;
            }
            struct stat st = {};
            ASSERT_EQ(0, stat((dir / name).c_str(), &st)) << name;
            EXPECT_GE((uint64)st.st_blocks * 512, (uint64)st.st_size) << name;
            extents++;
         }
         EXPECT_EQ(t.options.splitDisk ? 4 : 1, extents);
      }

      std::string out;
      EXPECT_EQ(0, RunTool({"qemu-img", "compare", "-f", "vpc", base, "-F", "vmdk", target},
                           &out))
         << out;
      std::string json = Describe(target);
      EXPECT_NE(std::string::npos,
                json.find(std::string("\"create-type\": \"") + t.createType + "\""))
         << json;
      if (t.grainText != nullptr) {
         EXPECT_NE(std::string::npos, json.find(t.grainText)) << json;
      }

      DiskLibHandle handle = nullptr;
      ASSERT_EQ(0u, DiskLib_Open(target.c_str(), DISKLIB_FLAG_DESCRIBE_ONLY, nullptr, &handle));
      char *adapter = nullptr;
      EXPECT_EQ(0u, DiskLib_DBGet(handle, "adapterType", &adapter));
      EXPECT_STREQ("ide", adapter);
      free(adapter);
      (void)DiskLib_Close(handle);

      ASSERT_FALSE(progress.percents.empty());
      EXPECT_EQ(100, progress.percents.back());
      for (size_t i = 1; i < progress.percents.size(); i++) {
         EXPECT_LE(progress.percents[i - 1], progress.percents[i]);
      }
   }
}

INSTANTIATE_TEST_SUITE_P(Targets, VpcClone, ::testing::Values(
   TargetCase{"monolithicSparse", {FALSE, FALSE, FALSE}, "monolithicSparse",
              "\"cluster-size\": 65536"},
   TargetCase{"twoGbMaxExtentSparse", {FALSE, TRUE, FALSE}, "twoGbMaxExtentSparse",
              "\"cluster-size\": 65536"},
   TargetCase{"monolithicFlat", {TRUE, FALSE, FALSE}, "monolithicFlat", nullptr},
   TargetCase{"twoGbMaxExtentFlat", {TRUE, TRUE, FALSE}, "twoGbMaxExtentFlat", nullptr}),
   [](const auto &info) { return std::string(info.param.label); });

TEST_F(VpcDiskTest, NoDuringTheCloneCancels)
{
   const std::string package = dir / "Disk.vhdp";
   MakePackage(package, "dynamic", "64M", scatteredWrites);
   ProgressLog progress;
   progress.stopAt = 40;
   const std::string target = dir / "Disk.vmdk";
   EXPECT_EQ(IMPORT_STATUS_CANCELLED, StatusOf([&] {
                VpcDisk(package).ConvertToVmdk(target.c_str(), {FALSE, FALSE, FALSE},
                                               ProgressLog::Report, &progress);
             }));
   ASSERT_FALSE(progress.percents.empty());
   EXPECT_GE(progress.percents.back(), 40);
   EXPECT_LT(progress.percents.back(), 100);
}

/* A source that does not open is 9; a target that cannot be made is the target's failure. */
TEST_F(VpcDiskTest, FailedConversionsNameTheirCause)
{
   const std::string package = dir / "Disk.vhdp";
   MakePackage(package, "fixed", "1M", {"write -P 0x7 0 4k"});
   const struct {
      const char *label;
      std::string source;
      std::string target;
      ImportStatus status;
   } cases[] = {
      {"noSource", dir / "Missing.vhdp", dir / "a.vmdk", IMPORT_STATUS_SOURCE_DISK_UNOPENABLE},
      {"targetFolderMissing", package, dir / "no/such/folder/b.vmdk",
       IMPORT_STATUS_TARGET_DISK_FAILED},
   };
   for (const auto &c : cases) {
      ProgressLog progress;
      ::testing::internal::CaptureStdout();
      ImportStatus status = StatusOf([&] {
         VpcDisk(c.source).ConvertToVmdk(c.target.c_str(), {FALSE, TRUE, FALSE},
                                         ProgressLog::Report, &progress);
      });
      std::string out = ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(c.status, status) << c.label;
      EXPECT_EQ(0u, out.rfind("ConvertToVmdk: diskLib error: ", 0)) << c.label << ": " << out;
   }
}

TEST(VpcCloneProgress, PercentOfTheWholeClone)
{
   const struct {
      uint64 done;
      uint64 total;
      int percent;
   } cases[] = {
      {512, 2048, 25},
      {0, 2048, 0},
      {2047, 2048, 99},
      {2048, 2048, 100},
      {0, 0, 100},                                  /* nothing to copy never divides */
      {8388607, 8388608, 99},
      {(1ull << 40) - 1, 1ull << 40, 99},           /* no overflow for large disks */
   };
   for (const auto &c : cases) {
      ProgressLog log;
      VpcCloneProgress state = {ProgressLog::Report, &log, FALSE};
      EXPECT_TRUE(VpcDisk_CloneProgress(&state, c.done, c.total));
      EXPECT_EQ((std::vector<int>{c.percent}), log.percents) << c.done << "/" << c.total;
      EXPECT_FALSE(state.cancelled);
   }

   ProgressLog no;
   no.stopAt = 0;
   VpcCloneProgress state = {ProgressLog::Report, &no, FALSE};
   EXPECT_FALSE(VpcDisk_CloneProgress(&state, 1, 2));
   EXPECT_TRUE(state.cancelled);
}

}  // namespace

namespace {

/* TRUE when the command ran and succeeded; its output goes nowhere. */
bool
Succeeds(const std::vector<std::string> &args)
{
   return RunTool(args) == 0;
}

/* The source is opened for reading only: these ways of making it unwritable must not matter. */
TEST_F(VpcDiskTest, UnwritableSourcesConvertAndStayAsTheyWere)
{
   const struct {
      const char *label;
      std::vector<std::string> lock, unlock;   /* commands on the image, none for chmod */
      bool rootIgnoresIt;
   } cases[] = {
      {"mode 0444", {}, {}, true},
      {"immutable", {"chattr", "+i"}, {"chattr", "-i"}, false},
   };
   for (const auto &c : cases) {
      TempDir work;
      const std::string package = work / "Disk.vhdp";
      const std::string base = MakePackage(package, "dynamic", "8M", {"write -P 0x5 1M 64k"});
      const std::string before = ReadFile(base);
      ASSERT_EQ(0, chmod(base.c_str(), 0444));
      if (!c.lock.empty()) {
         std::vector<std::string> lock = c.lock;
         lock.push_back(base);
         if (!Succeeds(lock)) {
            printf("skipped %s: it cannot be set here\n", c.label);
            continue;
         }
      }
      if (c.rootIgnoresIt && geteuid() == 0) {
         printf("%s does not stop the super user; the open mode is still checked\n", c.label);
      }
      uint64 capacity = 0;
      ProgressLog progress;
      ::testing::internal::CaptureStdout();
      ImportStatus sizes = StatusOf([&] { VpcDisk(package).GetDiskSizes(&capacity, nullptr); });
      ImportStatus convert = StatusOf([&] {
         VpcDisk(package).ConvertToVmdk((work / "Disk.vmdk").c_str(), {FALSE, FALSE, FALSE},
                                        ProgressLog::Report, &progress);
      });
      std::string out = ::testing::internal::GetCapturedStdout();
      if (!c.unlock.empty()) {
         std::vector<std::string> unlock = c.unlock;
         unlock.push_back(base);
         EXPECT_TRUE(Succeeds(unlock));
      }
      EXPECT_EQ(-1, sizes) << c.label;
      EXPECT_EQ(-1, convert) << c.label << ": " << out;
      EXPECT_EQ(8u << 20, capacity) << c.label;
      EXPECT_EQ(before, ReadFile(base)) << c.label;
   }
}

/*
 * Damaged and tiny sources are the source's fault (8), found before anything is written:
 * block-table entries that point into the file's own headers or past its end, a file cut
 * inside a block, and a footer whose size is less than a cylinder of the new disk.
 */
TEST_F(VpcDiskTest, DamagedOrTinySourcesAreRefusedBeforeAnythingIsWritten)
{
   for (const ombrel_test::VhdDamage &c : ombrel_test::DamagedVhdShapes()) {
      SCOPED_TRACE(c.what);
      TempDir work;
      const std::string package = work / "Disk.vhdp";
      const std::string base = MakePackage(package, "dynamic", "64M", {"write -P 0x5 0 64k"});
      ASSERT_TRUE(c.apply(base));

      ForeignDisk_NoteFailure("");
      ombrel_test::LogCapture log;
      EXPECT_EQ(IMPORT_STATUS_SOURCE_DISK_CORRUPT,
                StatusOf([&] { VpcDisk(package).GetDiskSizes(nullptr, nullptr); }));
      EXPECT_TRUE(log.Contains(c.logged)) << c.logged;
      EXPECT_NE(std::string::npos, ForeignVmImport_FailureDetail().find(c.detail))
         << ForeignVmImport_FailureDetail();
      ProgressLog progress;
      const std::string target = work / "Disk.vmdk";
      ::testing::internal::CaptureStdout();
      EXPECT_EQ(IMPORT_STATUS_SOURCE_DISK_CORRUPT, StatusOf([&] {
                   VpcDisk(package).ConvertToVmdk(target.c_str(), {FALSE, FALSE, FALSE},
                                                  ProgressLog::Report, &progress);
                }));
      (void)::testing::internal::GetCapturedStdout();
      EXPECT_TRUE(progress.percents.empty());
      EXPECT_FALSE(enginetest::Exists(target));
   }
}

/* A source cut short while it is cloned (it was whole at its open) fails on the source's
 * reads: the source's fault (8), not the target's, and the unfinished target is gone. */
TEST_F(VpcDiskTest, ASourceCutShortDuringTheCloneIsTheSourcesFault)
{
   const std::string package = dir / "Disk.vhdp";
   const std::string base = MakePackage(package, "dynamic", "64M", scatteredWrites);
   struct Cutter {
      static Bool Report(int, void *data)
      {
         const std::string *path = static_cast<const std::string *>(data);
         if (truncate(path->c_str(), 4 * 512) != 0) {
            ADD_FAILURE() << "truncate " << *path;
         }
         return TRUE;
      }
   };
   std::string path = base;
   const std::string target = dir / "Disk.vmdk";
   ::testing::internal::CaptureStdout();
   ImportStatus status = StatusOf([&] {
      VpcDisk(package).ConvertToVmdk(target.c_str(), {FALSE, FALSE, FALSE}, Cutter::Report,
                                     &path);
   });
   std::string out = ::testing::internal::GetCapturedStdout();
   EXPECT_EQ(IMPORT_STATUS_SOURCE_DISK_CORRUPT, status) << out;
   EXPECT_NE(std::string::npos, out.find("Read beyond the end of file")) << out;
   EXPECT_FALSE(enginetest::Exists(target));
}

/*
 * Reads of the files whose path ends in a chosen name fail with EIO once armed, as on a
 * failing medium: a back end registered as "Simple" shadows the built-in one (the newest
 * registration of a name wins, and it stays until the library's exit) and both back-end
 * options point at it while this lives. Everything else goes to the built-in operations.
 */
class FailingReads {
public:
   explicit FailingReads(const std::string &name)
      : bufferedWas(DiskLibGetOptions()->bufferedAIOMgr),
        unbufferedWas(DiskLibGetOptions()->unbufferedAIOMgr)
   {
      failingName = name;
      armed = false;
      failed = 0;
      /* The library keeps the table until its exit, so it is static. */
      shadow = AIOMgrSimpleOps;
      shadow.open = Open;
      shadow.close = Close;
      shadow.queue = Queue;
      EXPECT_TRUE(AIOMgr_Register(&shadow));
      DiskLibGetOptions()->bufferedAIOMgr = "Simple";
      DiskLibGetOptions()->unbufferedAIOMgr = "Simple";
   }
   ~FailingReads()
   {
      armed = false;
      failingName.clear();
      handles.clear();
      DiskLibGetOptions()->bufferedAIOMgr = bufferedWas;
      DiskLibGetOptions()->unbufferedAIOMgr = unbufferedWas;
   }
   static void Arm() { armed = true; }
   static int Failed() { return failed; }

private:
   static AIOMgrError Open(AIOMgrManager *mgr, AIOMgrHandle *h, const char *path,
                           FileIOAccess access, FileIOOpenAction action)
   {
      const std::string named(path);
      AIOMgrError err = AIOMgrSimpleOps.open(mgr, h, path, access, action);
      if (AIOMGR_ERROR_IS_SUCCESS(err) && !failingName.empty() &&
          named.size() >= failingName.size() &&
          named.compare(named.size() - failingName.size(), failingName.size(), failingName) == 0) {
         handles.insert(h);
      }
      return err;
   }
   static FileIOResult Close(AIOMgrHandle *h)
   {
      handles.erase(h);
      return AIOMgrSimpleOps.close(h);
   }
   static AIOMgrError Queue(AIOMgrHandle *h, const struct iovec *entries, uint32 count,
                            int isWrite, uint64 offset, uint64 length, void *tag,
                            AIOMgrCallback callback, void *data)
   {
      if (!armed || isWrite || handles.count(h) == 0) {
         return AIOMgrSimpleOps.queue(h, entries, count, isWrite, offset, length, tag,
                                      callback, data);
      }
      failed++;
      const AIOMgrError err = (EIO << 8) | AIOMGR_ERROR_ERRNO;
      if (callback == NULL) {
         return err;
      }
      callback(data, tag, length, err);
      return AIOMGR_ERROR_ASYNC;
   }

   const char *bufferedWas;
   const char *unbufferedWas;
   static inline AIOMgrOps shadow = {};
   static inline std::string failingName;
   static inline bool armed = false;
   static inline int failed = 0;
   static inline std::set<AIOMgrHandle *> handles;
};

/* A source whose reads fail during the clone (not at its end) cannot be read: status 9, the
 * source's fault and not the target's, and the unfinished target is gone. */
TEST_F(VpcDiskTest, ASourceThatCannotBeReadDuringTheCloneIsStatusNine)
{
   for (const char *subformat : {"dynamic", "fixed"}) {
      SCOPED_TRACE(subformat);
      TempDir work;
      const std::string package = work / "Disk.vhdp";
      MakePackage(package, subformat, "64M", scatteredWrites);
      FailingReads failing("/BaseDrive.vhd");
      struct Arming {
         static Bool Report(int, void *)
         {
            FailingReads::Arm();
            return TRUE;
         }
      };
      const std::string target = work / "Disk.vmdk";
      ::testing::internal::CaptureStdout();
      ImportStatus status = StatusOf([&] {
         VpcDisk(package).ConvertToVmdk(target.c_str(), {FALSE, FALSE, FALSE}, Arming::Report,
                                        nullptr);
      });
      std::string out = ::testing::internal::GetCapturedStdout();
      EXPECT_LT(0, FailingReads::Failed());
      EXPECT_EQ(IMPORT_STATUS_SOURCE_DISK_UNOPENABLE, status) << out;
      EXPECT_FALSE(enginetest::Exists(target));
   }
}

/* A destination that fills up is the target's failure (6), not an unopenable source. */
TEST_F(VpcDiskTest, FullDestinationIsTheTargetsFailure)
{
   const std::string package = dir / "Disk.vhdp";
   MakePackage(package, "dynamic", "16M", {"write -P 0x5 0 12M"});
   const std::string small = dir / "small";
   mkdir(small.c_str(), 0777);
   if (!Succeeds({"mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", small})) {
      GTEST_SKIP() << "a small tmpfs cannot be mounted here (needs the super user)";
   }
   ProgressLog progress;
   ::testing::internal::CaptureStdout();
   ImportStatus status = StatusOf([&] {
      VpcDisk(package).ConvertToVmdk((small + "/Disk.vmdk").c_str(), {FALSE, FALSE, FALSE},
                                     ProgressLog::Report, &progress);
   });
   std::string out = ::testing::internal::GetCapturedStdout();
   EXPECT_TRUE(Succeeds({"umount", small}));
   EXPECT_EQ(IMPORT_STATUS_TARGET_DISK_FAILED, status) << out;
   EXPECT_EQ(std::string::npos, out.find("cannot find")) << out;
}

}  // namespace
