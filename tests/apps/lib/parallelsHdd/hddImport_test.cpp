/*
 * Parallels machines through ombrel-import, end to end: an expanding disk and a
 * descriptor-folder disk (split storages on a parent snapshot), each into the four target
 * forms, checked with qemu-img as the outside reader; the disks real products wrote
 * (../shared/real-images: qemu's ploop samples, Parallels Desktop 17 folders), unpacked into
 * the test's scratch folder, against references qemu-img reads from the same files; the
 * newer image format and the XML configuration refused.
 *
 * The real images are present in CI: a missing one skips its test, and fails it under
 * CI=true. OMBREL_REAL_IMAGES names another folder holding them.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../foreignVmImport/engineTestSupport.h"
#include "hddImageGen.h"
#include "support/qemuTools.h"

using enginetest::Exists;
using enginetest::ImporterPath;
using enginetest::ReadFile;
using enginetest::RealImages;
using enginetest::TempDir;
using enginetest::WriteFile;
using namespace hddtest;

namespace {

bool
RequireQemu()
{
   if (HaveQemuImg()) {
      return true;
   }
   EXPECT_FALSE(ombrel_test::UnderCi()) << "qemu-img is required under CI";
   return false;
}

bool
RequireTool(const char *tool)
{
   if (RunCommand(std::string("command -v ") + tool + " >/dev/null 2>&1") == 0) {
      return true;
   }
   EXPECT_FALSE(ombrel_test::UnderCi()) << tool << " is required under CI";
   return false;
}

/* A real image and the tools its test needs; a missing one skips (fails under CI). */
#define REQUIRE_REAL_IMAGE(relative)                                                       \
   do {                                                                                    \
      if (!Exists(RealImages() + "/" + (relative))) {                                     \
         if (ombrel_test::UnderCi()) {                                                     \
            FAIL() << "the real image " << RealImages() << "/" << (relative)               \
                   << " is required under CI=true";                                       \
         }                                                                                 \
         GTEST_SKIP() << "the real image " << RealImages() << "/" << (relative)            \
                      << " is not there";                                                  \
      }                                                                                    \
      if (!RequireQemu() || !RequireTool("bzcat") || !RequireTool("gzip")) {              \
         return;                                                                           \
      }                                                                                    \
   } while (0)

/* Unpacks a ".bz2" file of the real images into to. */
void
UnpackBz2(const std::string &relative, const std::string &to)
{
   ASSERT_EQ(RunCommand("bzcat '" + RealImages() + "/" + relative + "' > '" + to + "'"), 0);
}

/* Copies a real disk folder into to (made here), unpacking its ".gz" images. */
void
UnpackFolder(const std::string &relative, const std::string &to)
{
   ASSERT_EQ(mkdir(to.c_str(), 0777), 0);
   const std::string from = RealImages() + "/" + relative;
   for (const std::string &name : enginetest::ListDir(from)) {
      std::string command;
      if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) {
         command = "gzip -dc '" + from + "/" + name + "' > '" + to + "/" +
                   name.substr(0, name.size() - 3) + "'";
      } else {
         command = "cp '" + from + "/" + name + "' '" + to + "/" + name + "'";
      }
      ASSERT_EQ(RunCommand(command), 0) << command;
   }
}

/* The text of the first element name in xml from at on; npos past the end. */
std::string
ElementText(const std::string &xml, const std::string &name, size_t *at)
{
   size_t open = xml.find("<" + name + ">", *at);
   if (open == std::string::npos) {
      *at = std::string::npos;
      return "";
   }
   size_t first = open + name.size() + 2;
   size_t close = xml.find("</" + name + ">", first);
   *at = close;
   return xml.substr(first, close - first);
}

/* Copies the data stretches of the (sparse) file from into file to at offset bytes. */
void
CopyDataAt(const std::string &from, const std::string &to, off_t offset)
{
   int in = open(from.c_str(), O_RDONLY);
   int out = open(to.c_str(), O_WRONLY);
   ASSERT_GE(in, 0);
   ASSERT_GE(out, 0);
   off_t end = lseek(in, 0, SEEK_END);
   std::vector<char> buffer(1 << 20);
   for (off_t data = lseek(in, 0, SEEK_DATA); data >= 0 && data < end;
        data = lseek(in, data, SEEK_DATA)) {
      off_t hole = lseek(in, data, SEEK_HOLE);
      while (data < hole) {
         ssize_t n = pread(in, buffer.data(), std::min<off_t>(buffer.size(), hole - data), data);
         ASSERT_GT(n, 0);
         ASSERT_EQ(pwrite(out, buffer.data(), n, offset + data), n);
         data += n;
      }
   }
   close(in);
   ASSERT_EQ(close(out), 0);
}

/*
 * The reference of a descriptor folder assembled from qemu-img's reading of each image
 * (one Image per Storage, as the real folders have them): a sparse raw file of Disk_size
 * sectors with each Storage's image at its Start.
 */
void
AssembleReference(const std::string &folder, const std::string &reference)
{
   std::string xml = ReadFile(folder + "/DiskDescriptor.xml");
   size_t at = 0;
   uint64 sectors = std::stoull(ElementText(xml, "Disk_size", &at));
   WriteFile(reference, "");
   ASSERT_EQ(truncate(reference.c_str(), (off_t)(sectors * 512)), 0);
   at = 0;
   for (size_t storage = xml.find("<Storage>"); storage != std::string::npos;
        storage = xml.find("<Storage>", storage + 1)) {
      at = storage;
      uint64 start = std::stoull(ElementText(xml, "Start", &at));
      std::string type = ElementText(xml, "Type", &at);
      std::string file = ElementText(xml, "File", &at);
      std::string part = reference + ".part";
      ASSERT_EQ(RunCommand(std::string("qemu-img convert -f ") +
                           (type == "Plain" ? "raw" : "parallels") + " -O raw '" + folder +
                           "/" + file + "' '" + part + "'"), 0) << file;
      CopyDataAt(part, reference, (off_t)(start * 512));
      unlink(part.c_str());
   }
}

/* Tracks of 128 sectors, so that one track is one grain of a sparse target. */
ExpandingLayout
Image(uint64 base, uint32 seed, uint32 cylinders, std::set<uint32> allocated)
{
   ExpandingLayout layout;
   layout.cylinders = cylinders;
   layout.heads = 2;
   layout.sectorsPerTrack = 128;
   layout.sectorBase = base;
   layout.seed = seed;
   layout.allocated = std::move(allocated);
   return layout;
}

class HddImport : public ::testing::Test {
protected:
   void SetUp() override
   {
      for (const char *sub : {"user", "machine", "vm"}) {
         mkdir((dir / sub).c_str(), 0777);
      }
   }

   /* Imports a Linux machine whose one disk is diskPath (bundle "": no DESTINATION, for
    * --info); the importer's exit status. */
   int Import(const std::string &diskPath, const std::string &bundle, const std::string &flags)
   {
      return RunCommand(ImportCommand(diskPath, bundle, flags));
   }

   /* Import, also telling the importer's peak resident memory (KiB): the shell and env
    * exec it, so the child waited for is the importer itself. */
   int ImportMeasured(const std::string &diskPath, const std::string &bundle,
                      const std::string &flags, long *peakKiB)
   {
      const std::string command = "exec env " + ImportCommand(diskPath, bundle, flags);
      pid_t pid = fork();
      if (pid == 0) {
         execl("/bin/sh", "sh", "-c", command.c_str(), (char *)NULL);
         _exit(127);
      }
      int status = 0;
      struct rusage usage = {};
      if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) {
         ADD_FAILURE() << "the importer did not run";
         return -1;
      }
      *peakKiB = usage.ru_maxrss;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
   }

   std::string ImportCommand(const std::string &diskPath, const std::string &bundle,
                             const std::string &flags)
   {
      WriteFile(dir / "vm/box.pvs",
                "[System]\nParallels VM Name = Box\nMemory = 256\nOS Type = 149\n"
                "[IDE devices]\nDisk 0:0 = 1\nDisk 0:0 enabled = 1\nDisk 0:0 connected = 1\n"
                "Disk 0:0 media = 0\nDisk 0:0 image = " + diskPath + "\n");
      return "OMBREL_USER_LIBRARY='" + dir / "user" + "' OMBREL_MACHINE_LIBRARY='" +
             dir / "machine" + "' '" + ImporterPath() + "' " + flags + " '" +
             dir / "vm/box.pvs" + "'" + (bundle.empty() ? "" : " '" + bundle + "'") +
             " </dev/null >'" + dir / "out.txt" + "' 2>&1";
   }

   struct Form {
      const char *flags;
      bool sparse, split;
   };
   static std::vector<Form> AllForms()
   {
      return {{"--no-split", true, false},
              {"--no-split --preallocate", false, false},
              {"", true, true},
              {"--preallocate", false, true}};
   }

   /* Every target form: the importer's result checked against reference, which qemu reads
    * in referenceFormat; allocated are the source's tracks with data. */
   void CheckAllForms(const std::string &diskPath, const std::string &reference,
                      const char *referenceFormat, const std::set<uint32> &allocated)
   {
      CheckForms(diskPath, reference, referenceFormat, AllForms(), &allocated);
   }

   /* The forms given; the target is named after the source's file name. The first form's
    * target stays in the bundle <dir>/Box0.torvanvm. */
   void CheckForms(const std::string &diskPath, const std::string &reference,
                   const char *referenceFormat, const std::vector<Form> &forms,
                   const std::set<uint32> *allocated)
   {
      std::string name = diskPath.substr(diskPath.rfind('/') + 1);
      name = name.substr(0, name.rfind('.')) + ".vmdk";
      int n = 0;
      for (const Form &form : forms) {
         SCOPED_TRACE(form.flags);
         std::string bundle = dir / ("Box" + std::to_string(n++) + ".torvanvm");
         ASSERT_EQ(Import(diskPath, bundle, form.flags), 0) << ReadFile(dir / "out.txt");
         std::string vmdk = bundle + "/" + name;
         ASSERT_TRUE(Exists(vmdk));
         EXPECT_NE(ReadFile(bundle + "/Box" + std::to_string(n - 1) + ".tvx")
                      .find("ide0:0.fileName = \"" + name + "\""),
                   std::string::npos);
         if (!RequireQemu()) {
            continue;
         }
         EXPECT_EQ(RunCommand(std::string("qemu-img compare -q -f ") + referenceFormat + " '" +
                              reference + "' -F vmdk '" + vmdk + "'"), 0);
         if (form.sparse) {
            EXPECT_EQ(RunCommand("qemu-img check -q '" + vmdk + "'"), 0);
         }
         if (form.sparse && !form.split && allocated != nullptr) {
            EXPECT_EQ(AllocatedGrains(vmdk), *allocated);
         }
         if (n > 1) {
            ASSERT_EQ(RunCommand("rm -rf '" + bundle + "'"), 0);
         }
      }
   }

   /* A refused disk: the information run and the import end with status, the import leaves
    * no bundle, each says sentence and logs logLine. */
   void CheckRefused(const std::string &diskPath, int status, const std::string &sentence,
                     const std::string &logLine)
   {
      std::string bundle = dir / "Refused.torvanvm";
      for (bool info : {true, false}) {
         SCOPED_TRACE(info ? "--info" : "import");
         unlink(LogPath().c_str());
         EXPECT_EQ(Import(diskPath, info ? "" : bundle, info ? "--info" : ""), status);
         std::string out = ReadFile(dir / "out.txt");
         EXPECT_NE(out.find(sentence), std::string::npos) << out;
         EXPECT_FALSE(Exists(bundle));
         EXPECT_NE(ReadFile(LogPath()).find(logLine), std::string::npos) << logLine;
      }
   }

   /* A disk of the newer image format: refused with status 9, a sentence that names the
    * format. */
   void CheckNewerRefused(const std::string &diskPath)
   {
      CheckRefused(diskPath, 9, "newer \"WithouFreSpacExt\" image format are not read) (status 9)",
                   "newer image format WithouFreSpacExt, not read");
   }

   std::string LogPath() { return dir / "user/Logs/Ombrel Importer/import.log"; }

   /* The grains qemu-img map reports as data. */
   std::set<uint32> AllocatedGrains(const std::string &vmdk)
   {
      std::string mapPath = dir / "map.txt";
      EXPECT_EQ(RunCommand("qemu-img map --output=json '" + vmdk + "' | tr -d ' ' > '" +
                           mapPath + "'"), 0);
      std::string map = ReadFile(mapPath);
      std::set<uint32> grains;
      for (size_t at = map.find("{"); at != std::string::npos; at = map.find("{", at + 1)) {
         std::string entry = map.substr(at, map.find("}", at) - at);
         if (entry.find("\"data\":true") == std::string::npos) {
            continue;
         }
         uint64 start = std::stoull(entry.substr(entry.find("\"start\":") + 8));
         uint64 length = std::stoull(entry.substr(entry.find("\"length\":") + 9));
         for (uint64 g = start / 65536; g < (start + length + 65535) / 65536; g++) {
            grains.insert((uint32)g);
         }
      }
      return grains;
   }

   TempDir dir;
};

TEST_F(HddImport, ExpandingDiskIntoEveryForm)
{
   /* 32 tracks of 64 KB, half of them with data. */
   std::set<uint32> allocated;
   for (uint32 t = 0; t < 32; t += 2) {
      allocated.insert(t + (t / 2) % 2);
   }
   ExpandingLayout layout = Image(0, 3, 16, allocated);
   std::string disk = dir / "vm/disk.hdd";
   WriteFile(disk, ExpandingImage(layout));
   CheckAllForms(disk, disk, "parallels", allocated);
}

TEST_F(HddImport, DescriptorFolderIntoEveryForm)
{
   /* 32 tracks split at track 16 into two storages, each with a base link over a link of
    * the parent snapshot; the base holds tracks 0, 5, 17 and 31, the parent 1, 5 and 20. */
   const char parentGuid[] = "{0badc0de-0000-4000-8000-000000000001}";
   std::string disk = dir / "vm/disk.hdd";
   mkdir(disk.c_str(), 0777);
   ExpandingLayout base0 = Image(0, 4, 8, {0, 5});
   ExpandingLayout base1 = Image(2048, 4, 8, {1, 15});
   ExpandingLayout parent0 = Image(0, 6, 8, {1, 5});
   ExpandingLayout parent1 = Image(2048, 6, 8, {4});
   WriteFile(disk + "/base0.hdd", ExpandingImage(base0));
   WriteFile(disk + "/base1.hdd", ExpandingImage(base1));
   WriteFile(disk + "/parent0.hdd", ExpandingImage(parent0));
   WriteFile(disk + "/parent1.hdd", ExpandingImage(parent1));
   DescriptorLayout layout;
   layout.diskSize = "4096";
   layout.cylinders = "16";
   layout.heads = "2";
   layout.sectors = "128";
   layout.shots = {{baseGuid, parentGuid}, {parentGuid, noParentGuid}};
   layout.storages = {{"0", "2048", "2048", {{parentGuid, "parent0.hdd"}, {baseGuid, "base0.hdd"}}},
                    {"2048", "4096", "2048",
                     {{parentGuid, "parent1.hdd"}, {baseGuid, "base1.hdd"}}}};
   WriteFile(disk + "/DiskDescriptor.xml", DescriptorXml(layout));

   std::string reference = ExpandingContents(parent0) + ExpandingContents(parent1);
   std::string own = ExpandingContents(base0) + ExpandingContents(base1);
   for (uint32 t : {0, 5, 17, 31}) {
      reference.replace(t * 65536, 65536, own, t * 65536, 65536);
   }
   WriteFile(dir / "reference.raw", reference);
   CheckAllForms(disk, dir / "reference.raw", "raw", {0, 1, 5, 17, 20, 31});
}

TEST_F(HddImport, NewerImageFormatIsRefused)
{
   ExpandingLayout layout = Image(0, 3, 2, {0, 1});
   layout.magic = "WithouFreSpacExt";
   WriteFile(dir / "vm/newer.hdd", ExpandingImage(layout));
   CheckNewerRefused(dir / "vm/newer.hdd");
}

/*
 * A storage that leads out of its folder (a full path, a "../", a link inside pointing out)
 * would hand the guest any file the importer can read: the disk is refused as damaged (8),
 * naming the disk and the storage and saying how it leads out, before anything is written.
 * Storages that lead inside (a full path, a link to a file beside it) import as the disk.
 */
TEST_F(HddImport, StoragesLeadingOutOfTheFolderAreRefused)
{
   const std::string secret = dir / "secret.bin";
   WriteFile(secret, PlainImage(2048 * 512, 9));
   const std::string realSecret = std::filesystem::canonical(secret).string();
   const std::string disk = dir / "vm/G.hdd";
   ASSERT_EQ(mkdir(disk.c_str(), 0777), 0);
   WriteFile(disk + "/G.hds", PlainImage(2048 * 512, 5));
   const std::string link = disk + "/link.hds";
   const struct {
      const char *what;
      std::string file, linkTarget;   /* the storage's File; what link.hds leads to, if made */
      std::string why;                /* "" for a storage that is accepted */
   } cases[] = {
      {"full path outside", secret, "", "is a full path outside the disk's folder"},
      {"../ path", "../../secret.bin", "", "leads out of the disk's folder"},
      {"link inside leading out", "link.hds", secret,
       "is reached through a symbolic link that leads out of the disk's folder, to \"" +
          realSecret + "\""},
      {"link inside leading in", "link.hds", "G.hds", ""},
      {"full path inside", disk + "/G.hds", "", ""},
   };
   WriteFile(dir / "reference.raw", PlainImage(2048 * 512, 5));
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      unlink(link.c_str());
      if (!c.linkTarget.empty()) {
         ASSERT_EQ(symlink(c.linkTarget.c_str(), link.c_str()), 0);
      }
      WriteFile(disk + "/DiskDescriptor.xml", DescriptorXml(OneStorageLayout(2048, c.file)));
      if (!c.why.empty()) {
         CheckRefused(disk, 8,
                      "a source disk is corrupt or of an unknown kind: '" + disk +
                         "' (its storage \"" + c.file + "\" " + c.why +
                         "; a storage must be a file inside the disk's folder) (status 8)",
                      "outside the disk's folder");
         continue;
      }
      CheckForms(disk, dir / "reference.raw", "raw", {AllForms()[0]}, nullptr);
      ASSERT_EQ(RunCommand("rm -rf '" + dir / "Box0.torvanvm" + "'"), 0);
   }
}

/*
 * A machine's disk named through a link in its folder that leads to a host file is a disk
 * the importer cannot reach: it asks where the disk is, and without an answer the run ends
 * as for a missing disk, saying the disk leads out of the machine's folder, with no bundle.
 * A disk the user names in answer converts.
 */
TEST_F(HddImport, DiskLeadingOutOfTheMachineFolderIsAskedFor)
{
   const std::string secret = dir / "secret.bin";
   WriteFile(secret, PlainImage(2048 * 512, 9));
   const std::string link = dir / "vm/disk.hdd";
   ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
   CheckRefused(link, 19,
                "a disk of the source could not be found (see --disk) (the disk '" + link +
                   "' leads out of the machine's folder) (status 19)",
                "hard disk 0:0 '" + link + "' leads out of the machine's folder");

   const std::string chosen = dir / "chosen.hdd";
   WriteFile(chosen, PlainImage(2048 * 512, 5));
   const std::string bundle = dir / "Chosen.torvanvm";
   ASSERT_EQ(Import(link, bundle, "--disk '" + link + "=" + chosen + "'"), 0)
      << ReadFile(dir / "out.txt");
   if (RequireQemu()) {
      EXPECT_EQ(RunCommand("qemu-img compare -q -f raw '" + chosen + "' -F vmdk '" + bundle +
                           "/chosen.vmdk'"), 0);
   }
}

/*
 * A Parallels folder whose descriptor names an encryption engine holds ciphertext:
 * the information run and the import refuse it (9), saying that the disk is encrypted,
 * before anything is written. The same folder with the all-zero engine it came with, or
 * without the element, imports as the disk it is.
 */
TEST_F(HddImport, RealFolderNamingAnEncryptionEngineIsRefused)
{
   REQUIRE_REAL_IMAGE("dissect/expanding.hdd/DiskDescriptor.xml");
   const std::string disk = dir / "vm/expanding.hdd";
   UnpackFolder("dissect/expanding.hdd", disk);
   AssembleReference(disk, dir / "reference.raw");
   const std::string descriptor = disk + "/DiskDescriptor.xml";
   ASSERT_EQ(chmod(descriptor.c_str(), 0644), 0);
   const std::string original = ReadFile(descriptor);
   const std::string zero = "<Engine>{00000000-0000-0000-0000-000000000000}</Engine>";
   const size_t engineAt = original.find(zero);
   const size_t from = original.find("<Encryption>");
   const size_t to = original.find("</Encryption>");
   ASSERT_NE(engineAt, std::string::npos);
   ASSERT_LT(from, engineAt);
   ASSERT_LT(engineAt, to);
   const std::string engine = "{8f3ac9d1-52b7-4e0a-b6c4-1d9e7a20f35c}";
   const struct {
      const char *what;
      std::string xml;
      bool refused;
   } cases[] = {
      {"an encryption engine",
       std::string(original).replace(engineAt, zero.size(), "<Engine>" + engine + "</Engine>"),
       true},
      {"the all-zero engine", original, false},
      {"no Encryption element",
       std::string(original).erase(from, to + strlen("</Encryption>") - from), false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      WriteFile(descriptor, c.xml);
      if (c.refused) {
         CheckRefused(disk, 9,
                      "a source disk cannot be opened or has an unknown format: '" + disk +
                         "' (the disk is encrypted (its DiskDescriptor.xml names the "
                         "encryption engine " + engine +
                         "), and encrypted Parallels disks are not read) (status 9)",
                      "ParallelsHdd: the disk is encrypted (encryption engine " + engine +
                         "), not read");
         continue;
      }
      CheckForms(disk, dir / "reference.raw", "raw", {AllForms()[0]}, nullptr);
      ASSERT_EQ(RunCommand("rm -rf '" + dir / "Box0.torvanvm" + "'"), 0);
   }
}

TEST_F(HddImport, XmlConfigurationIsRefused)
{
   /* The "config.pvs" of later product versions, inside a ".pvm" bundle. */
   mkdir((dir / "vm/Box.pvm").c_str(), 0777);
   WriteFile(dir / "vm/Box.pvm/config.pvs",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<ParallelsVirtualMachine dyn_lists=\"VirtualAppliance 0\" schemaVersion=\"1.0\">\n"
             "   <Identification><VmName>Box</VmName></Identification>\n"
             "</ParallelsVirtualMachine>\n");
   std::string bundle = dir / "Xml.torvanvm";
   std::string command = "OMBREL_USER_LIBRARY='" + dir / "user" + "' OMBREL_MACHINE_LIBRARY='" +
                         dir / "machine" + "' '" + ImporterPath() + "' '" +
                         dir / "vm/Box.pvm/config.pvs" + "' '" + bundle + "' </dev/null >'" +
                         dir / "out.txt" + "' 2>&1";
   EXPECT_EQ(RunCommand(command), 7);
   std::string out = ReadFile(dir / "out.txt");
   EXPECT_NE(out.find("the source configuration cannot be read (it is the XML configuration "
                      "of a later Parallels version, a format this importer does not read) "
                      "(status 7)"),
             std::string::npos)
      << out;
   EXPECT_FALSE(Exists(bundle));
   std::string log = ReadFile(LogPath());
   EXPECT_EQ(enginetest::Count(log, "a configuration format that this importer does not read"),
             1u) << log;
   EXPECT_EQ(log.find("malformed line"), std::string::npos);
}

/* qemu's ploop sample: 128-sector clusters, header geometry 8/16/128 over 4096 sectors. */
TEST_F(HddImport, RealPloopImageIntoEveryForm)
{
   REQUIRE_REAL_IMAGE("qemu/parallels-v1.bz2");
   std::string disk = dir / "vm/parallels-v1.hdd";
   UnpackBz2("qemu/parallels-v1.bz2", disk);
   ASSERT_EQ(RunCommand("qemu-img convert -f parallels -O raw '" + disk + "' '" +
                        dir / "reference.raw" + "'"), 0);
   CheckForms(disk, dir / "reference.raw", "raw", AllForms(), nullptr);
   /* Its four clusters hold 0x11, 0x22, 0x33 and 0x44. */
   ASSERT_EQ(RunCommand("qemu-img convert -f vmdk -O raw '" +
                        dir / "Box0.torvanvm/parallels-v1.vmdk" + "' '" + dir / "back.raw" +
                        "'"), 0);
   std::string back = ReadFile(dir / "back.raw");
   ASSERT_EQ(back.size(), 4096u * 512);
   for (int c = 0; c < 32; c++) {
      char fill = c < 4 ? (char)(0x11 * (c + 1)) : '\0';
      EXPECT_EQ(back.substr(c * 65536, 65536), std::string(65536, fill)) << c;
   }
}

TEST_F(HddImport, RealNewerImagesAreRefused)
{
   for (const char *name : {"parallels-v2", "parallels-with-bitmap"}) {
      SCOPED_TRACE(name);
      REQUIRE_REAL_IMAGE(std::string("qemu/") + name + ".bz2");
      std::string disk = dir / (std::string("vm/") + name + ".hdd");
      UnpackBz2(std::string("qemu/") + name + ".bz2", disk);
      CheckNewerRefused(disk);
   }
}

/* Parallels Desktop 17 folders: Sectors 32 in Disk_Parameters, 2048-sector clusters (or a
 * plain image), each MiB of the 100 MiB disk filled with its index. */
TEST_F(HddImport, RealDesktopFoldersIntoEveryForm)
{
   for (const char *name : {"expanding.hdd", "plain.hdd"}) {
      SCOPED_TRACE(name);
      REQUIRE_REAL_IMAGE(std::string("dissect/") + name + "/DiskDescriptor.xml");
      std::string disk = dir / (std::string("vm/") + name);
      UnpackFolder(std::string("dissect/") + name, disk);
      AssembleReference(disk, dir / "reference.raw");
      CheckForms(disk, dir / "reference.raw", "raw", AllForms(), nullptr);

      std::string vmdk = dir / ("Box0.torvanvm/" + std::string(name, strlen(name) - 4) + ".vmdk");
      ASSERT_EQ(RunCommand("qemu-img convert -f vmdk -O raw '" + vmdk + "' '" + dir / "back.raw" +
                           "'"), 0);
      std::string back = ReadFile(dir / "back.raw");
      ASSERT_EQ(back.size(), 100u << 20);
      for (size_t mib = 0; mib < 100; mib++) {
         EXPECT_TRUE(back.compare(mib << 20, 1 << 20, std::string(1 << 20, (char)mib)) == 0)
            << mib;
      }
      ASSERT_EQ(RunCommand("rm -rf '" + dir / "Box0.torvanvm" + "' '" + dir / "back.raw" +
                           "' '" + disk + "'"), 0);
   }
}

/* Six expanding 2 GB links of a 10 GiB disk: sparse targets only. */
TEST_F(HddImport, RealSplitFolderIntoSparseForms)
{
   REQUIRE_REAL_IMAGE("dissect/split.hdd/DiskDescriptor.xml");
   std::string disk = dir / "vm/split.hdd";
   UnpackFolder("dissect/split.hdd", disk);
   AssembleReference(disk, dir / "reference.raw");
   std::vector<Form> sparse;
   for (const Form &form : AllForms()) {
      if (form.sparse) {
         sparse.push_back(form);
      }
   }
   CheckForms(disk, dir / "reference.raw", "raw", sparse, nullptr);
}

/*
 * "Allocate all disk space now", in one file or split: a 64 MiB disk half of whose tracks
 * hold data gives files holding a block for every byte of the disk, and the space the
 * information run asks for is the whole capacity either way.
 */
TEST_F(HddImport, PreallocatedFormsReserveEveryBlock)
{
   std::set<uint32> allocated;
   for (uint32 t = 0; t < 1024; t += 2) {
      allocated.insert(t);
   }
   ExpandingLayout layout = Image(0, 11, 512, allocated);
   const uint64 capacityBytes = (uint64)layout.Total() * 512;
   ASSERT_EQ(capacityBytes, 64u << 20);
   const std::string disk = dir / "vm/half.hdd";
   WriteFile(disk, ExpandingImage(layout));

   for (const char *flags : {"--preallocate --no-split", "--preallocate"}) {
      SCOPED_TRACE(flags);
      const std::string bundle = dir / "Reserved.torvanvm";
      ASSERT_EQ(Import(disk, bundle, flags), 0) << ReadFile(dir / "out.txt");
      uint64 blocks = 0, size = 0;
      int files = 0;
      for (const std::string &name : enginetest::ListDir(bundle)) {
         if (name.find("half-f") != 0) {   /* the extent files: "half-flat", "half-f001" */
            continue;
         }
         struct stat st = {};
         ASSERT_EQ(stat((bundle + "/" + name).c_str(), &st), 0) << name;
         EXPECT_GE((uint64)st.st_blocks * 512, (uint64)st.st_size) << name;
         blocks += (uint64)st.st_blocks * 512;
         size += (uint64)st.st_size;
         files++;
      }
      EXPECT_EQ(files, 1);
      EXPECT_EQ(size, capacityBytes);
      EXPECT_GE(blocks, capacityBytes);
      if (RequireQemu()) {
         EXPECT_EQ(RunCommand("qemu-img compare -q -f parallels '" + disk + "' -F vmdk '" +
                              bundle + "/half.vmdk'"), 0);
      }
      ASSERT_EQ(RunCommand("rm -rf '" + bundle + "'"), 0);

      ASSERT_EQ(Import(disk, "", std::string("--info ") + flags), 0) << ReadFile(dir / "out.txt");
      EXPECT_NE(ReadFile(dir / "out.txt").find("Space needed 64 MB\n"), std::string::npos)
         << ReadFile(dir / "out.txt");
   }
}

/*
 * An empty disk of nearly 1 TiB in tracks of 63 sectors: its table of 34 million entries
 * (136 MB, a sparse file here) is read a page at a time, so the importer's memory does not
 * grow with it; a damaged entry near the table's end is still refused. The sanitizers'
 * allocator keeps freed memory in quarantine, so their builds check only the results.
 */
TEST_F(HddImport, HugeEmptyDiskConvertsInBoundedMemory)
{
   const uint32 sectors = (1u << 31) / (16 * 63) * (16 * 63);
   const uint32 tracks = (sectors + 62) / 63;
   ExpandingLayout small;
   small.cylinders = 1;
   small.heads = 16;
   small.sectorsPerTrack = 63;
   std::string header = ExpandingImage(small).substr(0, 64);
   auto put = [&](size_t at, uint32 value) {
      for (int i = 0; i < 4; i++) {
         header[at + i] = (char)(value >> (8 * i));
      }
   };
   put(24, sectors / (16 * 63));
   put(32, tracks);
   put(36, sectors);
   const std::string disk = dir / "vm/huge.hdd";
   WriteFile(disk, header);
   ASSERT_EQ(truncate(disk.c_str(), (off_t)((64 + (uint64)tracks * 4 + 511) / 512 * 512)), 0);

   for (const Form &form : AllForms()) {
      if (!form.sparse) {
         continue;   /* a flat target would take 1 TiB of space */
      }
      SCOPED_TRACE(form.flags);
      const std::string bundle = dir / "Huge.torvanvm";
      long peakKiB = 0;
      ASSERT_EQ(ImportMeasured(disk, bundle, form.flags, &peakKiB), 0) << ReadFile(dir / "out.txt");
#if !defined(__SANITIZE_ADDRESS__)
      EXPECT_LT(peakKiB, 16 * 1024);   /* KiB */
#endif
      ASSERT_EQ(RunCommand("rm -rf '" + bundle + "'"), 0);
   }

   /* A cluster near the end whose entry points far past the end of the file. */
   const uint32 far = tracks - 5;
   const uint8 entry[4] = {0, 0, 0, 0x40};
   int fd = open(disk.c_str(), O_WRONLY);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(pwrite(fd, entry, sizeof entry, 64 + (off_t)far * 4), (ssize_t)sizeof entry);
   close(fd);
   const std::string bundle = dir / "Damaged.torvanvm";
   EXPECT_NE(Import(disk, bundle, "--no-split"), 0);
   EXPECT_FALSE(Exists(bundle));
   EXPECT_NE(ReadFile(LogPath()).find("Error reading track data"), std::string::npos);
}

}  // namespace
