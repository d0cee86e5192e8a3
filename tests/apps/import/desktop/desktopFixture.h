/*
 * A fake setting for the desktop application's tests: the application's own bundle, the
 * user's and the machine's Library folders, a home folder with Documents, and a host
 * product (its application bundle in an applications folder and its support folder).
 * Header only and free of Qt, since every support source joins all test programs.
 */
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "apps/lib/foreignVmImport/engineTestSupport.h"
#include "platform_appRegistry.h"
#include "platform_bundle.h"
#include "platform_host.h"
#include "platform_userDefaults.h"
#include "preference.h"

namespace desktoptest {

using enginetest::TempDir;
using enginetest::WriteFile;

inline void
MakeDirs(const std::string &path)
{
   for (size_t i = 1; i <= path.size(); i++) {
      if (i == path.size() || path[i] == '/') {
         mkdir(path.substr(0, i).c_str(), 0777);
      }
   }
}

inline void
WriteExecutable(const std::string &path)
{
   WriteFile(path, "#!/bin/sh\nexit 0\n");
   chmod(path.c_str(), 0755);
}

/* An Info.plist dictionary of string keys. */
inline std::string
InfoPlist(const std::vector<std::pair<std::string, std::string>> &keys)
{
   std::string text = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n";
   for (const auto &key : keys) {
      text += "<key>" + key.first + "</key><string>" + key.second + "</string>\n";
   }
   return text + "</dict></plist>\n";
}

/* The agreement stored under key in the defaults of domain, as a new process reads it:
 * "absent", "agreed" or "declined". */
inline std::string
StoredAgreement(const char *domain, const char *key)
{
   PlatformUserDefaults *stored = PlatformUserDefaults_Open(domain, TRUE);
   std::string state = stored == nullptr || !PlatformUserDefaults_HasKey(stored, key) ? "absent"
                       : PlatformUserDefaults_GetBool(stored, key)                   ? "agreed"
                                                                                      : "declined";
   PlatformUserDefaults_Close(stored);
   return state;
}

/*
 * Undoes the part of a start-up that a process normally does once, so a test may start the
 * converter again (the log is closed by the converter's cleanup).
 */
inline void
ResetStartUp()
{
   Preference_Exit();
}

class DesktopFixture : public ::testing::Test {
protected:
   void SetUp() override
   {
      for (const char *name : {"user", "machine", "home/Documents", "apps"}) {
         MakeDirs(dir / name);
      }
      setenv(PLATFORM_HOST_USER_LIBRARY_ENV, (dir / "user").c_str(), 1);
      setenv(PLATFORM_HOST_MACHINE_LIBRARY_ENV, (dir / "machine").c_str(), 1);
      setenv(PLATFORM_APP_REGISTRY_PATH_ENV, (dir / "apps").c_str(), 1);
      setenv("HOME", (dir / "home").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (dir / "home/.config").c_str(), 1);

      MakeDirs(Own("Resources/importerVM"));
      MakeDirs(Own("Resources/Virtual Machines.localized/Template"));
      WriteFile(Own("Resources/Virtual Machines.localized/Template/readme"), "template");
      WriteFile(Own("Resources/template.tvx"), "config.version = \"8\"\n");
      SetOwnVersion("6");
      PlatformBundle_SetMainPath(Own("").c_str());
   }

   void TearDown() override
   {
      PlatformBundle_SetMainPath(NULL);
      for (const char *name : {PLATFORM_HOST_USER_LIBRARY_ENV, PLATFORM_HOST_MACHINE_LIBRARY_ENV,
                               PLATFORM_APP_REGISTRY_PATH_ENV, "XDG_CONFIG_HOME"}) {
         unsetenv(name);
      }
      if (!savedHome.empty()) {
         setenv("HOME", savedHome.c_str(), 1);
      }
   }

   std::string Own(const std::string &sub) { return dir / ("own.app/" + sub); }
   std::string Host(const std::string &sub) { return dir / ("apps/Ombrel.app/" + sub); }
   std::string Support(const std::string &sub)
   {
      return dir / ("machine/Application Support/Torvan Ombrel/" + sub);
   }

   /* A new own Info.plist with this CFBundleVersion ("" for none). */
   void SetOwnVersion(const std::string &version)
   {
      std::vector<std::pair<std::string, std::string>> keys = {
         {"CFBundleName", "Ombrel Importer"},
         {"CFBundleIdentifier", "com.example.importer"}};
      if (!version.empty()) {
         keys.push_back({"CFBundleVersion", version});
      }
      WriteFile(Own("Info.plist"), InfoPlist(keys));
      /* The main bundle read its Info.plist once: open it again. */
      PlatformBundle_SetMainPath(Own("").c_str());
   }

   /*
    * The host product: its application (identifier, the importer versions it accepts when
    * not empty, the helper machine resource) and its support folder with the plain engine
    * file and the tools disc.
    */
   void MakeHost(const std::string &hostIdentifier, const std::string &importerVersion = "")
   {
      std::vector<std::pair<std::string, std::string>> keys = {
         {"CFBundleIdentifier", hostIdentifier}};
      if (!importerVersion.empty()) {
         keys.push_back({"OmbrelImporterVersion", importerVersion});
      }
      MakeDirs(Host("Resources/tiru-1.0.torvanvm"));
      WriteFile(Host("Info.plist"), InfoPlist(keys));
      MakeDirs(Support("isoimages"));
      WriteFile(Support("isoimages/windows.iso"), "iso");
      WriteExecutable(Support("torvan-tvx"));
   }

   /* The sample Parallels machine in folder (its disk made by the sample generator). */
   std::string MakeParallels(const std::string &folder, const char *cylinders = "4")
   {
      MakeDirs(folder);
      enginetest::Outcome made = enginetest::Spawn(
         {std::string(OMBREL_TEST_BUILD_DIR) + "/apps/import/sample-tools/ombrel-sample-hdd",
          "--cylinders", cylinders, folder + "/sample-linux.hdd"},
         {}, dir.Path());
      EXPECT_EQ(0, made.exitCode) << made.err;
      std::string text;
      std::ifstream pvs(std::string(OMBREL_TEST_SOURCE_DIR) +
                        "/apps/import/sample-tools/machines/Sample Linux.pvs");
      text.assign(std::istreambuf_iterator<char>(pvs), std::istreambuf_iterator<char>());
      WriteFile(folder + "/Sample Linux.pvs", text);
      return folder + "/Sample Linux.pvs";
   }

   /* The sample Virtual PC machine in folder: the package "Sample Server.vpc7" with its
    * ".vhdp" disk, written by qemu-img and qemu-io as `make sample` writes it. */
   std::string MakeVirtualPC(const std::string &folder)
   {
      const std::string vpc = folder + "/Sample Server.vpc7";
      const std::string disk = vpc + "/Sample Server Disk.vhdp/BaseDrive.vhd";
      MakeDirs(vpc + "/Sample Server Disk.vhdp");
      const std::vector<std::vector<std::string>> commands = {
         {"qemu-img", "create", "-q", "-f", "vpc", disk, "32M"},
         {"qemu-io", "-f", "vpc", "-c", "write -P 0x5a 0 64k", "-c", "write -P 0xa5 16M 128k",
          disk}};
      for (const std::vector<std::string> &command : commands) {
         enginetest::Outcome made = enginetest::Spawn(command, {}, dir.Path());
         EXPECT_EQ(0, made.exitCode) << made.err;
      }
      WriteFile(vpc + "/Configuration.plist",
                enginetest::ReadFile(std::string(OMBREL_TEST_SOURCE_DIR) +
                                     "/apps/import/sample-tools/machines/Configuration.plist"));
      return vpc;
   }

   TempDir dir;
   const std::string savedHome = getenv("HOME") != NULL ? getenv("HOME") : "";
};

}  // namespace desktoptest
