/*
 * Dictionary files: the exported image, writing through a temporary file, header and
 * interpreter lines, and the locked state of encrypted files while no key material exists.
 */

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

#include "dictionary.h"
#include "keyLocator/keyLocator.h"
#include "log.h"
#include "msg.h"
#include "support/scratchFolder.h"

namespace {

namespace fs = std::filesystem;

// The log handlers are plain functions with no context argument, so they reach the running test's
// text through this pointer. It refers to a fixture member and is valid only from SetUp to the end
// of that test.
std::string *logged;

void
RecordLog(const char *fmt, va_list args)
{
   // vsnprintf cuts a longer message at 4095 characters and still ends it with a NUL, so appending
   // the buffer as a C string stays within bounds.
   char buf[4096];
   vsnprintf(buf, sizeof buf, fmt, args);
   *logged += buf;
}

// Gives each test a new dictionary, an empty message state, a log that collects in logText, and
// its own folder for real files. Tests load text or a file, change the dictionary through its API,
// and compare either the exported image or the bytes on disk.
class DictionaryFileTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // Set before the handlers are registered, because RecordLog dereferences it on the first
      // logged line.
      logged = &logText;
      Log_RegisterHandlers(RecordLog, RecordLog);
      Msg_Reset(FALSE);
      dir = scratch.Path();
      dict = Dictionary_Create();
   }

   void TearDown() override
   {
      // Freed while the handlers are still registered, so anything logged here still lands in
      // logText, which lives until the fixture is destroyed.
      Dictionary_Free(dict);
      Msg_Reset(FALSE);
      Log_RegisterHandlers(NULL, NULL);
   }

   std::string WriteFile(const std::string &name, const std::string &contents)
   {
      std::string path = dir + "/" + name;
      // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
      // file before the path is handed out. An existing file of that name is replaced. Binary mode
      // keeps line ends as given.
      std::ofstream(path, std::ios::binary) << contents;
      return path;
   }

   static std::string ReadFile(const std::string &path)
   {
      std::ifstream in(path, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
   }

   // Returns the image as a string for comparison. The reported size counts a closing NUL, which
   // is checked and then left out: "a=1\n" arrives with size 5 and gives 4 characters. The caller
   // owns the image, hence the free. A failed export yields a marker text, so the comparison fails
   // instead of reading a null pointer.
   std::string Export(Bool encrypt = FALSE)
   {
      char *image = nullptr;
      size_t size = 0;
      EXPECT_TRUE(Dictionary_ExportToBuffer(dict, encrypt, &image, &size));
      if (image == nullptr) {
         return "<failed>";
      }
      EXPECT_EQ(image[size - 1], '\0');
      std::string text(image, size - 1);
      free(image);
      return text;
   }

   // Counts the direct entries of the test folder; a temporary file that outlived a write would
   // raise the number.
   size_t FilesInDir()
   {
      return (size_t)std::distance(fs::directory_iterator(dir), fs::directory_iterator());
   }

   Dictionary *dict = nullptr;
   ombrel_test::ScratchFolder scratch{"dictprefs-file"};
   std::string dir;
   std::string logText;
};

TEST_F(DictionaryFileTest, ExportKeepsUnchangedLinesAndAppendsNewEntriesAfterOneBlank)
{
   // The loaded text ends with an empty line, which then serves as the separator before new
   // entries. Spacing, missing quotes and trailing comments are there to show that untouched lines
   // come back byte for byte.
   ASSERT_TRUE(Dictionary_LoadFromString(dict,
                                         "# first comment\n"
                                         "#second\n"
                                         "  memsize=512   # trailing\n"
                                         "displayName\t=\t\"old name\"\n"
                                         "guestOS = \"winxp\"\n"
                                         "\n",
                                         2, FALSE));
   // The changed entry keeps its place but is rewritten as name = "value", losing its tabs. Quotes
   // inside the value become | and their hex code, so "name" turns into |22name|22. numvcpus has
   // no line yet and goes to the end.
   Dictionary_SetString(dict, "new \"name\"", "displayName");
   Dictionary_SetLong(dict, 2, "numvcpus");

   EXPECT_EQ(Export(), "# first comment\n"
                       "#second\n"
                       "  memsize=512   # trailing\n"
                       "displayName = \"new |22name|22\"\n"
                       "guestOS = \"winxp\"\n"
                       "\n"
                       "numvcpus = \"2\"\n");
}

TEST_F(DictionaryFileTest, ExportFormsOfEntries)
{
   struct Case {
      const char *loaded;
      // A plain function pointer is enough because none of the lambdas in the table captures
      // anything.
      void (*change)(Dictionary *);
      const char *expected;
   };
   const Case cases[] = {
      /* A loaded line set to its old value is written formatted: the set marks it. */
      {"a=1\n", [](Dictionary *d) { Dictionary_SetLong(d, 1, "a"); }, "a = \"1\"\n"},
      /* A value that is only read is a recorded default: never written. */
      {"a=1\n", [](Dictionary *d) { (void)Dictionary_GetBool(d, TRUE, "b"); }, "a=1\n"},
      /* No separator before new entries when the file already ends with an empty line. */
      {"a=1\n\n", [](Dictionary *d) { Dictionary_SetBool(d, TRUE, "b"); },
       "a=1\n\nb = \"TRUE\"\n"},
      {"", [](Dictionary *d) { Dictionary_SetBool(d, FALSE, "b"); }, "b = \"FALSE\"\n"},
      {"", [](Dictionary *d) {
          // The value is passed by address, so it needs a variable of the matching width; -1 is
          // the third state and is written as DEFAULT.
          int32 tri = -1;
          Dictionary_Set(d, &tri, DICTIONARY_PARAM_TRISTATE, "t");
       }, "t = \"DEFAULT\"\n"},
      {"", [](Dictionary *d) { Dictionary_SetDouble(d, 1.5, "x"); }, "x = \"1.5\"\n"},
      {"", [](Dictionary *d) { Dictionary_SetString(d, NULL, "s"); }, "s = \"\"\n"},
      /* An empty dictionary is a single newline. */
      {"", [](Dictionary *) {}, "\n"},
      /* An entry changed at a file level, not by the program, keeps its loaded line. */
      {"a=1\n", [](Dictionary *d) { Dictionary_AddFromString(d, "a=2", 2, FALSE, TRUE); },
       "a=1\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.expected);
      // Loading without append discards what the previous case left, which lets one dictionary
      // serve the whole table.
      ASSERT_TRUE(Dictionary_LoadFromString(dict, c.loaded, 2, FALSE));
      c.change(dict);
      EXPECT_EQ(Export(), c.expected);
   }
}

TEST_F(DictionaryFileTest, EmptyDictionaryImageIsNewlineAndNul)
{
   char *image = nullptr;
   size_t size = 0;
   // Encryption is requested, yet a dictionary with no entries still gives the plain two-byte
   // image.
   ASSERT_TRUE(Dictionary_ExportToBuffer(dict, TRUE, &image, &size));
   EXPECT_EQ(size, 2u);
   // The explicit length 2 is needed because a string built from the literal alone would stop at
   // the NUL.
   EXPECT_EQ(std::string(image, size), std::string("\n\0", 2));
   free(image);
}

TEST_F(DictionaryFileTest, WriteRoundTripsThroughBothWriters)
{
   const char *loaded = "# vm\nmemsize = \"512\"\n";
   std::string path = WriteFile("vm.tvx", loaded);
   // Both writers share one signature and must give identical files, so the same steps run for
   // each.
   for (auto write : {Dictionary_Write, Dictionary_WriteFileIO}) {
      ASSERT_TRUE(Dictionary_Load(dict, path.c_str(), 2));
      // Three characters of this value need escaping: | is 7C, # is 23 and the newline is 0A,
      // which gives a|7Cb|23c|0A on disk. Loading the file again must restore the original text.
      Dictionary_SetString(dict, "a|b#c\n", "note");
      ASSERT_TRUE(write(dict, path.c_str()));
      EXPECT_EQ(ReadFile(path), "# vm\nmemsize = \"512\"\n\nnote = \"a|7Cb|23c|0A\"\n");
      EXPECT_EQ(FilesInDir(), 1u); /* no temporary file left behind */

      ASSERT_TRUE(Dictionary_Load(dict, path.c_str(), 2));
      char *note = Dictionary_GetString(dict, NULL, "note");
      EXPECT_STREQ(note, "a|b#c\n");
      free(note);
      /* The separator is a line of the file now: a later new entry needs no second one. */
      Dictionary_Unset(dict, "note");
      Dictionary_SetLong(dict, 1, "other");
      ASSERT_TRUE(write(dict, path.c_str()));
      EXPECT_EQ(ReadFile(path), "# vm\nmemsize = \"512\"\n\nother = \"1\"\n");
      // Puts the original text back, so the second writer starts from a file without the separator
      // line.
      WriteFile("vm.tvx", loaded);
   }
}

TEST_F(DictionaryFileTest, WriteKeepsModeAndSymbolicLink)
{
   std::string real = WriteFile("real.cfg", "a = \"1\"\n");
   ASSERT_EQ(chmod(real.c_str(), 0640), 0);
   std::string link = dir + "/link.cfg";
   fs::create_symlink(real, link);

   // Load and write both go through the link. Replacing the link itself with a new file would
   // leave real.cfg at its old value, which the checks below would show.
   ASSERT_TRUE(Dictionary_Load(dict, link.c_str(), 2));
   Dictionary_SetLong(dict, 2, "a");
   ASSERT_TRUE(Dictionary_Write(dict, link.c_str()));

   EXPECT_TRUE(fs::is_symlink(link));
   EXPECT_EQ(ReadFile(real), "a = \"2\"\n");
   struct stat st;
   ASSERT_EQ(stat(real.c_str(), &st), 0);
   // The mask removes the file-type bits from st_mode and leaves the permissions to compare with
   // 0640.
   EXPECT_EQ(st.st_mode & 07777, 0640u);
}

/* A write that fails half-way (the file-size limit stands in for a full disk). */
TEST_F(DictionaryFileTest, FailedWriteKeepsTheOldFile)
{
   const std::string old = "a = \"1\"\n";
   std::string path = WriteFile("prefs", old);
   ASSERT_TRUE(Dictionary_Load(dict, path.c_str(), 2));
   // Makes the image far larger than the 64 bytes allowed below, so the write must fail after the
   // file was opened.
   Dictionary_SetString(dict, std::string(4096, 'x').c_str(), "big");

   for (auto write : {Dictionary_Write, Dictionary_WriteFileIO}) {
      struct rlimit saved;
      ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
      struct rlimit small = saved;
      // Only the soft limit is lowered; the hard limit stays, so the process may raise it again
      // afterwards.
      small.rlim_cur = 64;
      // By default this signal ends the process when a write passes the limit. Ignored, the write
      // returns an error, which is the path under test.
      auto oldHandler = signal(SIGXFSZ, SIG_IGN);
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
      Bool ok = write(dict, path.c_str());
      // Restored before any check runs, so that other output of the test process is not cut off by
      // the limit.
      setrlimit(RLIMIT_FSIZE, &saved);
      signal(SIGXFSZ, oldHandler);

      EXPECT_FALSE(ok);
      EXPECT_THAT(Msg_GetPending(),
                  ::testing::StartsWith("Error writing to configuration file \"" + path + "\""));
      // Clears the first writer's message so that the second one is judged by its own.
      Msg_Reset(FALSE);
      EXPECT_EQ(ReadFile(path), old);
      EXPECT_EQ(FilesInDir(), 1u);
   }
}

TEST_F(DictionaryFileTest, WriteIntoMissingFolderReportsOpen)
{
   std::string path = dir + "/none/prefs";
   EXPECT_FALSE(Dictionary_Write(dict, path.c_str()));
   EXPECT_EQ(std::string(Msg_GetPending()),
             "Cannot open configuration file \"" + path + "\": No such file or directory.\n");
}

TEST_F(DictionaryFileTest, EnsureHeaderCompletesAPartialHeader)
{
   static const char *const kHeader[] = {"# 1", "# 2", "# 3", "# 4", "# 5", NULL};
   // Two of the five header lines are present. The expected result is the full header placed in
   // front with the partial one kept behind it, so "# 1" and "# 2" appear twice.
   ASSERT_TRUE(Dictionary_LoadFromString(dict, "# 1\n# 2\na = \"1\"\n", 2, FALSE));
   Dictionary_EnsureHeader(kHeader, dict);
   EXPECT_EQ(Export(), "# 1\n# 2\n# 3\n# 4\n# 5\n# 1\n# 2\na = \"1\"\n");

   Dictionary_EnsureHeader(kHeader, dict); /* now complete: unchanged */
   EXPECT_EQ(Export(), "# 1\n# 2\n# 3\n# 4\n# 5\n# 1\n# 2\na = \"1\"\n");
}

TEST_F(DictionaryFileTest, InterpreterLineGoesFirstOnce)
{
   ASSERT_TRUE(Dictionary_LoadFromString(dict, "a = \"1\"\n", 2, FALSE));
   EXPECT_TRUE(Dictionary_AddInterpreterLine(dict, "/usr/bin/ombrel-run"));
   // The second call is refused although it names another program: an interpreter line that is
   // already there is kept.
   EXPECT_FALSE(Dictionary_AddInterpreterLine(dict, "/other"));
   EXPECT_EQ(Export(), "#!/usr/bin/ombrel-run\na = \"1\"\n");
}

/*
 * A key-safe text that is no key safe opens for no key material: the file stays locked and
 * intact, whatever is tried on it.
 */
TEST_F(DictionaryFileTest, EncryptedFileStaysLockedAndIntact)
{
   const std::string locked = "# enc\n"
                              "displayName = \"shown\"\n"
                              "encryption.keySafe = \"sealed-locators\"\n"
                              "encryption.data = \"AAAA\"\n";
   std::string path = WriteFile("enc.tvx", locked);
   std::string plain = WriteFile("plain.tvx", "a = \"1\"\n");
   // These two checks take a path and look at the file itself; nothing has been loaded into the
   // dictionary yet.
   EXPECT_TRUE(Dictionary_IsFileEncrypted(path.c_str()));
   EXPECT_FALSE(Dictionary_IsFileEncrypted(plain.c_str()));

   // Loading succeeds for a locked file. Only unlocking fails, first without a key locator state
   // and then with a newly created one.
   ASSERT_TRUE(Dictionary_Load(dict, path.c_str(), 2));
   EXPECT_TRUE(Dictionary_IsEncrypted(dict));
   EXPECT_FALSE(Dictionary_Unlock(dict, NULL, NULL, 2));
   KeyLocatorState *state = NULL;
   ASSERT_TRUE(KeyLocator_CreateState(NULL, NULL, &state));
   EXPECT_FALSE(Dictionary_Unlock(dict, state, NULL, 2));
   KeyLocator_DestroyState(state);
   EXPECT_EQ(Dictionary_GetKeySafe(dict), nullptr);
   EXPECT_TRUE(Dictionary_IsEncrypted(dict));

   /* Re-keying a locked dictionary would drop its sealed body: refused. */
   EXPECT_FALSE(Dictionary_Rekey(dict, NULL));
   EXPECT_THAT(logText, ::testing::HasSubstr("Dictionary_Rekey called on a locked, encrypted "
                                             "dictionary."));
   EXPECT_TRUE(Dictionary_IsDefined(dict, "encryption.data"));
   // Even with encryption requested, a locked dictionary exports exactly the text it was loaded
   // from, so the sealed entries survive a save.
   EXPECT_EQ(Export(TRUE), locked);

   Dictionary *copy = Dictionary_Create();
   // Copying from a locked source reports success, but the copy has no key safe either.
   EXPECT_TRUE(Dictionary_CopyEncryption(copy, dict));
   EXPECT_EQ(Dictionary_GetKeySafe(copy), nullptr);
   Dictionary_Free(copy);

   // Fails for the locked file because the unlock step fails; the plain file needs no unlocking,
   // so the same call succeeds without keys.
   EXPECT_FALSE(Dictionary_LoadAndUnlock(dict, path.c_str(), NULL, NULL, 2));
   EXPECT_TRUE(Dictionary_LoadAndUnlock(dict, plain.c_str(), NULL, NULL, 2));
   EXPECT_TRUE(Dictionary_Rekey(dict, NULL)); /* clear stays clear */
}

TEST_F(DictionaryFileTest, MakeExecutableFollowsReadBits)
{
   std::string path = WriteFile("script", "#!/bin/sh\n");
   ASSERT_EQ(chmod(path.c_str(), 0640), 0);
   EXPECT_TRUE(Dictionary_MakeExecutable(path.c_str()));
   struct stat st;
   ASSERT_EQ(stat(path.c_str(), &st), 0);
   // Execute is added where read is set: owner 6 becomes 7, group 4 becomes 5, and others stay at
   // 0.
   EXPECT_EQ(st.st_mode & 07777, 0750u);

   EXPECT_FALSE(Dictionary_MakeExecutable((dir + "/none").c_str()));
   EXPECT_THAT(logText, ::testing::HasSubstr("Cannot stat configuration file " + dir + "/none: "));
}

} // namespace
