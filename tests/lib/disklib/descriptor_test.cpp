/*
 * Checks how disk descriptor texts are parsed, composed, probed, opened and written, first on
 * strings in memory and then on files in a scratch folder. Memory cases go through Parsed, which
 * runs a string through DescriptorParseLines and keeps the descriptor, error and message for the
 * checks. File cases build on DescriptorFiles; DescriptorExtents adds replaceable extent operation
 * tables, so that opening, rollback and create-time writing can be watched without real sparse or
 * flat extents. The open seam, the registered tables and the counters are shared by the whole
 * process, so they must be reset or put back between tests.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>
#include <vector>

#include "str.h"
#include "disklib/descriptor.h"
#include "disklib/link.h"
#include "disklib/zeroExtent.h"
#include "diskLibCreate.h"
#include "support/disk/fakeDisk.h"
#include "support/scratchFolder.h"

namespace {

const DiskLibError kSuccess = DISKLIBERR_SUCCESS;

/* Create-type names are only known to a started library. */
class LibraryEnvironment : public testing::Environment {
public:
   void SetUp() override { ASSERT_TRUE(DiskLib_Init()); }
   void TearDown() override { DiskLib_Exit(); }
};
// Registered while globals are initialised, before main starts the tests. GoogleTest takes
// ownership of the object, so nothing here deletes it; the variable exists to have the call made
// at namespace scope.
testing::Environment *const libraryEnvironment =
   testing::AddGlobalTestEnvironment(new LibraryEnvironment);

// Reads in binary, so NUL bytes and "\r\n" come back unchanged. A file that cannot be opened
// yields an empty string, which still fails a comparison with real content.
std::string
ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

// Replaces earlier content. The stream closes when the function returns, so the code under test
// sees the complete text.
void
WriteFile(const std::string &path, const std::string &text)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out << text;
}

std::string
Value(DDB ddb, const char *key)
{
   char *v = DDB_Get(ddb, key);
   std::string out = v != NULL ? v : "<none>";
   free(v);
   return out;
}

/* A descriptor parsed from text held in memory, as it would be read from a file named
 * path; no file is touched. */
struct Parsed {
   Descriptor *d = NULL;
   DiskLibError err = 0;
   const char *message = NULL;

   // A non-zero embedded offset marks the text as lying inside a disk file, with its own length as
   // the area's size. The reader still gets FALSE, so a last line without a line end counts in
   // both cases. A failed parse is not reported here: err and message are left for the test, and d
   // holds what was read up to the error.
   Parsed(const std::string &text, const char *path = "/vm/disk.vmdk", uint64 embedded = 0)
   {
      d = Descriptor_New(path);
      d->embeddedOffset = embedded;
      d->embeddedSize = embedded != 0 ? text.size() : 0;
      DescriptorBufferLineState state = {text.data(), text.data() + text.size(), FALSE};
      err = DescriptorParseLines(DescriptorReadBufferLine, &state, d, &message);
   }
   ~Parsed() { Descriptor_Free(d); }
   // The destructor frees d, so a copy would free the same descriptor twice.
   Parsed(const Parsed &) = delete;
   Parsed &operator=(const Parsed &) = delete;
};

std::string
Compose(Descriptor *d)
{
   DynBuf buffer;
   DynBuf_Init(&buffer);
   EXPECT_EQ(kSuccess, Descriptor_Compose(d, &buffer));
   // Taken by size, since the buffer need not end in NUL.
   std::string text((const char *)DynBuf_Get(&buffer), DynBuf_GetSize(&buffer));
   DynBuf_Destroy(&buffer);
   return text;
}

class DescriptorFiles : public testing::Test {
protected:
   void SetUp() override
   {
      dir = scratch.Path();
      // LibraryEnvironment has already started the library, so this start is nested inside that
      // one and paired with the Exit in TearDown.
      ASSERT_TRUE(DiskLib_Init());
   }
   void TearDown() override
   {
      DiskLib_Exit();
   }
   std::string Path(const std::string &name) const { return dir + "/" + name; }
   // Entries beginning with a dot are left out, "." and ".." among them. The order is whatever
   // readdir gives; the callers expect a single name, so nothing is sorted.
   std::vector<std::string> Names() const
   {
      std::vector<std::string> names;
      DIR *d = opendir(dir.c_str());
      for (struct dirent *e; (e = readdir(d)) != NULL;) {
         if (e->d_name[0] != '.') {
            names.push_back(e->d_name);
         }
      }
      closedir(d);
      return names;
   }

   ombrel_test::ScratchFolder scratch{"descriptor-test"};
   std::string dir;
};

// Has its own createType and no alias keys, so parsing leaves the descriptor clean. It also lacks
// the heading comment that a rewrite puts first, so any rewrite changes the bytes.
const char kMinimal[] = "version=1\nCID=fffffffe\nparentCID=ffffffff\n"
                        "createType=\"monolithicFlat\"\nRW 100 FLAT \"disk-flat.vmdk\" 0\n";

TEST(DescriptorParse, ErrorsCarryTheirCodeAndText)
{
   // Put before nearly every faulty line, so that the error cannot come from a text without
   // extents.
   const std::string extent = "RW 100 ZERO\n";
   // Keys match in any case and aliases count as the key they stand for: parentCID collides with
   // parentcid, and createType with ddb.createType. Version 3 is well formed but too new, so it
   // gets a code of its own instead of DISKLIBERR_INVALIDDISK.
   struct Case {
      std::string text;
      uint32 code;
      const char *message;
   } cases[] = {
      {extent + "no equals sign here\n", DISKLIBERR_INVALIDDISK, "Wrong line format."},
      {extent + "RW 100 NBD \"x\"\n", DISKLIBERR_INVALIDDISK, "Wrong line format."},
      {extent + "RW -5 ZERO\n", DISKLIBERR_INVALIDDISK, "Wrong line format."},
      {extent + "ddb.a = \"unclosed\n", DISKLIBERR_INVALIDDISK, "Wrong line format."},
      {extent + "CID=1\nCID=2\n", DISKLIBERR_INVALIDDISK, "Multiple CIDs specified."},
      {extent + "CID=zz\n", DISKLIBERR_INVALIDDISK, "CID invalid"},
      {extent + "parentCID=1\nparentcid=2\n", DISKLIBERR_INVALIDDISK,
       "Multiple parentCIDs specified."},
      {extent + "parentCID=\n", DISKLIBERR_INVALIDDISK, "parent CID invalid"},
      {extent + "version=1\nversion=1\n", DISKLIBERR_INVALIDDISK,
       "Multiple descriptor versions specified."},
      {extent + "version=one\n", DISKLIBERR_INVALIDDISK, "Invalid version string."},
      {extent + "version=3\n", DISKLIBERR_UNSUPPORTEDDISKVERSION, "Descriptor version too new."},
      {extent + "createType=\"monolithicFlat\"\nddb.createType=\"custom\"\n",
       DISKLIBERR_INVALIDDISK, "Multiple create types specified."},
      {extent + "createType=\"noSuchType\"\n", DISKLIBERR_INVALIDDISK, NULL},
      {extent + "parentFileNameHint=\"a\"\nddb.parentFileName=\"b\"\n", DISKLIBERR_INVALIDDISK,
       "Multiple parents specified."},
      {extent + "keyID=1\nkeyID=2\n", DISKLIBERR_INVALIDDISK, "Multiple key IDs specified."},
      {extent + "UUID=\"0123456789abcdef\"\nUUID=\"0123456789abcdef\"\n",
       DISKLIBERR_INVALIDDISK, "Multiple UUIDs specified."},
      {extent + "UUID=\"" + std::string(15, 'u') + "\"\n", DISKLIBERR_INVALIDDISK,
       "The specified UUID is too short."},
      {extent + "UUID=\"" + std::string(252, 'u') + "\"\n", DISKLIBERR_INVALIDDISK,
       "The specified UUID is too long."},
      {"version=1\n# only comments\n", DISKLIBERR_INVALIDDISK,
       "Descriptor file contains no extents."},
      {"", DISKLIBERR_INVALIDDISK, "Descriptor file contains no extents."},
      /* An over-long line is an error, not the silent end of the text. */
      {"ddb.a = \"" + std::string(DESCRIPTOR_MAX_LINE, 'x') + "\"\n" + extent,
       DISKLIBERR_INVALIDDISK, "Descriptor line too long."},
   };
   for (const Case &c : cases) {
      // Cut to 120 characters, as the over-long line would otherwise fill the trace.
      SCOPED_TRACE(c.text.substr(0, 120));
      Parsed p(c.text);
      EXPECT_EQ(c.code, DISKLIB_ERROR_CODE(p.err));
      // An unknown create type is reported by its code alone, so the pointer must still hold the
      // NULL it started with.
      if (c.message == NULL) {
         EXPECT_EQ(nullptr, p.message);
      } else {
         EXPECT_STREQ(c.message, p.message);
      }
   }
}

TEST(DescriptorParse, ExtentLinesIgnoreCaseAndKeepTheirFileInformation)
{
   Parsed p("# Disk DescriptorFile\n"
            "  \t \r\n"
            "rw 100 zero\n"
            "\tRdOnly   7x  Sparse   \"a b.vmdk\"  \n"
            "NOACCESS 3 flat \"x\" 12\r\n"
            "RW 18446744073709551616 FLAT \"too big\" 0\n" /* not a count: a key line */
            "RW 5 v2i\n");
   // 18446744073709551616 is 2^64, one more than 64 bits hold, so that line is tried as a key and
   // fails. The three extents before it stay in the descriptor, and the v2i line after it is not
   // reached.
   EXPECT_EQ(DISKLIBERR_INVALIDDISK, DISKLIB_ERROR_CODE(p.err));
   ASSERT_EQ(3, p.d->extentCount);

   Parsed q("rw 100 zero\n\tRdOnly   7x  Sparse   \"a b.vmdk\"  \nNOACCESS 3 flat \"x\" 12\r\n"
            "RW 5 spf\n");
   ASSERT_EQ(kSuccess, q.err);
   ASSERT_EQ(4, q.d->extentCount);
   const DescriptorExtent *e = q.d->extents;
   EXPECT_EQ(EXTENT_ZERO, e[0].type);
   EXPECT_EQ(EXTENT_ACCESS_RW, e[0].access);
   EXPECT_EQ(100u, e[0].sectors);
   // Without file information the field is NULL, not an empty string.
   EXPECT_EQ(nullptr, e[0].fileInfo);
   EXPECT_EQ(EXTENT_SPARSE, e[1].type);
   EXPECT_EQ(EXTENT_ACCESS_RDONLY, e[1].access);
   // The number ends at the first character that is not a digit and the rest of the word is
   // skipped: "7x" counts as 7.
   EXPECT_EQ(7u, e[1].sectors);
   // Blanks before the file information are skipped, those after it are kept. Only the line end is
   // taken off, "\r\n" as well as "\n".
   EXPECT_STREQ("\"a b.vmdk\"  ", e[1].fileInfo);
   EXPECT_EQ(EXTENT_ACCESS_NOACCESS, e[2].access);
   EXPECT_STREQ("\"x\" 12", e[2].fileInfo);
   // A known word without support is no parse error; the extent is kept with this type.
   EXPECT_EQ(EXTENT_UNSUPPORTED, e[3].type);
}

TEST(DescriptorParse, KeysQuotingAndAliases)
{
   // Mixes key case, blanks around the equals sign, alias names, single and double quotes and
   // repeated keys in one text that has to parse.
   Parsed p("VERSION=2\n"
            "cid = 0000abcd\n"
            "parentCID=ffffffff\n"
            "ddb.createType = \"twoGbMaxExtentFlat\"\n"
            "ddb.parentFileName='../base.vmdk'\n"
            "UUID=\"" + std::string(16, 'u') + "\"\n"
            "genFilePath=\"first\"\ngenFilePath=\"second\"\n"
            "RW 10 ZERO\n"
            "ddb.quoted = \"  say \"hi\" now  \"  trailing\n"
            "ddb.bare =   plain value \t\n"
            "ddb.Twice = \"1\"\nddb.Twice = \"2\"\n"
            "somethingElse = \"x\"\n");
   ASSERT_EQ(kSuccess, p.err) << (p.message ? p.message : "");
   EXPECT_EQ(2, p.d->version);
   // Content IDs are read as hexadecimal: "0000abcd" is 0xabcd.
   EXPECT_EQ(0xabcdu, p.d->CID);
   EXPECT_EQ(DISKLIB_CID_NOPARENT, p.d->parentCID);
   EXPECT_EQ(DISKLIB_CREATETYPE_TWOGBMAX_FLAT, p.d->createType);
   EXPECT_STREQ("../base.vmdk", p.d->parentFileNameHint);
   EXPECT_TRUE(p.d->dirty);   /* the aliases are written back under their own names */
   EXPECT_EQ(std::string(16, 'u'), p.d->UUID);
   // A repeated genFilePath is no error, unlike a repeated CID or UUID; the last one wins.
   EXPECT_STREQ("second", p.d->genFilePath);
   // The value runs to the last quote on the line, so inner quotes survive and the word after it
   // is ignored. Leading blanks inside the quotes stay, while trailing ones are trimmed. The
   // "ddb." prefix is not part of the stored key.
   EXPECT_EQ("  say \"hi\" now", Value(p.d->ddb, "quoted"));
   EXPECT_EQ("plain value", Value(p.d->ddb, "bare"));
   // Setting a key again replaces its value instead of adding a second entry.
   EXPECT_EQ("2", Value(p.d->ddb, "Twice"));
   // An unknown key without the "ddb." prefix is accepted but does not reach the disk database.
   EXPECT_EQ("<none>", Value(p.d->ddb, "somethingElse"));

   // The maximum length itself is allowed; the bound is inclusive.
   Parsed longest("RW 1 ZERO\nUUID=\"" + std::string(DESCRIPTOR_UUID_MAX, 'u') + "\"\n");
   EXPECT_EQ(kSuccess, longest.err);
}

TEST(DescriptorParse, CreateTypeDefaultsByWhereTheTextLives)
{
   // With neither a createType line nor an embedded offset, the default is twoGbMaxExtentSparse.
   Parsed own("RW 10 SPARSE \"disk-s001.vmdk\"\n");
   ASSERT_EQ(kSuccess, own.err);
   EXPECT_EQ(DISKLIB_CREATETYPE_TWOGBMAX_SPARSE, own.d->createType);
   // The default was not in the text, so the descriptor counts as changed and the next write
   // stores it.
   EXPECT_TRUE(own.d->dirty);

   /* Embedded: monolithicSparse, whose extent is the file itself whatever the line says. */
   Parsed embedded("RW 10 SPARSE \"elsewhere.vmdk\"\n", "/vm/disk.vmdk", 512);
   ASSERT_EQ(kSuccess, embedded.err);
   EXPECT_EQ(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, embedded.d->createType);
   EXPECT_STREQ("\"disk.vmdk\"", embedded.d->extents[0].fileInfo);

   Parsed given(kMinimal);
   ASSERT_EQ(kSuccess, given.err);
   EXPECT_FALSE(given.d->dirty);
}

TEST(DescriptorLines, BufferReaderEndsAtNulAndDropsALineRunningPastTheArea)
{
   const char area[] = "version=1\r\nRW 1 ZERO\nRW 2 ZE";
   // The length leaves out the string's own NUL, so the area stops in the middle of "RW 2 ZE".
   DescriptorBufferLineState state = {area, area + sizeof area - 1, TRUE};
   std::vector<std::string> lines;
   char *line;
   while (DescriptorReadBufferLine(&state, &line) == STDIO_READ_LINE) {
      lines.push_back(line);
      free(line);
   }
   // A "\r" ends a line by itself, so "\r\n" gives one line plus an empty one, which the parser
   // skips as blank. The cut-off "RW 2 ZE" is missing, as half a line could otherwise pass for a
   // whole one.
   EXPECT_EQ((std::vector<std::string>{"version=1\r", "\n", "RW 1 ZERO\n"}), lines);

   // The rest of an embedded area is filled with NULs, so the first NUL ends the text even if
   // readable lines follow it.
   const char padded[] = "RW 1 ZERO\n\0\0RW 2 ZERO\n";
   state = {padded, padded + sizeof padded - 1, TRUE};
   ASSERT_EQ(STDIO_READ_LINE, DescriptorReadBufferLine(&state, &line));
   // Each line is allocated by the reader and belongs to the caller; at the end the pointer is set
   // to NULL and there is nothing to free.
   free(line);
   EXPECT_EQ(STDIO_READ_EOF, DescriptorReadBufferLine(&state, &line));
   EXPECT_EQ(nullptr, line);

   /* Without the embedded rule the last line counts though it has no line end. */
   state = {area, area + sizeof area - 1, FALSE};
   int count = 0;
   while (DescriptorReadBufferLine(&state, &line) == STDIO_READ_LINE) {
      count++;
      free(line);
   }
   // The four are "version=1\r", the lone "\n", "RW 1 ZERO\n" and the unfinished "RW 2 ZE".
   EXPECT_EQ(4, count);
}

TEST(DescriptorCompose, RewriteFormIsByteExact)
{
   // The rewrite adds the heading comments and keeps the extents in order. A zero extent has no
   // file information, so its line ends in the blank that would stand before it.
   Parsed p("version=1\nCID=0012abcd\nparentCID=ffffffff\ncreateType=\"twoGbMaxExtentSparse\"\n"
            "RW 4192256 SPARSE \"disk-s001.vmdk\"\nRDONLY 8192 SPARSE \"disk-s002.vmdk\"\n"
            "RW 100 ZERO\n"
            "ddb.adapterType = \"ide\"\nddb.geometry.sectors = \"63\"\n");
   ASSERT_EQ(kSuccess, p.err);
   /* The disk database lists newest first, so a rewrite reverses the "ddb." lines. */
   EXPECT_EQ("# Disk DescriptorFile\n"
             "version=1\n"
             "CID=0012abcd\n"
             "parentCID=ffffffff\n"
             "createType=\"twoGbMaxExtentSparse\"\n"
             "\n"
             "# Extent description\n"
             "RW 4192256 SPARSE \"disk-s001.vmdk\"\n"
             "RDONLY 8192 SPARSE \"disk-s002.vmdk\"\n"
             "RW 100 ZERO \n"
             "\n"
             "# The Disk Data Base \n"
             "#DDB\n"
             "\n"
             "ddb.geometry.sectors = \"63\"\n"
             "ddb.adapterType = \"ide\"\n",
             Compose(p.d));

   // Covers the optional fields: UUID, key ID, parent hint and generation file, in a descriptor
   // embedded at byte 512.
   Parsed child("version=1\nCID=00000001\nparentCID=00000002\ncreateType=\"monolithicSparse\"\n"
                "UUID=\"" + std::string(16, 'a') + "\"\nkeyID=0000beef\n"
                "parentFileNameHint=\"/vm/base.vmdk\"\ngenFilePath=\"disk.gen\"\n"
                "RW 64 SPARSE \"x\"\n",
                "/vm/child.vmdk", 512);
   ASSERT_EQ(kSuccess, child.err);
   // With a parent, the hint line stands directly before the extent heading, where a descriptor
   // without one has an empty line. The extent is named after the file itself, so "x" became
   // "child.vmdk". An empty database still gets its heading.
   EXPECT_EQ("# Disk DescriptorFile\n"
             "version=1\n"
             "CID=00000001\n"
             "parentCID=00000002\n"
             "createType=\"monolithicSparse\"\n"
             "UUID=\"aaaaaaaaaaaaaaaa\"\n"
             "keyID=0000beef\n"
             "parentFileNameHint=\"/vm/base.vmdk\"\n"
             "# Extent description\n"
             "RW 64 SPARSE \"child.vmdk\"\n"
             "\n"
             "# Generation File\n"
             "genFilePath=\"disk.gen\"\n"
             "\n"
             "# The Disk Data Base \n"
             "#DDB\n"
             "\n",
             Compose(child.d));
}

TEST(DescriptorCompose, ValuesThatWouldBreakTheirLineAreRefused)
{
   // Written as it stands, the first value would close its own quote and add an extent line to the
   // descriptor. Line ends are refused in keys and values alike.
   struct Case {
      const char *key;
      const char *value;
   } cases[] = {
      {"adapterType", "ide\"\nRW 100 FLAT \"/etc/passwd"},
      {"note", "a\rb"},
      {"bad\nkey", "x"},
      {"bad=key", "x"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.key);
      // One of the two checks fails in each case and success adds no bits, so the combined value
      // carries the code of the one that failed.
      EXPECT_EQ(DISKLIBERR_INVAL, DISKLIB_ERROR_CODE(Descriptor_CheckValue(c.value, FALSE) |
                                                     Descriptor_CheckValue(c.key, TRUE)));
      Parsed p(kMinimal);
      // The bad entry gets into the database; it is the compose that refuses it.
      DDB_Set(p.d->ddb, c.key, "%s", c.value);
      DynBuf buffer;
      DynBuf_Init(&buffer);
      EXPECT_EQ(DISKLIBERR_INVAL, DISKLIB_ERROR_CODE(Descriptor_Compose(p.d, &buffer)));
      // A refused compose leaves the buffer empty, so no part of a descriptor can be written by
      // mistake.
      EXPECT_EQ(0u, DynBuf_GetSize(&buffer));
      DynBuf_Destroy(&buffer);
   }
   EXPECT_EQ(kSuccess, Descriptor_CheckValue("/path with blanks/disk.vmdk", FALSE));
   // An equals sign is refused in a key only. The line is split at the first one, so one inside
   // the value does no harm.
   EXPECT_EQ(kSuccess, Descriptor_CheckValue("a=b", FALSE));

   /* A keyword-less type would be written back as a line that no longer parses. */
   Parsed v2i("RW 10 V2I\n");
   ASSERT_EQ(kSuccess, v2i.err);
   DynBuf refused;
   DynBuf_Init(&refused);
   // Parsing accepts V2I while composing refuses it, so such a descriptor can be read but not
   // rewritten.
   EXPECT_EQ(DISKLIBERR_NOTSUPPORTED, DISKLIB_ERROR_CODE(Descriptor_Compose(v2i.d, &refused)));
   EXPECT_EQ(0u, DynBuf_GetSize(&refused));
   DynBuf_Destroy(&refused);

   Parsed hint(kMinimal);
   // Fields outside the database are checked too. kMinimal has no parent hint, so this assignment
   // overwrites no earlier string.
   hint.d->parentFileNameHint = strdup("x\"\ncreateType=\"custom");
   DynBuf buffer;
   DynBuf_Init(&buffer);
   EXPECT_EQ(DISKLIBERR_INVAL, DISKLIB_ERROR_CODE(Descriptor_Compose(hint.d, &buffer)));
   DynBuf_Destroy(&buffer);
}

TEST_F(DescriptorFiles, ProbeTakesOnlyAnExactFirstVersionLineForText)
{
   // The probe is stricter than the parser, which accepts "VERSION=2" and blanks before the equals
   // sign. Only blank lines and comments may precede the version line.
   struct Case {
      const char *name;
      std::string content;
      uint32 code;
      DescriptorKind kind;
   } cases[] = {
      {"plain", kMinimal, DISKLIBERR_SUCCESS, DESCRIPTOR_TEXT},
      {"comments", "# Disk DescriptorFile\n\n \t\r\n#x\nversion=2\n", DISKLIBERR_SUCCESS,
       DESCRIPTOR_TEXT},
      {"blankAfter", "version =1\n", DISKLIBERR_INVALIDDISK, DESCRIPTOR_NOT_A_DISK},
      {"blankBefore", " version=1\n", DISKLIBERR_INVALIDDISK, DESCRIPTOR_NOT_A_DISK},
      {"blankEquals", "version= 1\n", DISKLIBERR_SUCCESS, DESCRIPTOR_TEXT},
      {"upper", "Version=1\n", DISKLIBERR_INVALIDDISK, DESCRIPTOR_NOT_A_DISK},
      {"laterLine", "CID=1\nversion=1\n", DISKLIBERR_INVALIDDISK, DESCRIPTOR_NOT_A_DISK},
      {"empty", "", DISKLIBERR_INVALIDDISK, DESCRIPTOR_NOT_A_DISK},
      {"onlyComments", "# a\n# b\n", DISKLIBERR_INVALIDDISK, DESCRIPTOR_NOT_A_DISK},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      WriteFile(Path(c.name), c.content);
      // Preset to values the call must not leave behind: offset and size have to come back as 0
      // even on failure, while the kind is checked on success only.
      DescriptorKind kind = DESCRIPTOR_BLOCK_LIST;
      uint64 offset = 1, size = 1;
      DiskLibError err = Descriptor_GetKind(Path(c.name).c_str(), 0, &kind, &offset, &size);
      EXPECT_EQ(c.code, DISKLIB_ERROR_CODE(err));
      if (c.code == DISKLIBERR_SUCCESS) {
         EXPECT_EQ(c.kind, kind);
      }
      EXPECT_EQ(0u, offset);
      EXPECT_EQ(0u, size);
   }

   // A missing file has its own code, apart from a file that exists but holds no descriptor.
   DescriptorKind kind;
   uint64 offset, size;
   EXPECT_EQ(DISKLIBERR_FILENOTFOUND,
             DISKLIB_ERROR_CODE(Descriptor_GetKind(Path("missing").c_str(), 0, &kind, &offset,
                                                   &size)));
   /* Names of the network protocols never touch the file system. */
   EXPECT_EQ(kSuccess, Descriptor_GetKind("user@server:disk", 0, &kind, &offset, &size));
   // There is no such file in the folder; the form of the name alone decides.
   EXPECT_EQ(DESCRIPTOR_NBD, kind);
   fakedisk::LogCapture log;
   EXPECT_EQ(DISKLIBERR_NOTSUPPORTED,
             DISKLIB_ERROR_CODE(Descriptor_GetKind("BLKLST://obj@server", 0, &kind, &offset,
                                                   &size)));
   EXPECT_TRUE(log.Contains("DISKLIB-DSCPTR: The block list protocol is not supported on this "
                            "platform.\n"));
}

TEST_F(DescriptorFiles, RewriteReplacesTheFileWholeAndKeepsItsMode)
{
   std::string path = Path("disk.vmdk");
   WriteFile(path, kMinimal);
   // Set with chmod because it is not subject to the umask, so the mode compared later is exactly
   // 0640.
   ASSERT_EQ(0, chmod(path.c_str(), 0640));
   struct stat before;
   ASSERT_EQ(0, stat(path.c_str(), &before));

   // Parsed from memory but given the file's path, which is where Descriptor_Write puts the text.
   Parsed p(kMinimal, path.c_str());
   ASSERT_EQ(kSuccess, p.err);
   EXPECT_EQ(kSuccess, Descriptor_Write(p.d, NULL));   /* clean: nothing is written */
   EXPECT_EQ(kMinimal, ReadFile(path));

   // Assigning the field directly does not mark the change, and a clean descriptor is not written,
   // so the flag is set by hand.
   p.d->CID = 0x1234;
   p.d->dirty = TRUE;
   ASSERT_EQ(kSuccess, Descriptor_Write(p.d, NULL));
   EXPECT_FALSE(p.d->dirty);
   std::string text = ReadFile(path);
   EXPECT_EQ(0u, text.find("# Disk DescriptorFile\nversion=1\nCID=00001234\n"));
   struct stat after;
   ASSERT_EQ(0, stat(path.c_str(), &after));
   EXPECT_NE(before.st_ino, after.st_ino);   /* a new file took the old one's place */
   // The mask drops the file type bits and leaves the permissions.
   EXPECT_EQ(0640u, after.st_mode & 07777);
   // No helper file may be left beside the disk under a visible name.
   EXPECT_EQ(std::vector<std::string>{"disk.vmdk"}, Names());

   /* A refused write leaves the file as it was and the descriptor dirty. */
   p.d->dirty = TRUE;
   // The quote and the line end in this value make the compose fail, so the existing file has to
   // survive untouched.
   DDB_Set(p.d->ddb, "adapterType", "%s", "ide\"\nRW 1 FLAT \"/etc/shadow\" 0");
   EXPECT_EQ(DISKLIBERR_INVAL, DISKLIB_ERROR_CODE(Descriptor_Write(p.d, NULL)));
   EXPECT_TRUE(p.d->dirty);
   EXPECT_EQ(text, ReadFile(path));
   EXPECT_EQ(std::vector<std::string>{"disk.vmdk"}, Names());

   /* The file must exist: a rewrite never creates a descriptor. */
   EXPECT_EQ(DISKLIBERR_FILENOTFOUND,
             DISKLIB_ERROR_CODE(DescriptorWriteFile(Path("gone").c_str(), 0, 0, "x", 1)));
}

TEST_F(DescriptorFiles, EmbeddedAreaIsZeroedAndRefusesATextThatDoesNotFit)
{
   std::string path = Path("sparse.vmdk");
   // Stands for a sparse file: a 100-byte head, a 50-byte descriptor area and a 20-byte tail. The
   // distinct letters show any byte written outside the area.
   WriteFile(path, std::string(100, 'H') + std::string(50, 'o') + std::string(20, 'T'));
   // Longer than the 30 bytes passed on, so a writer that went past the given length would show
   // up.
   std::string text(49, 'n');
   // The 20 bytes after the text become NUL. A reader stops at the first NUL, so without this it
   // would run on into what remains of an older, longer text.
   ASSERT_EQ(kSuccess, DescriptorWriteFile(path.c_str(), 100, 50, text.data(), 30));
   EXPECT_EQ(std::string(100, 'H') + std::string(30, 'n') + std::string(20, '\0') +
                std::string(20, 'T'),
             ReadFile(path));

   // A text of exactly the area's size is allowed and leaves no room for a NUL; the reader then
   // stops at the end of the area.
   std::string exact(50, 'e');
   ASSERT_EQ(kSuccess, DescriptorWriteFile(path.c_str(), 100, 50, exact.data(), 50));
   std::string full = ReadFile(path);
   EXPECT_EQ(std::string(100, 'H') + exact + std::string(20, 'T'), full);

   // One byte too many is refused before anything is written, so the file keeps the previous text.
   std::string over(51, 'o');
   EXPECT_EQ(DISKLIBERR_NOSPACE,
             DISKLIB_ERROR_CODE(DescriptorWriteFile(path.c_str(), 100, 50, over.data(), 51)));
   EXPECT_EQ(full, ReadFile(path));
}

// Plain globals, because the seam takes bare function pointers that cannot carry state. The test
// resets them for each case.
int busyOpens;
int busyFailures;
std::vector<unsigned int> sleeps;

FILE *
BusyOpen(const char *path, const char *mode)
{
   // Counts each call, the failing ones included: with busyFailures at 2, calls 0 and 1 fail and
   // call 2 reaches fopen.
   if (busyOpens++ < busyFailures) {
      errno = EBUSY;
      return NULL;
   }
   return fopen(path, mode);
}

// Notes the wait instead of taking it, so the test checks the delays without spending them.
void
RecordSleep(unsigned int seconds)
{
   sleeps.push_back(seconds);
}

TEST_F(DescriptorFiles, BusyFileIsTriedFiveTimesOneSecondApart)
{
   std::string path = Path("disk.vmdk");
   WriteFile(path, kMinimal);
   DescriptorSetOpenSeam(BusyOpen, RecordSleep);
   // With 2 failures the third attempt opens the file. With 5, a sixth attempt would succeed, so a
   // NULL result shows that there were exactly five; the five recorded sleeps show that the wait
   // follows the last failure as well.
   struct Case {
      int failures;
      bool opens;
      size_t tries;
   } cases[] = {{2, true, 2}, {5, false, 5}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.failures);
      busyOpens = 0;
      busyFailures = c.failures;
      sleeps.clear();
      fakedisk::LogCapture log;
      FILE *file = DescriptorOpenFile(path.c_str(), "r");
      EXPECT_EQ(c.opens, file != NULL);
      if (file != NULL) {
         fclose(file);
      } else {
         // errno must outlast the logging and the sleep, as Descriptor_Open makes its error from
         // it.
         EXPECT_EQ(EBUSY, errno);
      }
      EXPECT_EQ(std::vector<unsigned int>(c.tries, 1), sleeps);
      ASSERT_EQ(c.tries, log.Lines().size());
      for (size_t i = 0; i < c.tries; i++) {
         EXPECT_EQ("DISKLIB-DSCPTR: Descriptor file " + path + " locked by other host (try " +
                      std::to_string(i) + ")\n",
                   log.Lines()[i]);
      }
   }
   /* A busy descriptor fails the open with the system error. */
   busyOpens = 0;
   // Far more than the five attempts, so the open cannot succeed.
   busyFailures = 100;
   Descriptor *d = NULL;
   DiskLibObject *first = NULL;
   EXPECT_EQ(DiskLib_MakeErrorFromErrno(EBUSY),
             Descriptor_Open(path.c_str(), &d, 0, NULL, NULL, &first, NULL));
   EXPECT_EQ(nullptr, d);
   // The seam outlives the test, so it is taken out again; otherwise later tests would go on
   // opening files through BusyOpen.
   DescriptorSetOpenSeam(NULL, NULL);
}

TEST_F(DescriptorFiles, OpenOfATextWithoutExtentsFailsAndLogsItsMessage)
{
   std::string path = Path("disk.vmdk");
   // The version line gets the file past the probe, so the failure comes from the parser and its
   // message is logged.
   WriteFile(path, "version=1\nCID=1\n");
   fakedisk::LogCapture log;
   Descriptor *d = NULL;
   DiskLibObject *first = NULL;
   EXPECT_EQ(DISKLIBERR_INVALIDDISK,
             DISKLIB_ERROR_CODE(Descriptor_Open(path.c_str(), &d, 0, NULL, NULL, &first, NULL)));
   EXPECT_EQ(nullptr, d);
   EXPECT_EQ(nullptr, first);
   EXPECT_TRUE(log.Contains("DISKLIB-DSCPTR: Failed to parse descriptor file in normal mode: "
                            "Descriptor file contains no extents.\n"));
}


/* A zero extent that counts its opens and closes, and a sparse and flat stand-in whose
 * descriptor lines are their own business. */
int fakeOpens;
int fakeCloses;

// Opens a real zero extent, then points its ops at the table registered at that moment. With the
// counting table installed, a later close through ops therefore arrives at CountingClose.
DiskLibError
CountingOpen(DiskLibOpenFlags flags, ExtentAccess access, const char *fileInfo,
             const char *baseDirectory, uint32 privSize, uint64 startSector, uint64 numSectors,
             struct CryptoSector *dataKey, DiskLibObject **extent)
{
   fakeOpens++;
   DiskLibError err = ZeroExtent_Open(flags, access, fileInfo, baseDirectory, privSize,
                                      startSector, numSectors, dataKey, extent);
   (*extent)->ops = DiskLink_ExtentOpsForType(EXTENT_ZERO);
   return err;
}

DiskLibError
CountingClose(DiskLibObject *extent)
{
   fakeCloses++;
   free(extent);
   return DISKLIBERR_SUCCESS;
}

// While this holds an error, FakeSparseLine returns it, which makes the create-time writer fail
// after it has opened its file. SetUp resets it.
DiskLibError failLine = DISKLIBERR_SUCCESS;

// Supplies only the part after access and length, line end included; the writer puts "RW 4192256 "
// in front. The folder is cut off, so the line names the file relative to the descriptor.
DiskLibError
FakeSparseLine(const DiskLibExtentCreateParam *param, const char *directory, char **line)
{
   (void)directory;
   if (DISKLIB_FAILED(failLine)) {
      return failLine;
   }
   const char *slash = strrchr(param->backingFile, '/');
   *line = Str_Asprintf(NULL, "SPARSE \"%s\"\n", slash != NULL ? slash + 1 : param->backingFile);
   return DISKLIBERR_SUCCESS;
}

// Keeps the path as given and adds the offset in the backing file, so a zeroed parameter for
// "/other/x" gives FLAT "/other/x" 0.
DiskLibError
FakeFlatLine(const DiskLibExtentCreateParam *param, const char *directory, char **line)
{
   (void)directory;
   *line = Str_Asprintf(NULL, "FLAT \"%s\" %llu\n", param->backingFile,
                        (unsigned long long)param->u.flat.backingFileOffset);
   return DISKLIBERR_SUCCESS;
}

// Counted in sectors: the embedded text starts at byte 512, directly after a one-sector header.
uint64
FakeEmbeddedOffset(const DiskLibExtentCreateParam *param)
{
   (void)param;
   return 1;
}

class DescriptorExtents : public DescriptorFiles {
protected:
   void SetUp() override
   {
      DescriptorFiles::SetUp();
      // Each table is a copy of the real zero extent's with one or two entries replaced, so the
      // remaining operations stay real. Tests register the ones they need.
      counting = ZeroExtentOps;
      counting.Open = CountingOpen;
      counting.Close = CountingClose;
      sparse = ZeroExtentOps;
      sparse.MakeDescriptorLine = FakeSparseLine;
      sparse.GetEmbeddedDescriptorOffset = FakeEmbeddedOffset;
      flat = ZeroExtentOps;
      flat.MakeDescriptorLine = FakeFlatLine;
      fakeOpens = fakeCloses = 0;
      failLine = DISKLIBERR_SUCCESS;
   }
   void TearDown() override
   {
      // The tables are members of the fixture and vanish with it, so each registration is taken
      // back here; the library would otherwise keep pointers to freed memory.
      DiskLinkSetExtentOps(EXTENT_ZERO, NULL);
      DiskLinkSetExtentOps(EXTENT_SPARSE, NULL);
      DiskLinkSetExtentOps(EXTENT_FLAT, NULL);
      DescriptorFiles::TearDown();
   }
   static void CloseAll(DiskLibObject *first)
   {
      for (DiskLibObject *e = first; e != NULL;) {
         // Fetched before the close, which frees the extent and would leave nothing to read the
         // link from.
         DiskLinkExtentNode *next = ExtentNode(e)->next;
         EXPECT_EQ(DISKLIBERR_SUCCESS, ((const ExtentOps *)e->ops)->Close(e));
         e = next != NULL ? next->extent : NULL;
      }
   }

   ExtentOps counting, sparse, flat;
};

TEST_F(DescriptorExtents, OpenChainsTheExtentsInDescriptorOrder)
{
   std::string path = Path("disk.vmdk");
   // No createType and one type word in lower case with a trailing blank, so the later rewrite has
   // something to fill in and to normalise.
   WriteFile(path, "version=1\nRW 100 ZERO\nRDONLY 50 zero \n");
   fakedisk::LogCapture log;
   Descriptor *d = NULL;
   DiskLibObject *first = NULL;
   ASSERT_EQ(kSuccess, Descriptor_Open(path.c_str(), &d, 0, NULL, NULL, &first, NULL));
   EXPECT_EQ(DESCRIPTOR_TEXT, d->kind);
   EXPECT_EQ(DISKLIB_CREATETYPE_TWOGBMAX_SPARSE, d->createType);
   EXPECT_TRUE(d->dirty);
   ASSERT_NE(nullptr, first);
   EXPECT_EQ(&ZeroExtentOps, first->ops);
   DiskLinkExtentNode *node = ExtentNode(first);
   EXPECT_EQ(first, node->extent);
   EXPECT_EQ(EXTENT_ACCESS_RW, node->access);
   EXPECT_EQ(0u, node->start);
   EXPECT_EQ(100u, node->length);
   ASSERT_NE(nullptr, node->next);
   EXPECT_EQ(EXTENT_ACCESS_RDONLY, node->next->access);
   // An extent starts where the one before it ends: 0 + 100 = 100 sectors.
   EXPECT_EQ(100u, node->next->start);
   EXPECT_EQ(50u, node->next->length);
   EXPECT_EQ(nullptr, node->next->next);
   EXPECT_TRUE(log.Contains("DISKLIB-DSCPTR: Opened [0]:  (0)\n"));
   EXPECT_TRUE(log.Contains("DISKLIB-DSCPTR: Opened [1]:  (0)\n"));

   /* The default create type is written back on the next rewrite. */
   ASSERT_EQ(kSuccess, Descriptor_Write(d, first));
   EXPECT_NE(std::string::npos,
             ReadFile(path).find("createType=\"twoGbMaxExtentSparse\"\n"));
   // The type word comes back in upper case, whatever its spelling in the file.
   EXPECT_NE(std::string::npos, ReadFile(path).find("RW 100 ZERO \nRDONLY 50 ZERO \n"));
   // A successful open hands the caller both the extent chain and the descriptor, and each is
   // released separately.
   CloseAll(first);
   Descriptor_Free(d);
}

TEST_F(DescriptorExtents, AFailingExtentClosesTheOnesOpenedBefore)
{
   DiskLinkSetExtentOps(EXTENT_ZERO, &counting);
   std::string path = Path("disk.vmdk");
   // Two zero extents open and the third, of a type that cannot be opened, fails, so there is
   // something to roll back.
   WriteFile(path, "version=1\nRW 100 ZERO\nRW 10 ZERO\nRW 5 V2I \"x\"\n");
   fakedisk::LogCapture log;
   // Marker values that are only compared, never followed: a failed open must leave both results
   // untouched.
   Descriptor *d = (Descriptor *)0x1;
   DiskLibObject *first = (DiskLibObject *)0x1;
   EXPECT_EQ(DISKLIBERR_NOTSUPPORTED,
             DISKLIB_ERROR_CODE(Descriptor_Open(path.c_str(), &d, 0, NULL, NULL, &first, NULL)));
   EXPECT_EQ((Descriptor *)0x1, d);
   EXPECT_EQ((DiskLibObject *)0x1, first);
   EXPECT_EQ(2, fakeOpens);
   // As many closes as opens: nothing is left open and nothing is closed twice.
   EXPECT_EQ(2, fakeCloses);
   EXPECT_TRUE(log.Contains(
      "DISKLIB-DSCPTR: Failed to open extents for descriptor file in normal mode\n"));
}

TEST_F(DescriptorExtents, ExtentsMustEndWhereEveryByteOffsetFits)
{
   /* 36028797018963967 sectors = UINT64_MAX / 512: the largest disk whose byte offsets fit. */
   const struct {
      // 36028797018963968 is 2^55 sectors, and times 512 that is 2^64 bytes, one more than the
      // largest 64-bit offset. The second case passes the limit only as a sum. In the last, three
      // lengths of 2^63 - 1 together overflow 64 bits, which must not hide the excess.
      const char *extents;
      uint32 expected;
   } cases[] = {
      {"RW 36028797018963967 ZERO\n", DISKLIBERR_SUCCESS},
      {"RW 36028797018963967 ZERO\nRW 1 ZERO\n", DISKLIBERR_INVALIDDISK},
      {"RW 36028797018963968 ZERO\n", DISKLIBERR_INVALIDDISK},
      {"RW 9223372036854775807 ZERO\nRW 9223372036854775807 ZERO\n"
       "RW 9223372036854775807 ZERO\n", DISKLIBERR_INVALIDDISK},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.extents);
      std::string path = Path("big.vmdk");
      WriteFile(path, std::string("version=1\n") + c.extents);
      fakedisk::LogCapture log;
      Descriptor *d = NULL;
      DiskLibObject *first = NULL;
      DiskLibError err = Descriptor_Open(path.c_str(), &d, 0, NULL, NULL, &first, NULL);
      EXPECT_EQ(c.expected, DISKLIB_ERROR_CODE(err));
      if (c.expected == DISKLIBERR_SUCCESS) {
         CloseAll(first);
         Descriptor_Free(d);
      } else {
         EXPECT_TRUE(log.Contains("ends beyond the largest disk"));
      }
   }
}

TEST_F(DescriptorExtents, CreateTimeWriterWritesTheFirstFormByteExact)
{
   DiskLinkSetExtentOps(EXTENT_SPARSE, &sparse);
   DiskLinkSetExtentOps(EXTENT_FLAT, &flat);
   std::string path = Path("disk.vmdk");
   std::string s001 = Path("disk-s001.vmdk");
   DiskLibExtentCreateParam extents[3] = {};
   extents[0].backingFile = s001.c_str();
   extents[0].perm = DISKLIB_PERM_RW;
   extents[0].length = 4192256;
   extents[0].type = EXTENT_SPARSE;
   extents[0].u.sparse.sparseLegacyType = DISKLIB_SPARSE_NEW;
   extents[1].backingFile = "/other/x";
   extents[1].perm = DISKLIB_PERM_RDONLY;
   extents[1].length = 10;
   extents[1].type = EXTENT_FLAT;
   // A zero extent has no file, so this odd name must not show up in its line or count as a bad
   // one.
   extents[2].backingFile = "*!?\\/@#$";
   extents[2].perm = DISKLIB_PERM_RW;
   extents[2].length = 100;
   extents[2].type = EXTENT_ZERO;
   DiskLibCreateParam param = {};
   param.createType = DISKLIB_CREATETYPE_CUSTOM;
   param.descriptorFile = path.c_str();
   param.u.custom.numExtents = 3;
   param.u.custom.extents = extents;

   ASSERT_EQ(kSuccess, DiskLinkWriteDescriptor(&param, NULL, "disk.gen"));
   // This first form is not the rewrite form: its heading differs, it has no content IDs or
   // createType, and the zero line has no trailing blank.
   const std::string golden = "# Disk Descriptor file\n"
                              "version=1\n"
                              "# Extent description\n"
                              "RW 4192256 SPARSE \"disk-s001.vmdk\"\n"
                              "RDONLY 10 FLAT \"/other/x\" 0\n"
                              "RW 100 ZERO\n"
                              "\n"
                              "#Generation File\n"
                              "genFilePath=\"disk.gen\"\n"
                              "\n"
                              "# The Disk Data Base \n"
                              "#DDB\n"
                              "\n";
   EXPECT_EQ(golden, ReadFile(path));

   /* The file is created exclusively: an existing one is left alone. */
   EXPECT_EQ(DISKLIBERR_FILEEXISTS,
             DISKLIB_ERROR_CODE(DiskLinkWriteDescriptor(&param, NULL, NULL)));
   EXPECT_EQ(golden, ReadFile(path));

   /* A name that would break its line is refused before anything is made. */
   std::string other = Path("other.vmdk");
   // A new name, so that a refusal cannot be mistaken for the error about an existing file.
   param.descriptorFile = other.c_str();
   extents[1].backingFile = "x\" 0\nRW 9 FLAT \"/etc/passwd";
   EXPECT_EQ(DISKLIBERR_INVAL, DISKLIB_ERROR_CODE(DiskLinkWriteDescriptor(&param, NULL, NULL)));
   // Made valid again, so the next refusal can only come from the quote in the generation file's
   // name.
   extents[1].backingFile = "/other/x";
   EXPECT_EQ(DISKLIBERR_INVAL,
             DISKLIB_ERROR_CODE(DiskLinkWriteDescriptor(&param, NULL, "a\"b")));
   EXPECT_FALSE(access(other.c_str(), F_OK) == 0);

   /* A failure after the open removes the half-written file. */
   failLine = DISKLIBERR_NOSPACE;
   EXPECT_EQ(DISKLIBERR_NOSPACE, DISKLIB_ERROR_CODE(DiskLinkWriteDescriptor(&param, NULL, NULL)));
   EXPECT_FALSE(access(other.c_str(), F_OK) == 0);
}

TEST_F(DescriptorExtents, CreateTimeWriterFillsTheEmbeddedAreaOfTheFirstExtent)
{
   DiskLinkSetExtentOps(EXTENT_SPARSE, &sparse);
   std::string path = Path("disk.vmdk");
   // One header sector and a 20-sector area, 512 + 10240 bytes, filled with different letters to
   // show exactly which bytes the writer touches.
   WriteFile(path, std::string(512, 'H') + std::string(20 * 512, 'x'));
   DiskLibExtentCreateParam extent = {};
   extent.backingFile = path.c_str();
   extent.perm = DISKLIB_PERM_RW;
   extent.length = 16777216;
   extent.type = EXTENT_SPARSE;
   // In sectors, like the offset: 20 * 512 = 10240 bytes for the text.
   extent.u.sparse.embeddedDescSize = 20;
   extent.u.sparse.sparseLegacyType = DISKLIB_SPARSE_NEW;
   DiskLibCreateParam param = {};
   // descriptorFile stays NULL from the zeroed parameter, so the text goes into the first extent's
   // own file at the offset FakeEmbeddedOffset gives.
   param.createType = DISKLIB_CREATETYPE_CUSTOM;
   param.u.custom.numExtents = 1;
   param.u.custom.extents = &extent;

   ASSERT_EQ(kSuccess, DiskLinkWriteDescriptor(&param, NULL, NULL));
   const std::string text = "# Disk Descriptor file\nversion=1\n# Extent description\n"
                            "RW 16777216 SPARSE \"disk.vmdk\"\n\n# The Disk Data Base \n#DDB\n\n";
   /* The rest of the area is left as the extent's create left it. */
   EXPECT_EQ(std::string(512, 'H') + text + std::string(20 * 512 - text.size(), 'x'),
             ReadFile(path));
}

} // namespace
