/*
 * Checks the asynchronous I/O manager through its public calls, using real files in a scratch
 * folder. The fixture routes log output into gLogLines and starts the manager before each test,
 * then undoes both; tests open handles with OpenNew and close them themselves. A queued transfer
 * reports through its return value when no callback is given, or through Done, which fills a
 * Completion for the test to inspect. The manager and the captured log are process-wide, so a test
 * that shuts the manager down has to start it again before TearDown.
 */
#include "aioMgr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log.h"
#include "aiomgr/aioMgrFile.h"
#include "support/scratchFolder.h"

namespace {

// The log handler receives no context pointer, so the captured lines have to live in a global.
// Tests clear it just before a step whose output they compare.
std::vector<std::string> gLogLines;

void
CaptureLog(const char *fmt, va_list args)
{
   // A longer line is cut to 4095 characters; vsnprintf still terminates it.
   char buf[4096];
   vsnprintf(buf, sizeof buf, fmt, args);
   gLogLines.push_back(buf);
}

struct Completion {
   int calls = 0;
   void *tag = NULL;
   uint64 bytes = 0;
   // Starts as all ones, so a result of 0 proves that Done stored it.
   AIOMgrError result = 0xFFFFFFFF;
};

// The callback handed to AIOMgr_Queue. Its data argument must point to a Completion that outlives
// the request; calls is counted rather than flagged so that a second completion would show.
void
Done(void *data, void *tag, uint64 bytes, AIOMgrError result)
{
   Completion *c = static_cast<Completion *>(data);
   c->calls++;
   c->tag = tag;
   c->bytes = bytes;
   c->result = result;
}

class AIOMgrTest : public testing::Test {
protected:
   void SetUp() override
   {
      dir_ = scratch.Path();
      gLogLines.clear();
      // The handlers go in before AIOMgr_Init so that anything it logs is captured as well.
      Log_RegisterHandlers(CaptureLog, CaptureLog);
      ASSERT_TRUE(AIOMgr_Init());
   }

   void TearDown() override
   {
      // The manager exits while CaptureLog is still registered, because AIOMgr_Exit logs its
      // statistics.
      AIOMgr_Exit();
      Log_RegisterHandlers(NULL, NULL);
   }

   std::string Path(const char *name) const { return dir_ + "/" + name; }

   // Uses EXPECT rather than ASSERT, since a fatal gtest assertion cannot be used in a function
   // that returns a value. After a failed open the test would go on, so callers check the handle
   // for NULL.
   AIOMgrHandle *OpenNew(const char *backEnd, const char *name = "f")
   {
      AIOMgrHandle *h = NULL;
      AIOMgrError err = AIOMgr_Open(&h, Path(name).c_str(),
                                    FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                    FILEIO_OPEN_CREATE_EMPTY, backEnd);
      EXPECT_EQ(err, 0u) << AIOMgr_ErrorEnglish(err);
      return h;
   }

   ombrel_test::ScratchFolder scratch{"aiomgrTest"};
   std::string dir_;
};

}  // namespace

TEST_F(AIOMgrTest, BackEndNamesIgnoreCase)
{
   const char *names[] = {NULL, "Simple", "simple", "SIMPLE", "Unbuf", "unbuf", "UnBuF"};
   for (const char *name : names) {
      SCOPED_TRACE(name ? name : "(default)");
      AIOMgrHandle *h = OpenNew(name);
      ASSERT_NE(h, nullptr);
      // NULL asks for the default back end, which must be Simple.
      const char *expected = (name != NULL && strcasecmp(name, "unbuf") == 0) ? "Unbuf" : "Simple";
      EXPECT_STREQ(h->ops->name, expected);
      AIOMgr_Close(h);
   }

   // A marker address that is never dereferenced: comparing it afterwards shows that a failed open
   // leaves the caller's pointer alone.
   AIOMgrHandle *untouched = reinterpret_cast<AIOMgrHandle *>(0x1234);
   gLogLines.clear();
   EXPECT_EQ(AIOMgr_Open(&untouched, Path("g").c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN,
                         "Http"),
             (AIOMgrError)AIOMGR_ERROR_INVALID_TYPE);
   EXPECT_EQ(untouched, reinterpret_cast<AIOMgrHandle *>(0x1234));
   ASSERT_FALSE(gLogLines.empty());
   EXPECT_EQ(gLogLines.back(),
             "AIOMGR: Failed to open \"" + Path("g") + "\": aiomgr \"Http\" not found.\n");

   // Once disabled, a back end that opened in the loop above must be refused exactly like an
   // unknown name.
   EXPECT_NE(AIOMgr_SetBackendEnabled(FALSE, &AIOMgrUnbufOps), nullptr);
   EXPECT_EQ(AIOMgr_Open(&untouched, Path("g").c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN,
                         "unbuf"),
             (AIOMgrError)AIOMGR_ERROR_INVALID_TYPE);
}

TEST_F(AIOMgrTest, ScatterWriteThenGatherReadThroughBothBackEnds)
{
   for (const char *backEnd : {"Simple", "Unbuf"}) {
      SCOPED_TRACE(backEnd);
      AIOMgrHandle *h = OpenNew(backEnd);
      ASSERT_NE(h, nullptr);
      std::vector<uint8> a(512, 'a'), b(1024, 'b');
      struct iovec out[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
      Completion c;
      int tag = 0;
      // With a callback the call returns the asynchronous code even though the work is already
      // finished, so success has to be read from the Completion.
      EXPECT_EQ(AIOMgr_Queue(h, out, 2, 1, 4096, 1536, &tag, Done, &c),
                (AIOMgrError)AIOMGR_ERROR_ASYNC);
      EXPECT_EQ(c.calls, 1);  /* before the queue call returned */
      EXPECT_EQ(c.tag, &tag);
      EXPECT_EQ(c.bytes, 1536u);
      EXPECT_EQ(c.result, 0u);

      uint64 size = 0;
      EXPECT_EQ(AIOMgr_GetSize(h, &size), 0u);
      // Writing 1536 bytes at offset 4096 of an empty file makes it 5632 bytes long.
      EXPECT_EQ(size, 4096u + 1536);

      // The read splits the same 1536 bytes at another place than the write did: x gets 512 bytes
      // of 'a' and 488 of 'b', y the remaining 536 of 'b'. This shows that the pieces are treated
      // as one continuous range.
      std::vector<uint8> x(1000), y(536);
      struct iovec in[2] = {{x.data(), x.size()}, {y.data(), y.size()}};
      // Without a callback the final result is returned directly, hence 0 here.
      EXPECT_EQ(AIOMgr_Queue(h, in, 2, 0, 4096, 1536, NULL, NULL, NULL), 0u);
      EXPECT_TRUE(std::all_of(x.begin(), x.begin() + 512, [](uint8 v) { return v == 'a'; }));
      EXPECT_TRUE(std::all_of(x.begin() + 512, x.end(), [](uint8 v) { return v == 'b'; }));
      EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](uint8 v) { return v == 'b'; }));

      EXPECT_EQ(AIOMgr_SetSize(h, 100), 0u);
      EXPECT_EQ(AIOMgr_GetSize(h, &size), 0u);
      EXPECT_EQ(size, 100u);
      EXPECT_EQ(AIOMgr_Sync(h), 0u);
      EXPECT_FALSE(AIOMgr_IsAsync(h));
      EXPECT_FALSE(AIOMgr_Poll(h, 0, 0));
      // 1 << 33 is 8 GiB, a size that does not fit in 32 bits.
      EXPECT_TRUE(AIOMgr_SupportsFileSize(h, 1ull << 33));
      AIOMgr_Close(h);
   }
}

TEST_F(AIOMgrTest, FileDescriptorIsTheOpenFileWhateverItsPathNamesNow)
{
   for (const char *backEnd : {"Simple", "Unbuf"}) {
      SCOPED_TRACE(backEnd);
      AIOMgrHandle *h = OpenNew(backEnd);
      ASSERT_NE(h, nullptr);
      struct stat opened, named;
      ASSERT_EQ(0, stat(Path("f").c_str(), &opened));
      // If open fails, close(-1) fails too, so one assertion covers both calls.
      ASSERT_EQ(0, close(open(Path("g").c_str(), O_CREAT | O_WRONLY, 0600)));
      ASSERT_EQ(0, rename(Path("g").c_str(), Path("f").c_str()));
      ASSERT_EQ(0, stat(Path("f").c_str(), &named));
      // The handle keeps the replaced file alive, so its inode number cannot have been reused for
      // the new one.
      ASSERT_NE(opened.st_ino, named.st_ino);

      struct stat asked;
      ASSERT_EQ(0, fstat(AIOMgr_FileDescriptor(h), &asked));
      EXPECT_EQ(opened.st_ino, asked.st_ino);
      EXPECT_EQ(opened.st_dev, asked.st_dev);
      AIOMgr_Close(h);
   }

   /* A back end of another kind keeps its file to itself. */
   AIOMgrOps other = AIOMgrSimpleOps;
   // The copy has Simple's functions but another address and name, and must not be taken for
   // Simple.
   other.name = "Other";
   AIOMgrHandle foreign = {sizeof foreign, 1, &other, NULL};
   EXPECT_EQ(-1, AIOMgr_FileDescriptor(&foreign));
}

TEST_F(AIOMgrTest, ReadPastTheEndReportsEndOfFileWithTheWholeLength)
{
   AIOMgrHandle *h = OpenNew("Simple");
   ASSERT_NE(h, nullptr);
   std::vector<uint8> data(700, 1);
   struct iovec e = {data.data(), data.size()};
   ASSERT_EQ(AIOMgr_Queue(h, &e, 1, 1, 0, 700, NULL, NULL, NULL), 0u);

   std::vector<uint8> buf(1024);
   struct iovec in = {buf.data(), buf.size()};
   Completion c;
   // The file has 700 bytes, so a read from 512 finds only 188 of the 1024 asked for. The callback
   // must still report 1024 bytes, and the error class alone tells that the end was passed.
   EXPECT_EQ(AIOMgr_Queue(h, &in, 1, 0, 512, 1024, NULL, Done, &c),
             (AIOMgrError)AIOMGR_ERROR_ASYNC);
   EXPECT_EQ(c.calls, 1);
   EXPECT_EQ(AIOMGR_ERROR_CLASS(c.result), (uint32)AIOMGR_ERROR_EOF);
   EXPECT_EQ(c.bytes, 1024u);

   EXPECT_EQ(AIOMgr_Queue(h, &in, 1, 0, 4096, 1024, NULL, NULL, NULL),
             (AIOMgrError)AIOMGR_ERROR_EOF);
   AIOMgr_Close(h);
}

TEST_F(AIOMgrTest, OpenFailuresCarryTheirClassAndDetail)
{
   AIOMgrHandle *h = NULL;
   /* A missing file: file I/O result 6 in bits 4 and up. */
   AIOMgrError err = AIOMgr_Open(&h, Path("missing").c_str(), FILEIO_OPEN_ACCESS_READ,
                                 FILEIO_OPEN, "Simple");
   // The low four bits hold the class and the detail sits above them.
   EXPECT_EQ(err, (6u << 4) | AIOMGR_ERROR_FILEIO);
   EXPECT_EQ(h, nullptr);
   EXPECT_STREQ(AIOMgr_ErrorEnglish(err), "Could not find the file");

   /* A generic file I/O failure becomes the errno class: a file used as a folder. */
   int fd = creat(Path("plain").c_str(), 0600);
   ASSERT_GE(fd, 0);
   close(fd);
   err = AIOMgr_Open(&h, (Path("plain") + "/x").c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN,
                     "Unbuf");
   EXPECT_EQ(AIOMGR_ERROR_CLASS(err), (uint32)AIOMGR_ERROR_ERRNO);
   EXPECT_EQ(AIOMGR_ERROR_ERRNO_VALUE(err), ENOTDIR);
   EXPECT_EQ(h, nullptr);
}

TEST(AIOMgrErrors, TextsByClass)
{
   // The table shows how codes are built: (4 << 4) | 3 is 0x43, class 3 with file I/O result 4,
   // while class 2 keeps its errno from bit 8 up. 0x50 has class 0 and so reads as success
   // whatever its upper bits say.
   const struct {
      AIOMgrError error;
      const char *msg;      /* NULL: not checked */
      const char *english;
   } cases[] = {
      {0, "@&!*@*@(msg.aiomgr.success)The command completed successfully",
       "The command completed successfully"},
      {0x50, NULL, "The command completed successfully"},  /* an ioctl's value */
      {1, "@&!*@*@(msg.aiomgr.async)Command completes asynchronously",
       "Command completes asynchronously"},
      {(ENOENT << 8) | 2, NULL, strerror(ENOENT)},
      {(4 << 4) | 3, "@&!*@*@(msg.fileio.lock)Failed to lock the file", "Failed to lock the file"},
      {5, "@&!*@*@(msg.aiomgr.invalid)Invalid IO manager type", "Invalid IO manager type"},
      {6, NULL, "Disk sector size check failed"},
      {7, "@&!*@*@(msg.aiomgr.unknown)Invalid IO Manager error", "Invalid IO Manager error"},
      {9, "@&!*@*@(msg.aiomgr.endoffile)Read beyond the end of file",
       "Read beyond the end of file"},
      {10, NULL, "Data corruption detected"},
      {11, NULL, "Cannot write read-only file"},
      {12, NULL, "Failed to open file using authd"},
      {15, NULL, "Invalid IO Manager error"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.error);
      if (c.msg != NULL) {
         EXPECT_STREQ(AIOMgr_ErrorMsg(c.error), c.msg);
      }
      EXPECT_STREQ(AIOMgr_ErrorEnglish(c.error), c.english);
   }
}

TEST_F(AIOMgrTest, ExitLogsStatisticsOfUsedBackEndsOnly)
{
   for (const char *name : {"a", "b"}) {
      AIOMgrHandle *h = OpenNew("Simple", name);
      ASSERT_NE(h, nullptr);
      uint8 buf[512] = {};
      struct iovec e = {buf, sizeof buf};
      ASSERT_EQ(AIOMgr_Queue(h, &e, 1, 1, 0, 512, NULL, NULL, NULL), 0u);
      AIOMgr_Close(h);
   }
   gLogLines.clear();
   AIOMgr_Exit();
   // Two opens and two writes of 512 bytes give o=2, w=2 and bw=1024. Comparing the whole vector
   // also proves that the unused Unbuf back end logs no line.
   EXPECT_EQ(gLogLines, std::vector<std::string>{"AIOMGR-S : stat o=2 r=0 w=2 i=0 br=0 bw=1024\n"});
   ASSERT_TRUE(AIOMgr_Init());  /* for TearDown */
}

TEST_F(AIOMgrTest, HintCountsUpAndDownButNeverBelowZero)
{
   AIOMgrHandle *h = OpenNew("Unbuf");
   ASSERT_NE(h, nullptr);
   // EXPECT_DEATH runs the call in a child process, so the handle and its count here are unchanged
   // and can be used further.
   EXPECT_DEATH(AIOMgr_Hint(h, FALSE), "ASSERT lib/aiomgr/simple");
   AIOMgr_Hint(h, TRUE);
   AIOMgr_Hint(h, FALSE);
   EXPECT_DEATH(AIOMgr_Hint(h, FALSE), "ASSERT lib/aiomgr/simple");
   AIOMgr_Close(h);
}

TEST_F(AIOMgrTest, ContractViolationsAreFatal)
{
   AIOMgrHandle *h = OpenNew("Simple");
   ASSERT_NE(h, nullptr);
   uint8 buf[512];
   struct iovec e = {buf, sizeof buf};
   // The single entry holds 512 bytes but the call claims 511; the two must agree.
   EXPECT_DEATH((void)AIOMgr_Queue(h, &e, 1, 0, 0, 511, NULL, NULL, NULL),
                "ASSERT lib/aiomgr/aioMgr");
   EXPECT_DEATH((void)AIOMgr_Queue(h, &e, 0, 0, 0, 0, NULL, NULL, NULL),
                "ASSERT lib/aiomgr/aioMgr");
   EXPECT_DEATH((void)AIOMgr_Sync(NULL), "bugNr=21986");
   AIOMgrHandle *other = NULL;
   EXPECT_DEATH((void)AIOMgr_Open(&other, NULL, 1, FILEIO_OPEN, NULL), "bugNr=34742");
   // Simple must reject the unbuffered flag instead of ignoring it.
   EXPECT_DEATH((void)AIOMgr_Open(&other, Path("u").c_str(), FILEIO_OPEN_UNBUFFERED | 1,
                                  FILEIO_OPEN_CREATE, "Simple"),
                "ASSERT lib/aiomgr/simple");
   EXPECT_DEATH(AIOMgr_Reserved1(), "NOT_IMPLEMENTED lib/aiomgr/aioMgr");
   AIOMgr_Close(h);
}
