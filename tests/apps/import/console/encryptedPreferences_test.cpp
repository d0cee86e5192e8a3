/*
 * An encrypted user preferences file: the importer takes no keys, so the file stays locked,
 * the settings sealed in it are not used, and the import goes on with the defaults.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "apps/lib/foreignVmImport/engineTestSupport.h"
#include "dictionary.h"
#include "keySafe/userRingOps.h"

namespace {

using enginetest::Exists;
using enginetest::Outcome;
using enginetest::ReadFile;
using enginetest::TempDir;
using enginetest::WriteFile;

/* Sealed for a password: with them in force the log lines would carry neither a time
 * stamp nor a thread name. */
const char kSealedSettings[] = "log.timeStamp = \"FALSE\"\n"
                               "log.threadName = \"FALSE\"\n";

/* The settings as the preferences file, sealed for a password or in the clear. */
void
WritePreferences(const std::string &path, bool encrypted)
{
   Dictionary *dict = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadFromString(dict, kSealedSettings, 0, FALSE));
   UserRing *ring = NULL;
   ASSERT_EQ(UserRing_Create(&ring), 0);
   ASSERT_EQ(UserRing_AddPassword(ring, "preferences password"), 0);
   ASSERT_TRUE(Dictionary_Rekey(dict, encrypted ? ring : NULL));
   ASSERT_TRUE(Dictionary_Write(dict, path.c_str()));
   UserRing_Destroy(ring);
   Dictionary_Free(dict);
}

/* The clear file shows that the settings would change the log; sealed, they do not. */
TEST(EncryptedPreferences, StayLockedAndTheImportUsesTheDefaults)
{
   for (bool encrypted : {false, true}) {
      SCOPED_TRACE(encrypted ? "encrypted" : "in the clear");
      TempDir dir;
      for (const char *folder : {"user", "machine", "vm", "user/Preferences",
                                 "user/Preferences/Torvan Ombrel"}) {
         ASSERT_EQ(mkdir((dir / folder).c_str(), 0777), 0) << folder;
      }
      const std::string prefs = dir / "user/Preferences/Torvan Ombrel/preferences";
      WritePreferences(prefs, encrypted);
      const std::string written = ReadFile(prefs);
      ASSERT_EQ(Dictionary_IsFileEncrypted(prefs.c_str()), encrypted);
      ASSERT_EQ(written.find("log.timeStamp") == std::string::npos, encrypted);

      const std::string source = dir / "vm/box.pvs";
      WriteFile(source, "[System]\nParallels VM Name = Box\nMemory = 512\nOS Type = 149\n");
      const std::string bundle = dir / "Box.torvanvm";
      Outcome run = enginetest::RunImporter({source, bundle}, dir);
      ASSERT_EQ(0, run.exitCode) << run.err;
      EXPECT_NE(std::string::npos, run.out.find("Created " + bundle));
      EXPECT_TRUE(Exists(bundle + "/Box.tvx"));

      std::string log = ReadFile(dir / "user/Logs/Ombrel Importer/import.log");
      EXPECT_EQ(encrypted, log.find(": app| Importing " + source) != std::string::npos) << log;
      EXPECT_EQ(!encrypted, log.find("\nImporting " + source) != std::string::npos) << log;
      EXPECT_EQ(written, ReadFile(prefs));
   }
}

}  // namespace
