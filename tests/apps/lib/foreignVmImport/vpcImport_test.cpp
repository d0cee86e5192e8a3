/*
 * Virtual PC machines through ombrel-import, as a user runs it: a separate process with its
 * own Library folders and standard input not a terminal. qemu-img makes and fills the
 * sources and compares every converted disk with its source; disks real products wrote
 * (../shared/real-images, present in CI: missing ones skip, and fail under CI=true) are
 * converted too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engineTestSupport.h"
#include "support/qemuTools.h"
#include "support/vhdFooter.h"

namespace {

using enginetest::Count;
using enginetest::Exists;
using enginetest::ListDir;
using enginetest::Outcome;
using enginetest::ReadFile;
using enginetest::RealImages;
using enginetest::TempDir;
using enginetest::WriteFile;

/*
 * A Virtual PC machine "<dir>/vm/Vista.vpc7" with a "Windows Vista" guest (which the helper
 * machine leaves alone) and the disk packages it is given.
 */
class VpcImport : public ::testing::Test {
protected:
   void SetUp() override
   {
      for (const std::string &folder : {dir / "user", dir / "machine", dir / "vm", package}) {
         mkdir(folder.c_str(), 0777);
      }
   }

   Outcome Run(const std::vector<std::string> &args)
   {
      return enginetest::RunImporter(args, dir);
   }

   Outcome Tool(const std::vector<std::string> &args)
   {
      return enginetest::Spawn(args, {}, dir.Path());
   }

   /* The package name inside the machine; its "BaseDrive.vhd" path. Nothing written. */
   std::string AddEmptyDisk(const std::string &name, const std::string &subformat,
                            const std::string &size)
   {
      const std::string vhdp = package + "/" + name;
      mkdir(vhdp.c_str(), 0777);
      const std::string base = vhdp + "/BaseDrive.vhd";
      Outcome made = Tool({"qemu-img", "create", "-q", "-f", "vpc", "-o",
                           "subformat=" + subformat + ",force_size=on", base, size});
      EXPECT_EQ(0, made.exitCode) << made.out << made.err;
      disks.push_back(name);
      return base;
   }

   /* A 48 MiB disk with data in four places. */
   std::string AddDisk(const std::string &name, const std::string &subformat)
   {
      const std::string base = AddEmptyDisk(name, subformat, "48M");
      for (const char *write : {"write -P 0x61 0 2M", "write -P 0x62 7M 700k",
                                "write -P 0x63 20M 3M", "write -P 0x64 47M 1M"}) {
         Outcome w = Tool({"qemu-io", "-f", "vpc", "-c", write, base});
         EXPECT_EQ(0, w.exitCode) << w.out << w.err;
      }
      return base;
   }

   void WritePlist()
   {
      std::string body;
      for (size_t i = 0; i < disks.size(); i++) {
         std::string url = "file://localhost/Users/old/Virtual%20PC%20List/Vista.vpc7/";
         for (char c : disks[i]) {
            url += c == ' ' ? std::string("%20") : std::string(1, c);
         }
         body += "<key>IDE/Drive/" + std::to_string(i) + "/Location</key><dict>"
                 "<key>_CFURLString</key><string>" + url + "/</string></dict>\n";
      }
      WriteFile(package + "/Configuration.plist",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n" +
                body +
                "<key>Memory/RAM Size</key><integer>384</integer>\n"
                "<key>ServiceVersion/GuestOSShortName</key><string>Windows Vista</string>\n"
                "</dict></plist>\n");
   }

   std::string Log() { return ReadFile(dir / "user/Logs/Ombrel Importer/import.log"); }

   TempDir dir;
   const std::string package = dir / "vm/Vista.vpc7";
   std::vector<std::string> disks;
};

struct TargetCase {
   const char *label;
   std::vector<std::string> flags;
   const char *createType;
};

void
PrintTo(const TargetCase &t, std::ostream *out)
{
   *out << t.label;
}

class VpcImportTargets : public VpcImport,
                         public ::testing::WithParamInterface<TargetCase> {};

TEST_P(VpcImportTargets, DynamicAndFixedDisks)
{
   const std::string dynamicBase = AddDisk("System Disk.vhdp", "dynamic");
   const std::string fixedBase = AddDisk("Data.vhdp", "fixed");
   WritePlist();

   const std::string bundle = dir / "Vista Copy.torvanvm";
   std::vector<std::string> args = GetParam().flags;
   args.push_back(package);
   args.push_back(bundle);
   Outcome run = Run(args);
   ASSERT_EQ(0, run.exitCode) << run.err << Log();

   const struct {
      std::string base;
      std::string vmdk;
   } pairs[] = {
      {dynamicBase, bundle + "/System Disk.vmdk"},
      {fixedBase, bundle + "/Data.vmdk"},
   };
   for (const auto &p : pairs) {
      Outcome same = Tool({"qemu-img", "compare", "-f", "vpc", p.base, "-F", "vmdk", p.vmdk});
      EXPECT_EQ(0, same.exitCode) << p.vmdk << ": " << same.out << same.err;
      Outcome info = Tool({"qemu-img", "info", p.vmdk});
      EXPECT_NE(std::string::npos,
                info.out.find(std::string("create type: ") + GetParam().createType))
         << info.out;
   }

   const std::string tvx = ReadFile(bundle + "/Vista Copy.tvx");
   for (const char *line : {"memsize = \"384\"\n", "guestOS = \"other\"\n",
                            "ide0:0.fileName = \"System Disk.vmdk\"\n",
                            "ide0:1.fileName = \"Data.vmdk\"\n",
                            "ide1:0.deviceType = \"cdrom-raw\"\n",
                            "ide1:0.startConnected = \"FALSE\"\n",
                            "ethernet0.connectionType = \"nat\"\n",
                            "usb.present = \"TRUE\"\n", "sound.present = \"TRUE\"\n"}) {
      EXPECT_NE(std::string::npos, tvx.find(line)) << line << tvx;
   }
}

INSTANTIATE_TEST_SUITE_P(Targets, VpcImportTargets, ::testing::Values(
   TargetCase{"splitSparse", {}, "twoGbMaxExtentSparse"},
   TargetCase{"sparse", {"--no-split"}, "monolithicSparse"},
   TargetCase{"splitFlat", {"--preallocate"}, "twoGbMaxExtentFlat"},
   TargetCase{"flat", {"--preallocate", "--no-split"}, "monolithicFlat"}),
   [](const auto &info) { return std::string(info.param.label); });

/*
 * Empty 1 TiB disks, dynamic (a table of half a million entries) and fixed (a sparse file
 * here), into the sparse targets: the importer's memory does not grow with the capacity,
 * and a damaged entry near the table's end is still refused. The sanitizers' allocator
 * keeps freed memory in quarantine, so their builds check only the results.
 */
TEST_F(VpcImport, HugeEmptyDisksConvertInBoundedMemory)
{
   const std::string dynamicBase = AddEmptyDisk("Dynamic.vhdp", "dynamic", "1T");
   AddEmptyDisk("Fixed.vhdp", "fixed", "1T");
   WritePlist();
   const std::string bundle = dir / "Huge.torvanvm";
   for (const std::vector<std::string> &flags :
        std::vector<std::vector<std::string>>{{}, {"--no-split"}}) {
      SCOPED_TRACE(flags.empty() ? "split" : flags[0]);
      std::vector<std::string> args = flags;
      args.push_back(package);
      args.push_back(bundle);
      Outcome run = Run(args);
      ASSERT_EQ(0, run.exitCode) << run.err << Log();
#if !defined(__SANITIZE_ADDRESS__)
      EXPECT_LT(run.peakKiB, 16 * 1024);
#endif
      /* Nothing but headers and directories was written, a few KiB an extent (a map of
       * the result by qemu-img would walk every grain table: seconds). */
      uint64 stored = 0;
      for (const std::string &name : ListDir(bundle)) {
         struct stat st = {};
         ASSERT_EQ(0, stat((bundle + "/" + name).c_str(), &st));
         stored += (uint64)st.st_blocks * 512;
      }
      EXPECT_LT(stored, 32u << 20);
      ASSERT_EQ(0, Tool({"rm", "-rf", bundle}).exitCode);
   }

   /* The entry of a block near the end names sector 1, inside the dynamic header. */
   const uint64 entry = (1ull << 40) / (2 * 1024 * 1024) - 5;
   FILE *file = fopen(dynamicBase.c_str(), "r+b");
   ASSERT_NE(nullptr, file);
   const unsigned char sector1[4] = {0, 0, 0, 1};
   ASSERT_EQ(0, fseek(file, (long)(1536 + entry * 4), SEEK_SET));
   ASSERT_EQ(1u, fwrite(sector1, sizeof sector1, 1, file));
   ASSERT_EQ(0, fclose(file));
   Outcome refused = Run({"--no-split", package, bundle});
   EXPECT_NE(0, refused.exitCode);
   EXPECT_FALSE(Exists(bundle));
   EXPECT_NE(std::string::npos, Log().find("overlaps the headers or the block table")) << Log();
}

TEST_F(VpcImport, UndoDisksAreAskedAboutOnce)
{
   AddDisk("One.vhdp", "dynamic");
   AddDisk("Two.vhdp", "fixed");
   WriteFile(package + "/One.vhdp/UndoDrive1.vud", "changes");
   WriteFile(package + "/Two.vhdp/UndoDrive1.vud", "more changes");
   WritePlist();

   /* Without an answer from the user the question ends the run, and nothing remains. */
   const std::string refused = dir / "Refused.torvanvm";
   Outcome no = Run({package, refused});
   EXPECT_EQ(3, no.exitCode) << no.err;
   EXPECT_EQ(1u, Count(no.err, "undo disks")) << no.err;
   EXPECT_FALSE(Exists(refused));

   const std::string bundle = dir / "Accepted.torvanvm";
   Outcome yes = Run({"--ignore-undo", package, bundle});
   ASSERT_EQ(0, yes.exitCode) << yes.err;
   EXPECT_EQ(1u, Count(Log(), "IgnoreUndoDiskCallback: undo disks are being ignored"));
   /* The default target: sparse disks split into extents. */
   EXPECT_EQ((std::vector<std::string>{"Accepted.tvx", "One-s001.vmdk", "One.vmdk",
                                       "Two-s001.vmdk", "Two.vmdk"}),
             ListDir(bundle));
}

TEST_F(VpcImport, MissingDiskIsLocatedThroughTheAnswer)
{
   AddDisk("Moved.vhdp", "dynamic");
   WritePlist();
   const std::string elsewhere = dir / "Moved.vhdp";
   ASSERT_EQ(0, rename((package + "/Moved.vhdp").c_str(), elsewhere.c_str()));
   const std::string asListed = "/Users/old/Virtual PC List/Vista.vpc7/Moved.vhdp";

   Outcome lost = Run({package, dir / "Lost.torvanvm"});
   EXPECT_EQ(19, lost.exitCode) << lost.err;
   EXPECT_NE(std::string::npos, lost.err.find(asListed)) << lost.err;

   const std::string bundle = dir / "Found.torvanvm";
   Outcome found = Run({"--disk", asListed + "=" + elsewhere, package, bundle});
   ASSERT_EQ(0, found.exitCode) << found.err;
   Outcome same = Tool({"qemu-img", "compare", "-f", "vpc", elsewhere + "/BaseDrive.vhd",
                        "-F", "vmdk", bundle + "/Moved.vmdk"});
   EXPECT_EQ(0, same.exitCode) << same.out;
}

TEST_F(VpcImport, SuspendedMachineNeedsPermission)
{
   AddDisk("Disk.vhdp", "dynamic");
   WritePlist();
   WriteFile(package + "/SavedState.vsv", "state");
   Outcome refused = Run({package, dir / "No.torvanvm"});
   EXPECT_EQ(15, refused.exitCode) << refused.err;
   Outcome allowed = Run({"--allow-suspended", package, dir / "Yes.torvanvm"});
   EXPECT_EQ(0, allowed.exitCode) << allowed.err;
}

/*
 * Virtual PC, Hyper-V and Disk2vhd dynamic disks and a fixed one, written by those products,
 * each the base drive of a machine: converted into the sparse targets, and into the flat ones
 * where the capacity is small, every result reads as qemu-img reads the source.
 */
TEST_F(VpcImport, RealDisksReadAsQemuReadsThem)
{
   const struct {
      const char *image;   /* under the real images, compressed */
      bool small;          /* worth converting into flat targets too */
   } images[] = {
      {"qemu/virtualpc-dynamic.vhd.bz2", false},   /* 127 GiB, empty */
      {"qemu/hyperv2012r2-dynamic.vhd.bz2", false},
      {"qemu/d2v-zerofilled.vhd.bz2", true},       /* every block allocated */
      {"dissect/dynamic.vhd.gz", true},            /* a partition table and a file system */
      {"dissect/fixed.vhd.gz", true},
   };
   for (const auto &image : images) {
      if (!Exists(RealImages() + "/" + image.image)) {
         if (ombrel_test::UnderCi()) {
            FAIL() << "the real image " << RealImages() << "/" << image.image
                   << " is required under CI=true";
         }
         GTEST_SKIP() << "the real image " << RealImages() << "/" << image.image
                      << " is not there";
      }
   }

   for (const auto &image : images) {
      SCOPED_TRACE(image.image);
      ASSERT_EQ(0, Tool({"rm", "-rf", package}).exitCode);
      ASSERT_EQ(0, mkdir(package.c_str(), 0777));
      disks = {"Real.vhdp"};
      const std::string vhdp = package + "/Real.vhdp";
      ASSERT_EQ(0, mkdir(vhdp.c_str(), 0777));
      const std::string base = vhdp + "/BaseDrive.vhd";
      const std::string name = image.image;
      const std::string unpack = name.compare(name.size() - 4, 4, ".bz2") == 0 ? "bzcat"
                                                                               : "gzip -dc";
      Outcome unpacked = Tool({"sh", "-c", unpack + " '" + RealImages() + "/" + name +
                                              "' > '" + base + "'"});
      ASSERT_EQ(0, unpacked.exitCode) << unpacked.err;
      WritePlist();

      std::vector<std::vector<std::string>> forms = {{}, {"--no-split"}};
      if (image.small) {
         forms.push_back({"--preallocate"});
         forms.push_back({"--preallocate", "--no-split"});
      }
      const std::string bundle = dir / "Real.torvanvm";
      for (const std::vector<std::string> &flags : forms) {
         std::vector<std::string> args = flags;
         args.push_back(package);
         args.push_back(bundle);
         Outcome run = Run(args);
         ASSERT_EQ(0, run.exitCode) << run.err << Log();
         const std::string vmdk = bundle + "/Real.vmdk";
         if (image.small) {
            Outcome same = Tool({"qemu-img", "compare", "-f", "vpc", base, "-F", "vmdk", vmdk});
            EXPECT_EQ(0, same.exitCode) << same.out << same.err;
         } else {
            /* A byte-wise compare of 127 GiB takes minutes; both maps are quick and hold no
             * data, and the capacity is the footer's current size (qemu-img takes the
             * geometry's for disks Virtual PC made, a little less). */
            for (const std::vector<std::string> &map :
                 {std::vector<std::string>{"qemu-img", "map", "--output=json", "-f", "vpc", base},
                  std::vector<std::string>{"qemu-img", "map", "--output=json", vmdk}}) {
               Outcome mapped = Tool(map);
               EXPECT_EQ(0, mapped.exitCode) << mapped.err;
               EXPECT_EQ(std::string::npos, mapped.out.find("\"data\": true")) << mapped.out;
            }
            const std::string file = ReadFile(base);
            ASSERT_GE(file.size(), 512u);
            uint64_t currentSize = 0;
            for (size_t i = 0; i < 8; i++) {
               currentSize = currentSize << 8 | (unsigned char)file[file.size() - 512 + 48 + i];
            }
            Outcome to = Tool({"qemu-img", "info", vmdk});
            EXPECT_NE(std::string::npos,
                      to.out.find("(" + std::to_string(currentSize) + " bytes)"))
               << to.out;
         }
         Outcome check = Tool({"qemu-img", "check", bundle + "/Real.vmdk"});
         EXPECT_EQ(0, check.exitCode) << check.out << check.err;
         ASSERT_EQ(0, Tool({"rm", "-rf", bundle}).exitCode);
      }
   }
}

/*
 * Base drives whose footer sizes disagree, as disk tools leave a disk they resized: the
 * capacity is the current size, so a disk enlarged after it was made imports whole (data
 * beyond its original size included) and reads as qemu-img reads it; a dynamic disk whose
 * table cannot reach the current size and a fixed one whose file is too short for it are
 * refused as damaged (status 8) with the reason in the log, and leave no bundle.
 */
TEST_F(VpcImport, ResizedDisksImportWholeOrAreRefused)
{
   const uint64 MiB = 1024 * 1024;
   const struct {
      const char *label;
      const char *subformat;
      const char *size;
      const char *write;   /* qemu-io, before the footer changes */
      uint32 field;
      uint64 value;
      int status;
      const char *shown;   /* by --info */
      const char *logged;  /* when refused */
   } cases[] = {
      {"grown dynamic", "dynamic", "64M", "write -P 0x6b 40M 1M", ombrel_test::kVhdOriginalSize,
       16 * MiB, 0, ", 64 MB\n", nullptr},
      {"grown fixed", "fixed", "24M", "write -P 0x6c 20M 1M", ombrel_test::kVhdOriginalSize,
       8 * MiB, 0, ", 24 MB\n", nullptr},
      {"original above current", "dynamic", "16M", "write -P 0x6d 12M 1M",
       ombrel_test::kVhdOriginalSize, 64 * MiB, 0, ", 16 MB\n", nullptr},
      {"current beyond the table", "dynamic", "16M", "write -P 0x6e 12M 1M",
       ombrel_test::kVhdCurrentSize, 64 * MiB, 8, nullptr,
       "The block allocation table does not cover the footer's current size."},
      {"fixed file too short", "fixed", "16M", "write -P 0x6f 12M 1M",
       ombrel_test::kVhdCurrentSize, 32 * MiB, 8, nullptr,
       "The file is shorter than the footer's current size and the footer."},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      ASSERT_EQ(0, Tool({"rm", "-rf", package}).exitCode);
      ASSERT_EQ(0, mkdir(package.c_str(), 0777));
      disks.clear();
      const std::string base = AddEmptyDisk("Resized.vhdp", c.subformat, c.size);
      Outcome w = Tool({"qemu-io", "-f", "vpc", "-c", c.write, base});
      ASSERT_EQ(0, w.exitCode) << w.out << w.err;
      ASSERT_TRUE(ombrel_test::SetVhdFooterSize(base, c.field, c.value));
      WritePlist();

      Outcome info = Run({"--info", package});
      EXPECT_EQ(c.status, info.exitCode) << info.out << info.err;
      if (c.shown != nullptr) {
         EXPECT_NE(std::string::npos, info.out.find(c.shown)) << info.out;
      }
      const std::string bundle = dir / "Resized.torvanvm";
      Outcome run = Run({"--no-split", package, bundle});
      EXPECT_EQ(c.status, run.exitCode) << run.err << Log();
      if (c.status != 0) {
         EXPECT_FALSE(Exists(bundle));
         EXPECT_NE(std::string::npos, Log().find(c.logged)) << Log();
         continue;
      }
      Outcome same = Tool({"qemu-img", "compare", "-f", "vpc", base, "-F", "vmdk",
                           bundle + "/Resized.vmdk"});
      EXPECT_EQ(0, same.exitCode) << same.out << same.err;
      ASSERT_EQ(0, Tool({"rm", "-rf", bundle}).exitCode);
   }
}

}  // namespace
