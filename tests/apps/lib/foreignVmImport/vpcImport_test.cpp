/*
 * Virtual PC machines through ombrel-import, as a user runs it: a separate process with its
 * own Library folders and standard input not a terminal. qemu-img makes and fills the
 * sources and compares every converted disk with its source.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engineTestSupport.h"

extern char **environ;

namespace {

using enginetest::Exists;
using enginetest::ListDir;
using enginetest::ReadFile;
using enginetest::TempDir;
using enginetest::WriteFile;

struct Outcome {
   int exitCode = -1;
   std::string out;
   std::string err;
};

/* Runs argv[0] (looked up in PATH) with env added; stdin is /dev/null. */
Outcome
Spawn(const std::vector<std::string> &args, const std::vector<std::string> &extraEnv,
      const std::string &scratch)
{
   std::vector<std::string> env = extraEnv;
   for (char **e = environ; *e != nullptr; e++) {
      std::string entry = *e;
      bool replaced = false;
      for (const std::string &x : extraEnv) {
         replaced |= entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
      }
      if (!replaced) {
         env.push_back(entry);
      }
   }
   std::vector<char *> envp;
   for (std::string &e : env) {
      envp.push_back(e.data());
   }
   envp.push_back(nullptr);
   std::vector<std::string> copy = args;
   std::vector<char *> argv;
   for (std::string &a : copy) {
      argv.push_back(a.data());
   }
   argv.push_back(nullptr);

   const std::string outPath = scratch + "/spawn.out";
   const std::string errPath = scratch + "/spawn.err";
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
   posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                    0644);
   posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                    0644);
   Outcome outcome;
   pid_t pid;
   int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
   posix_spawn_file_actions_destroy(&actions);
   EXPECT_EQ(0, spawned) << args[0];
   if (spawned != 0) {
      return outcome;
   }
   int status = 0;
   waitpid(pid, &status, 0);
   outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
   outcome.out = ReadFile(outPath);
   outcome.err = ReadFile(errPath);
   unlink(outPath.c_str());
   unlink(errPath.c_str());
   return outcome;
}

std::string
ImporterPath()
{
   const char *build = getenv("OMBREL_BUILD_DIR");
   if (build != nullptr && *build != '\0') {
      return std::string(build) + "/apps/import/console/ombrel-import";
   }
   char self[4096];
   ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
   std::string exe(self, length > 0 ? (size_t)length : 0);
   std::string testsDir = exe.substr(0, exe.rfind('/'));
   return testsDir.substr(0, testsDir.rfind('/')) + "/apps/import/console/ombrel-import";
}

size_t
Count(const std::string &text, const std::string &what)
{
   size_t n = 0;
   for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      n++;
   }
   return n;
}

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

   Outcome Run(std::vector<std::string> args)
   {
      args.insert(args.begin(), ImporterPath());
      return Spawn(args, {"OMBREL_USER_LIBRARY=" + (dir / "user"),
                          "OMBREL_MACHINE_LIBRARY=" + (dir / "machine")},
                   dir.Path());
   }

   Outcome Tool(const std::vector<std::string> &args) { return Spawn(args, {}, dir.Path()); }

   /* The package name inside the machine; its "BaseDrive.vhd" path. */
   std::string AddDisk(const std::string &name, const std::string &subformat)
   {
      const std::string vhdp = package + "/" + name;
      mkdir(vhdp.c_str(), 0777);
      const std::string base = vhdp + "/BaseDrive.vhd";
      Outcome made = Tool({"qemu-img", "create", "-q", "-f", "vpc", "-o",
                           "subformat=" + subformat + ",force_size=on", base, "48M"});
      EXPECT_EQ(0, made.exitCode) << made.out << made.err;
      for (const char *write : {"write -P 0x61 0 2M", "write -P 0x62 7M 700k",
                                "write -P 0x63 20M 3M", "write -P 0x64 47M 1M"}) {
         Outcome w = Tool({"qemu-io", "-f", "vpc", "-c", write, base});
         EXPECT_EQ(0, w.exitCode) << w.out << w.err;
      }
      disks.push_back(name);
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

}  // namespace
