/*
 * File I/O: open actions and access bits, end-of-file results, coalescing of small vector
 * entries, write-error mapping, result texts and the advisory lock of a handle.
 *
 * A few system calls are wrapped in this program so that tests can see how many entries
 * reach the kernel and can inject interrupted or short transfers and failures.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/fileInt.h"
#include "fileIO.h"
#include "fileLock.h"
#include "preference.h"
#include "support/scratchFolder.h"

namespace {

/* What the wrappers below saw or are told to do. */
struct SyscallSpy {
   // -1 means no call seen yet, which a real entry count cannot be confused with.
   int lastReadvCount = -1;
   int lastWritevCount = -1;
   int preadCalls = 0;
   int pwriteCalls = 0;
   int preadvCalls = 0;
   int pwritevCalls = 0;
   Bool preadvShortOnce = FALSE;   /* the next preadv stops in the middle of an entry */
   int preadEintrLeft = 0;   /* fail this many preads with EINTR */
   // The next pread of more than one byte moves only half of what was asked.
   Bool preadShortOnce = FALSE;
   Bool writevShortOnce = FALSE; /* the next writev moves only its first byte */
   std::string failUnlinkOnce; /* path whose next unlink fails with EBUSY */
   long fakeFsType = 0;      /* non-zero: fstatfs reports this f_type */
};
// Shared by the wrappers and the tests. The fixture replaces it with a fresh one before and after
// each test, so an injection that was never used up cannot hit the next test.
SyscallSpy spy;

template <typename Fn>
Fn
Next(const char *name)
{
   // RTLD_NEXT skips this program's own definition and finds the following one, normally the C
   // library's. Fn cannot be deduced from the argument, so callers spell it out.
   return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// The wrappers stand outside the unnamed namespace because they need external linkage: only then
// do calls from the code under test bind to them instead of the C library.
extern "C" ssize_t
readv(int fd, const struct iovec *iov, int count)
{
   // The static is filled on the first call, so the symbol lookup happens once per wrapper.
   static auto real = Next<ssize_t (*)(int, const struct iovec *, int)>("readv");
   spy.lastReadvCount = count;
   return real(fd, iov, count);
}

extern "C" ssize_t
writev(int fd, const struct iovec *iov, int count)
{
   static auto real = Next<ssize_t (*)(int, const struct iovec *, int)>("writev");
   spy.lastWritevCount = count;
   // An empty first entry is left alone, since the one-byte transfer below would then run past its
   // end. The flag is cleared first, so the caller's follow-up call goes through whole.
   if (spy.writevShortOnce && count > 0 && iov[0].iov_len > 0) {
      spy.writevShortOnce = FALSE;
      struct iovec first = {iov[0].iov_base, 1};
      return real(fd, &first, 1);
   }
   return real(fd, iov, count);
}

extern "C" ssize_t
pread(int fd, void *buf, size_t count, off_t offset)
{
   static auto real = Next<ssize_t (*)(int, void *, size_t, off_t)>("pread");
   // Counted before any injection, so interrupted calls are included in the total.
   spy.preadCalls++;
   // Interruptions come before the short read: with two of them pending, calls 1 and 2 fail and
   // call 3 is the one cut short.
   if (spy.preadEintrLeft > 0) {
      spy.preadEintrLeft--;
      errno = EINTR;
      return -1;
   }
   // A one-byte read is not halved, because 1 / 2 = 0 would make the kernel return 0, which looks
   // like end of file.
   if (spy.preadShortOnce && count > 1) {
      spy.preadShortOnce = FALSE;
      count /= 2;
   }
   return real(fd, buf, count, offset);
}

extern "C" ssize_t
pwrite(int fd, const void *buf, size_t count, off_t offset)
{
   static auto real = Next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
   spy.pwriteCalls++;
   return real(fd, buf, count, offset);
}

extern "C" ssize_t
preadv(int fd, const struct iovec *iov, int count, off_t offset)
{
   static auto real = Next<ssize_t (*)(int, const struct iovec *, int, off_t)>("preadv");
   spy.preadvCalls++;
   // Needs a second entry to cut into; a single-entry call passes unchanged and leaves the flag
   // set for a later one.
   if (spy.preadvShortOnce && count > 1) {
      spy.preadvShortOnce = FALSE;
      /* Up to the middle of the second entry. */
      struct iovec cut[2] = {iov[0], {iov[1].iov_base, iov[1].iov_len / 2}};
      return real(fd, cut, 2, offset);
   }
   return real(fd, iov, count, offset);
}

extern "C" ssize_t
pwritev(int fd, const struct iovec *iov, int count, off_t offset)
{
   static auto real = Next<ssize_t (*)(int, const struct iovec *, int, off_t)>("pwritev");
   spy.pwritevCalls++;
   return real(fd, iov, count, offset);
}

extern "C" int
unlink(const char *path)
{
   static auto real = Next<int (*)(const char *)>("unlink");
   // The match is on the exact string, so the test must name the path just as the code passes it.
   // Clearing it before failing lets a second unlink of the same path succeed, which is what the
   // clean-up after a failed open relies on.
   if (!spy.failUnlinkOnce.empty() && spy.failUnlinkOnce == path) {
      spy.failUnlinkOnce.clear();
      errno = EBUSY;
      return -1;
   }
   return real(path);
}

extern "C" int
fstatfs(int fd, struct statfs *buf)
{
   static auto real = Next<int (*)(int, struct statfs *)>("fstatfs");
   // The real call comes first, so the other fields stay those of the actual volume and a real
   // failure is passed on untouched.
   int res = real(fd, buf);
   // Unlike the one-shot flags, this stays in force until the test changes it or the fixture
   // resets the spy.
   if (res == 0 && spy.fakeFsType != 0) {
      buf->f_type = spy.fakeFsType;
   }
   return res;
}

namespace {

/* Runs step with files limited to limit bytes (SIGXFSZ ignored, so writes fail with EFBIG). */
template <typename Step>
void
UnderFileSizeLimit(rlim_t limit, Step step)
{
   struct rlimit old;
   ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
   // By default SIGXFSZ ends the process, so it has to be ignored before the limit is lowered.
   struct sigaction ignore = {}, previous;
   ignore.sa_handler = SIG_IGN;
   sigaction(SIGXFSZ, &ignore, &previous);
   // Only the soft limit drops. Lowering the hard limit as well would keep an unprivileged process
   // from raising it again afterwards.
   struct rlimit small = {limit, old.rlim_max};
   ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
   // The limit covers the whole process, test reports written to a file included, so a step should
   // just store its results and leave the checks until the limit is lifted.
   step();
   setrlimit(RLIMIT_FSIZE, &old);
   sigaction(SIGXFSZ, &previous, NULL);
}

// Gives each test its own folder, a closed handle and a spy with nothing injected. The members are
// destroyed after TearDown, so the handle is closed while the folder still exists.
class FileIOTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      spy = SyscallSpy();
      dir = scratch.Path();
      // FileIO_Open asserts when given a handle that is still open, so the handle must be marked
      // closed before its first use.
      FileIO_Invalidate(&fd);
   }

   void TearDown() override
   {
      // Closes what a test left open, including one that stopped early at a failed ASSERT.
      if (FileIO_IsValid(&fd)) {
         (void)FileIO_Close(&fd);
      }
      spy = SyscallSpy();
   }

   std::string Path(const std::string &name) const { return dir + "/" + name; }

   void WriteFile(const std::string &path, const std::string &content)
   {
      // The temporary stream is destroyed at the end of the statement, which flushes and closes
      // the file before anyone reads it. Existing content is replaced.
      std::ofstream(path, std::ios::binary) << content;
   }

   std::string ReadFile(const std::string &path)
   {
      // A missing file reads as an empty string, just like an empty one, so tests that care check
      // existence separately.
      std::ifstream in(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
   }

   ombrel_test::ScratchFolder scratch{"fileio-test"};
   std::string dir;
   FileIOHandle fd;
};

TEST_F(FileIOTest, OpenActionsAgainstExistingAndMissingFiles)
{
   // The old content tells keeping from truncating: \"old\" must survive a plain open and vanish
   // with the EMPTY actions. A null contentAfter marks cases that end without a file.
   struct Case {
      FileIOOpenAction action;
      bool exists;
      FileIOResult result;
      bool existsAfter;
      const char *contentAfter;
   } cases[] = {
      {FILEIO_OPEN, false, FILEIO_FILE_NOT_FOUND, false, nullptr},
      {FILEIO_OPEN, true, FILEIO_SUCCESS, true, "old"},
      {FILEIO_OPEN_EMPTY, false, FILEIO_FILE_NOT_FOUND, false, nullptr},
      {FILEIO_OPEN_EMPTY, true, FILEIO_SUCCESS, true, ""},
      {FILEIO_OPEN_CREATE, false, FILEIO_SUCCESS, true, ""},
      {FILEIO_OPEN_CREATE, true, FILEIO_SUCCESS, true, "old"},
      {FILEIO_OPEN_CREATE_SAFE, false, FILEIO_SUCCESS, true, ""},
      {FILEIO_OPEN_CREATE_SAFE, true, FILEIO_OPEN_ERROR_EXIST, true, "old"},
      {FILEIO_OPEN_CREATE_EMPTY, false, FILEIO_SUCCESS, true, ""},
      {FILEIO_OPEN_CREATE_EMPTY, true, FILEIO_SUCCESS, true, ""},
   };
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(::testing::Message() << "action " << c.action << " exists " << c.exists);
      // A new name for each case, so no file left by one case decides the outcome of the next.
      std::string path = Path("f" + std::to_string(n++));
      if (c.exists) {
         WriteFile(path, "old");
      }
      FileIOResult r = FileIO_Open(&fd, path.c_str(),
                                   FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, c.action);
      // Saved at once, because the checks below may make calls that change errno.
      int err = errno;
      EXPECT_EQ(r, c.result);
      if (r == FILEIO_SUCCESS) {
         EXPECT_TRUE(FileIO_IsValid(&fd));
         EXPECT_STREQ(fd.name, path.c_str());
         EXPECT_EQ(FileIO_Close(&fd), 0);
      } else {
         /* A failed open leaves the handle closed, nameless and unlocked. */
         EXPECT_FALSE(FileIO_IsValid(&fd));
         EXPECT_EQ(fd.name, nullptr);
         EXPECT_FALSE(fd.locked);
         EXPECT_EQ(err, c.result == FILEIO_OPEN_ERROR_EXIST ? EEXIST : ENOENT);
      }
      EXPECT_EQ(access(path.c_str(), F_OK) == 0, c.existsAfter);
      if (c.contentAfter != nullptr) {
         EXPECT_EQ(ReadFile(path), c.contentAfter);
      }
   }
}

TEST_F(FileIOTest, AccessBitsChooseTheOpenMode)
{
   struct Case {
      FileIOAccess access;
      FileIOOpenAction action;
      FileIOResult result;
      int accMode;
      int extraFlag;
   } cases[] = {
      {0, FILEIO_OPEN, FILEIO_SUCCESS, O_RDONLY, 0},
      {FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, FILEIO_SUCCESS, O_RDONLY, 0},
      {FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN, FILEIO_SUCCESS, O_WRONLY, 0},
      {FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN, FILEIO_SUCCESS, O_RDWR, 0},
      {FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_NONBLOCK, FILEIO_OPEN, FILEIO_SUCCESS, O_RDONLY,
       O_NONBLOCK},
      /* Either exclusive bit alone adds nothing; together they add O_EXCL. */
      {FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_EXCLUSIVE_READ, FILEIO_OPEN_CREATE, FILEIO_SUCCESS,
       O_WRONLY, 0},
      {FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_EXCLUSIVE_WRITE, FILEIO_OPEN_CREATE, FILEIO_SUCCESS,
       O_WRONLY, 0},
      {FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_EXCLUSIVE_READ | FILEIO_OPEN_EXCLUSIVE_WRITE,
       FILEIO_OPEN_CREATE, FILEIO_OPEN_ERROR_EXIST, 0, 0},
      /* Uncached and unbuffered handles stay ordinary buffered descriptors. */
      {FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_UNCACHED, FILEIO_OPEN, FILEIO_SUCCESS, O_RDONLY, 0},
      {FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_UNBUFFERED, FILEIO_OPEN, FILEIO_SUCCESS, O_RDONLY, 0},
   };
   // The file exists throughout, so creating with O_EXCL has to fail. That failure is how the
   // combined exclusive bits are recognized, as F_GETFL does not report O_EXCL.
   std::string path = Path("f");
   WriteFile(path, "data");
   for (const Case &c : cases) {
      SCOPED_TRACE(::testing::Message() << "access 0x" << std::hex << c.access);
      ASSERT_EQ(FileIO_Open(&fd, path.c_str(), c.access, c.action), c.result);
      if (c.result != FILEIO_SUCCESS) {
         // Without a descriptor there are no flags to inspect, so the last two columns of such a
         // case are unused.
         continue;
      }
      int flags = fcntl(fd.fd, F_GETFL);
      // O_RDONLY is 0 on Linux and cannot be tested as a bit; the whole access-mode field has to
      // be compared.
      EXPECT_EQ(flags & O_ACCMODE, c.accMode);
      // O_DIRECT is in the mask but in none of the expected values, so the uncached and unbuffered
      // cases fail if it is ever set.
      EXPECT_EQ(flags & (O_NONBLOCK | O_DIRECT), c.extraFlag);
      // The handle reports the access bits as requested, not those derived from the descriptor: 0
      // stays 0 although it opened for reading.
      EXPECT_EQ(FileIO_GetFlags(&fd), c.access);
      EXPECT_EQ(FileIO_Close(&fd), 0);
   }
}

TEST_F(FileIOTest, DeleteAsapRemovesTheNameButKeepsTheDescriptor)
{
   std::string path = Path("gone");
   ASSERT_EQ(FileIO_Open(&fd, path.c_str(),
                         FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE |
                            FILEIO_OPEN_DELETE_ASAP,
                         FILEIO_OPEN_CREATE_SAFE),
             FILEIO_SUCCESS);
   // The name is gone already, but the inode lives on until the descriptor is closed, so the I/O
   // below still works.
   EXPECT_NE(access(path.c_str(), F_OK), 0);
   ASSERT_EQ(FileIO_Write(&fd, "abc", 3, NULL), FILEIO_SUCCESS);
   char buf[3];
   // Reads at an explicit offset, since the write has moved the file position to 3.
   ASSERT_EQ(FileIO_Pread(&fd, buf, 3, 0), FILEIO_SUCCESS);
   EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST_F(FileIOTest, FailureAfterCreateRemovesOnlyTheNewFile)
{
   /* The name removal of DELETE_ASAP is the last step of an open; make it fail. */
   FileIOAccess access = FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_DELETE_ASAP;
   std::string fresh = Path("fresh");
   // Only the first unlink of this path fails. The clean-up of the failed open removes the file
   // with a second one, and errno must still be EBUSY from the first.
   spy.failUnlinkOnce = fresh;
   EXPECT_EQ(FileIO_Open(&fd, fresh.c_str(), access, FILEIO_OPEN_CREATE), FILEIO_ERROR);
   EXPECT_EQ(errno, EBUSY);
   EXPECT_FALSE(FileIO_IsValid(&fd));
   // The local variable access hides the function, hence the leading colons.
   EXPECT_NE(::access(fresh.c_str(), F_OK), 0) << "new empty file left behind";

   std::string old = Path("old");
   WriteFile(old, "keep");
   spy.failUnlinkOnce = old;
   // The open fails at the same step, but this file was there before, so the clean-up must leave
   // it and its content alone.
   EXPECT_EQ(FileIO_Open(&fd, old.c_str(), access, FILEIO_OPEN_CREATE), FILEIO_ERROR);
   EXPECT_EQ(ReadFile(old), "keep");
}

TEST_F(FileIOTest, WritesAndCreatesThroughSymlinkPassTheDescriptorFromAChild)
{
   std::string target = Path("target");
   std::string link = Path("link");
   WriteFile(target, "");
   ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
   ASSERT_EQ(FileIO_Open(&fd, link.c_str(), FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN),
             FILEIO_SUCCESS);
   ASSERT_EQ(FileIO_Write(&fd, "via link", 8, NULL), FILEIO_SUCCESS);
   EXPECT_EQ(FileIO_Close(&fd), 0);
   // Reading by the target's own name shows that the data went through the link; had the link been
   // replaced by a new file, the target would still be empty.
   EXPECT_EQ(ReadFile(target), "via link");

   /* The child's errno comes back when its open fails. */
   std::string dangling = Path("dangling");
   ASSERT_EQ(symlink(Path("no/such/dir/file").c_str(), dangling.c_str()), 0);
   // O_CREAT cannot help here, because the directories on the way to the link's target are
   // missing; that gives ENOENT.
   int desc = FileIOPosixOpen(dangling.c_str(), O_WRONLY | O_CREAT, 0600);
   EXPECT_EQ(desc, -1);
   EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileIOTest, SequentialReadReportsEndOfFileWithTheBytesThatWereThere)
{
   // In a ten-byte file, 4 bytes at 8 find only 2, which are delivered along with the end-of-file
   // result. Asking for 0 bytes at the end is a success, not end of file.
   struct Case {
      off_t position;
      size_t size;
      FileIOResult result;
      size_t bytes;
   } cases[] = {
      {10, 4, FILEIO_READ_ERROR_EOF, 0},
      {8, 4, FILEIO_READ_ERROR_EOF, 2},
      {6, 4, FILEIO_SUCCESS, 4},
      {10, 0, FILEIO_SUCCESS, 0},
   };
   std::string path = Path("ten");
   WriteFile(path, "0123456789");
   ASSERT_EQ(FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN), FILEIO_SUCCESS);
   for (const Case &c : cases) {
      SCOPED_TRACE(::testing::Message() << "at " << c.position << " size " << c.size);
      ASSERT_EQ(FileIO_Seek(&fd, c.position, FILEIO_SEEK_BEGIN), c.position);
      char buf[8] = {};
      // A value that no case expects, so a count left unset is noticed even where the answer is 0.
      size_t got = 99;
      EXPECT_EQ(FileIO_Read(&fd, buf, c.size, &got), c.result);
      EXPECT_EQ(got, c.bytes);
      EXPECT_EQ(std::string(buf, got), std::string("0123456789").substr(c.position, c.bytes));
   }
}

/* The share of path's pages in the page cache, 0 to 1. */
double
CachedShare(const std::string &path)
{
   int desc = open(path.c_str(), O_RDONLY);
   struct stat st;
   if (desc < 0 || fstat(desc, &st) != 0 || st.st_size == 0) {
      return -1;
   }
   const size_t page = (size_t)sysconf(_SC_PAGESIZE);
   // Rounds up so that a partly filled last page counts: with 4096-byte pages, 4097 bytes take 2.
   const size_t pages = ((size_t)st.st_size + page - 1) / page;
   // Mapping alone reads no pages in, so taking the measurement does not fill the cache. The
   // mapping stays valid after the descriptor is closed.
   void *map = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_SHARED, desc, 0);
   close(desc);
   if (map == MAP_FAILED) {
      return -1;
   }
   std::vector<unsigned char> resident(pages);
   size_t in = 0;
   // mincore fills one byte per page, and the lowest bit of each tells whether the page is
   // resident.
   if (mincore(map, (size_t)st.st_size, resident.data()) == 0) {
      for (unsigned char r : resident) {
         in += r & 1;
      }
   }
   munmap(map, (size_t)st.st_size);
   return (double)in / (double)pages;
}

/*
 * An uncached handle leaves the pages of a file it only reads in the cache (a source read in
 * many requests must not be fetched from the device again); a writable one drops the
 * file's clean pages once, at close.
 */
TEST_F(FileIOTest, UncachedReadsKeepTheCacheAndWritersDropItAtClose)
{
   std::string path = Path("source");
   const size_t size = 8u << 20;
   WriteFile(path, std::string(size, 'x'));
   int written = open(path.c_str(), O_RDONLY);
   ASSERT_EQ(fsync(written), 0);   /* clean pages, which advice can drop */
   close(written);
   ASSERT_EQ(FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_UNCACHED,
                         FILEIO_OPEN),
             FILEIO_SUCCESS);
   std::vector<char> buf(1u << 20);
   for (size_t at = 0; at < size; at += buf.size()) {
      ASSERT_EQ(FileIO_Pread(&fd, buf.data(), buf.size(), at), FILEIO_SUCCESS);
   }
   // Not an exact 1, because the kernel may evict a few pages on its own at any time.
   EXPECT_GT(CachedShare(path), 0.9);
   ASSERT_EQ(FileIO_Close(&fd), 0);
   EXPECT_GT(CachedShare(path), 0.9) << "a reader's close dropped the cache";

   ASSERT_EQ(FileIO_Open(&fd, path.c_str(),
                         FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_UNCACHED,
                         FILEIO_OPEN),
             FILEIO_SUCCESS);
   // Nothing is written through this handle; being opened for writing is enough to have the pages
   // dropped at close.
   ASSERT_EQ(FileIO_Pread(&fd, buf.data(), buf.size(), 0), FILEIO_SUCCESS);
   ASSERT_EQ(FileIO_Close(&fd), 0);
   EXPECT_LT(CachedShare(path), 0.1);
}

/* A file written through an uncached handle keeps only its last regions in the cache: the
 * earlier ones are written back and dropped while the writing goes on. */
TEST_F(FileIOTest, UncachedWritesDropWhatIsWrittenBackWhileWriting)
{
   std::string path = Path("target");
   ASSERT_EQ(FileIO_Open(&fd, path.c_str(),
                         FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_UNCACHED,
                         FILEIO_OPEN_CREATE_EMPTY),
             FILEIO_SUCCESS);
   std::vector<char> buf(1u << 20, 'w');
   // A region is thus 32 MiB. The limit of 0.6 below allows about 77 MiB to remain, more than two
   // regions but less than three.
   const size_t size = 128u << 20;   /* four regions of advice */
   for (size_t at = 0; at < size; at += buf.size()) {
      ASSERT_EQ(FileIO_Pwrite(&fd, buf.data(), buf.size(), at), FILEIO_SUCCESS);
   }
   // Measured before the close, so dropping the pages only at close would not pass.
   EXPECT_LT(CachedShare(path), 0.6);
   ASSERT_EQ(FileIO_Close(&fd), 0);
}

TEST_F(FileIOTest, PositionedVectorReadScattersAndReportsEndOfFile)
{
   // The file has 100 bytes and each request asks for 60: 40 + 60 = 100 just fits, 41 + 60 = 101
   // is one byte too many.
   struct Case {
      uint64 offset;
      FileIOResult result;
   } cases[] = {
      {40, FILEIO_SUCCESS},         /* exactly the remaining 60 bytes */
      {41, FILEIO_READ_ERROR_EOF},
      {100, FILEIO_READ_ERROR_EOF},
   };
   std::string content;
   for (int i = 0; i < 100; i++) {
      content += (char)('A' + i % 26);
   }
   std::string path = Path("hundred");
   WriteFile(path, content);
   ASSERT_EQ(FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN), FILEIO_SUCCESS);
   for (const Case &c : cases) {
      SCOPED_TRACE(::testing::Message() << "offset " << c.offset);
      char a[20] = {}, b[40] = {};
      struct iovec v[2] = {{a, sizeof a}, {b, sizeof b}};
      EXPECT_EQ(FileIO_Preadv(&fd, v, 2, c.offset, 60), c.result);
      if (c.result == FILEIO_SUCCESS) {
         // The entries are filled in order: the first takes 20 bytes from the offset, the second
         // the 40 that follow.
         EXPECT_EQ(std::string(a, 20), content.substr(c.offset, 20));
         EXPECT_EQ(std::string(b, 40), content.substr(c.offset + 20, 40));
      }
   }
   EXPECT_EQ(FileIO_Seek(&fd, 0, FILEIO_SEEK_CURRENT), 0) << "positioned I/O moved the file";
}

TEST_F(FileIOTest, PositionedWriteGathersEntriesAtTheOffset)
{
   std::string path = Path("w");
   WriteFile(path, "..........");
   ASSERT_EQ(FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                         FILEIO_OPEN),
             FILEIO_SUCCESS);
   char a[] = "ab", b[] = "cde";
   struct iovec v[2] = {{a, 2}, {b, 3}};
   ASSERT_EQ(FileIO_Pwritev(&fd, v, 2, 3, 5), FILEIO_SUCCESS);
   // Both small entries must reach the kernel as one pwrite, so they were gathered into a single
   // buffer first.
   EXPECT_EQ(spy.pwriteCalls, 1);
   EXPECT_EQ(ReadFile(path), "...abcde..");
}

/* More entries than one system call takes, and a transfer that stops inside an entry. */
TEST_F(FileIOTest, PositionedVectorIOMovesLongVectorsInFewCalls)
{
   const int count = 2500;   /* above IOV_MAX (1024) */
   // Above the 16384-byte average at which vectors are no longer coalesced, so the entries
   // themselves reach the vector calls.
   const size_t entry = 20000;
   std::vector<char> data((size_t)count * entry);
   for (size_t i = 0; i < data.size(); i++) {
      // The pattern repeats every 1792 bytes. As 20000 is not a multiple of that, neighbouring
      // entries differ and a swapped or shifted one shows up.
      data[i] = (char)(i * 131 / 7);
   }
   std::vector<struct iovec> v(count);
   for (int i = 0; i < count; i++) {
      v[i] = {data.data() + (size_t)i * entry, entry};
   }
   std::string path = Path("long");
   ASSERT_EQ(FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                         FILEIO_OPEN_CREATE_EMPTY),
             FILEIO_SUCCESS);
   ASSERT_EQ(FileIO_Pwritev(&fd, v.data(), count, 512, data.size()), FILEIO_SUCCESS);
   // 2500 entries in batches of at most 1024 make 1024 + 1024 + 452.
   EXPECT_EQ(spy.pwritevCalls, 3);

   std::vector<char> back(data.size(), 0);
   for (int i = 0; i < count; i++) {
      v[i] = {back.data() + (size_t)i * entry, entry};
   }
   // The cut call delivers 20000 + 10000 bytes, so one pread fetches the other 10000 of the second
   // entry. The remaining 2498 entries take three calls of 1024, 1024 and 450, which makes four
   // preadv calls with the first.
   spy.preadvShortOnce = TRUE;
   ASSERT_EQ(FileIO_Preadv(&fd, v.data(), count, 512, back.size()), FILEIO_SUCCESS);
   EXPECT_TRUE(back == data);
   /* The cut one, the rest of its entry alone, then whole batches again. */
   EXPECT_EQ(spy.preadvCalls, 4);
   EXPECT_EQ(spy.preadCalls, 1);
   EXPECT_EQ(FileIO_Seek(&fd, 0, FILEIO_SEEK_CURRENT), 0) << "positioned I/O moved the file";
}

TEST_F(FileIOTest, PositionedReadRetriesInterruptionsAndFinishesShortReads)
{
   std::string path = Path("r");
   WriteFile(path, "0123456789abcdef");
   ASSERT_EQ(FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN), FILEIO_SUCCESS);
   spy.preadEintrLeft = 2;
   // The third call gets 8 of the 16 bytes; the fourth has to continue at offset 8 and at the
   // matching place in the buffer.
   spy.preadShortOnce = TRUE;
   char buf[16] = {};
   EXPECT_EQ(FileIO_Pread(&fd, buf, 16, 0), FILEIO_SUCCESS);
   EXPECT_EQ(std::string(buf, 16), "0123456789abcdef");
   EXPECT_EQ(spy.preadCalls, 4); /* two interrupted, one short, one for the rest */
}

TEST_F(FileIOTest, SmallEntriesAreCoalescedIntoOneBuffer)
{
   // entriesSeen is the count that reaches readv or writev, 1 standing for a coalesced request.
   // The last case expects 1 either way, since it has a single entry.
   struct Case {
      int count;
      size_t entrySize;
      int entriesSeen;
   } cases[] = {
      {6, 512, 1},     /* more than 5 entries averaging below 16384 bytes */
      {5, 512, 5},     /* not more than 5 */
      {6, 16384, 6},   /* average not below 16384 */
      {6, 16383, 1},
      {1, 16, 1},
   };
   std::string path = Path("v");
   ASSERT_EQ(FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                         FILEIO_OPEN_CREATE_EMPTY),
             FILEIO_SUCCESS);
   for (const Case &c : cases) {
      SCOPED_TRACE(::testing::Message() << c.count << " x " << c.entrySize);
      std::vector<std::vector<char>> bufs(c.count);
      std::vector<struct iovec> v(c.count);
      for (int i = 0; i < c.count; i++) {
         bufs[i].assign(c.entrySize, (char)('a' + i));
         v[i] = {bufs[i].data(), c.entrySize};
      }
      size_t total = c.entrySize * c.count;
      size_t done = 0;
      // Sequential calls share the file position, so it is rewound before the write and again
      // before the read. Bytes left behind by a longer earlier case do no harm, as only total
      // bytes are read back.
      ASSERT_EQ(FileIO_Seek(&fd, 0, FILEIO_SEEK_BEGIN), 0);
      ASSERT_EQ(FileIO_Writev(&fd, v.data(), c.count, total, &done), FILEIO_SUCCESS);
      EXPECT_EQ(done, total);
      EXPECT_EQ(spy.lastWritevCount, c.entriesSeen);

      // Cleared so that the comparison below can succeed only with data that came from the file.
      for (auto &b : bufs) {
         std::fill(b.begin(), b.end(), 0);
      }
      ASSERT_EQ(FileIO_Seek(&fd, 0, FILEIO_SEEK_BEGIN), 0);
      ASSERT_EQ(FileIO_Readv(&fd, v.data(), c.count, total, &done), FILEIO_SUCCESS);
      EXPECT_EQ(spy.lastReadvCount, c.entriesSeen);
      // Checking entry by entry shows that a coalesced read was also spread back over the caller's
      // buffers in the right order.
      for (int i = 0; i < c.count; i++) {
         EXPECT_EQ(bufs[i], std::vector<char>(c.entrySize, (char)('a' + i))) << "entry " << i;
      }
   }
}

TEST_F(FileIOTest, VectorReadPastTheEndIsEndOfFile)
{
   std::string path = Path("short");
   WriteFile(path, "abcdefgh");
   ASSERT_EQ(FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN), FILEIO_SUCCESS);
   char b[8][2] = {};
   struct iovec v[8];
   for (int i = 0; i < 8; i++) {
      v[i] = {b[i], 2};
   }
   size_t done = 0;
   ASSERT_EQ(FileIO_Seek(&fd, 3, FILEIO_SEEK_BEGIN), 3);
   // Eight small entries are coalesced, yet the part that was read must still reach them: from
   // position 3 there are 5 bytes, \"de\" and \"fg\" in the first two entries and \"h\" in the
   // third.
   EXPECT_EQ(FileIO_Readv(&fd, v, 8, 16, &done), FILEIO_READ_ERROR_EOF);
   EXPECT_EQ(done, 5u);
   EXPECT_EQ(std::string(b[0], 2) + std::string(b[1], 2) + b[2][0], "defgh");
   // A vector without entries is an error, unlike a plain read of 0 bytes, which succeeds.
   EXPECT_EQ(FileIO_Readv(&fd, v, 0, 0, &done), FILEIO_ERROR);
}

/* Runs in a fresh process: the coalescing settings are read once per process. */
int
RunWithCoalescingDisabled(const std::string &lib)
{
   std::string prefs = lib + "/Preferences/Torvan Ombrel";
   std::filesystem::create_directories(prefs);
   std::ofstream(prefs + "/config") << "filePosix.coalesce.enable = \"FALSE\"\n";
   // The variables and the config file must be in place before Preference_Init. Both libraries
   // point at the scratch folder, to keep the user's own settings out of the test.
   setenv("OMBREL_USER_LIBRARY", lib.c_str(), 1);
   setenv("OMBREL_MACHINE_LIBRARY", lib.c_str(), 1);
   Preference_Init();
   std::string path = lib + "/data";
   FileIOHandle h;
   FileIO_Invalidate(&h);
   // Each failing step returns a number of its own, which becomes the exit code and tells the
   // steps apart in the test output.
   if (FileIO_Open(&h, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                   FILEIO_OPEN_CREATE_EMPTY) != FILEIO_SUCCESS) {
      return 10;
   }
   char b[6][8] = {};
   struct iovec v[6];
   for (int i = 0; i < 6; i++) {
      v[i] = {b[i], 8};
   }
   // Six entries of 8 bytes would normally be merged into one; seeing all 6 shows that the setting
   // was taken up.
   if (FileIO_Writev(&h, v, 6, 48, NULL) != FILEIO_SUCCESS || spy.lastWritevCount != 6) {
      return 11;
   }
   // The setting concerns sequential vectors only: two small entries read at an offset are still
   // expected to go out as a single pread.
   spy.preadCalls = 0;
   if (FileIO_Preadv(&h, v, 2, 0, 16) != FILEIO_SUCCESS || spy.preadCalls != 1) {
      return 12;
   }
   return 0;
}

TEST_F(FileIOTest, DisabledCoalescingLeavesSequentialVectorsAlone)
{
   // This style runs the test binary anew for the child instead of just forking, so the child
   // cannot inherit settings this process has already read.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(_exit(RunWithCoalescingDisabled(dir)), ::testing::ExitedWithCode(0), "");
}

TEST_F(FileIOTest, WriteErrorsMapToTheirResults)
{
   // Writing to this device fails with ENOSPC, which gives the full-disk result without filling a
   // disk.
   ASSERT_EQ(FileIO_Open(&fd, "/dev/full", FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN), FILEIO_SUCCESS);
   size_t done = 99;
   EXPECT_EQ(FileIO_Write(&fd, "x", 1, &done), FILEIO_WRITE_ERROR_NOSPC);
   EXPECT_EQ(done, 0u);
   EXPECT_EQ(FileIO_Close(&fd), 0);

   /* A file-size limit turns the part beyond it into EFBIG after the allowed bytes. */
   std::string path = Path("big");
   FileIOResult open = FILEIO_ERROR, write = FILEIO_ERROR;
   // The first write moves the 4 bytes allowed and the attempt to write the rest fails, so the
   // caller gets both the error and the count of 4.
   UnderFileSizeLimit(4, [&] {
      open = FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE);
      write = FileIO_Write(&fd, "12345678", 8, &done);
   });
   ASSERT_EQ(open, FILEIO_SUCCESS);
   EXPECT_EQ(write, FILEIO_WRITE_ERROR_FBIG);
   EXPECT_EQ(done, 4u);
}

/* A short writev goes on with the rest; the call that then fails names the real error. */
TEST_F(FileIOTest, VectorWritesContinueAfterShortWritesAndReportTheirError)
{
   std::string a(3000, 'a'), b(5000, 'b');
   /* Two large entries: never coalesced, so the kernel sees the vector itself. */
   const struct iovec entries[] = {{a.data(), a.size()}, {b.data(), b.size()}};
   size_t done = 0;

   // The first call moves one byte, so the rest must start at the second byte of the first entry,
   // with 7999 bytes to go. Comparing the content catches a rest that starts at the wrong place.
   spy.writevShortOnce = TRUE;
   std::string path = Path("short");
   ASSERT_EQ(FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE),
             FILEIO_SUCCESS);
   EXPECT_EQ(FileIO_Writev(&fd, entries, 2, 8000, &done), FILEIO_SUCCESS);
   EXPECT_EQ(done, 8000u);
   EXPECT_EQ(FileIO_Close(&fd), 0);
   EXPECT_EQ(ReadFile(path), a + b);

   ASSERT_EQ(FileIO_Open(&fd, "/dev/full", FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN), FILEIO_SUCCESS);
   errno = ENOENT;   /* a stale errno must not become the answer */
   EXPECT_EQ(FileIO_Writev(&fd, entries, 2, 8000, &done), FILEIO_WRITE_ERROR_NOSPC);
   EXPECT_EQ(done, 0u);
   EXPECT_EQ(FileIO_Close(&fd), 0);

   /* The file-size limit cuts the first writev short; the rest then fails with EFBIG. */
   path = Path("limited");
   FileIOResult open = FILEIO_ERROR, write = FILEIO_ERROR;
   // 4096 bytes cover all 3000 of the first entry and 1096 of the second, so the cut falls inside
   // an entry.
   UnderFileSizeLimit(4096, [&] {
      open = FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE);
      write = FileIO_Writev(&fd, entries, 2, 8000, &done);
   });
   ASSERT_EQ(open, FILEIO_SUCCESS);
   EXPECT_EQ(write, FILEIO_WRITE_ERROR_FBIG);
   EXPECT_EQ(done, 4096u);
   EXPECT_EQ(ReadFile(path), (a + b).substr(0, 4096));
}

/* A pipe or socket posing as a file would hold the open (or every read) until a peer came. */
TEST_F(FileIOTest, OpensNeverWaitAndRefusePipes)
{
   const std::string fifo = Path("fifo");
   // No other process opens this pipe, so an ordinary blocking open for reading or for writing
   // alone would hang the test rather than fail it.
   ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
   const FileIOAccess accesses[] = {FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN_ACCESS_WRITE,
                                    FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE};
   // Linux lets a pipe be opened for reading and writing without a peer, so in that case the
   // refusal has to come from a look at the file type.
   for (FileIOAccess access : accesses) {
      EXPECT_NE(FileIO_Open(&fd, fifo.c_str(), access, FILEIO_OPEN), FILEIO_SUCCESS) << access;
      EXPECT_FALSE(FileIO_IsValid(&fd));
   }

   /* Files and devices open, and blocking unless asked otherwise. */
   WriteFile(Path("plain"), "x");
   // /dev/null shows that the refusal of pipes does not extend to other non-regular files, though
   // it must not be reported as a regular one.
   const struct {
      std::string path;
      FileIOAccess access;
      bool nonBlocking;
      Bool regular;
   } cases[] = {
      {Path("plain"), FILEIO_OPEN_ACCESS_READ, false, TRUE},
      {Path("plain"), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_NONBLOCK, true, TRUE},
      {"/dev/null", FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, false, FALSE},
   };
   for (const auto &c : cases) {
      ASSERT_EQ(FileIO_Open(&fd, c.path.c_str(), c.access, FILEIO_OPEN), FILEIO_SUCCESS)
         << c.path;
      // An open may avoid waiting by using O_NONBLOCK itself, but the flag may remain on the
      // descriptor only if the caller asked for it.
      EXPECT_EQ(c.nonBlocking, (fcntl(fd.fd, F_GETFL) & O_NONBLOCK) != 0) << c.path;
      EXPECT_EQ(c.regular, FileIO_IsRegularFile(&fd)) << c.path;
      EXPECT_EQ(FileIO_Close(&fd), 0);
   }
   EXPECT_FALSE(FileIO_IsRegularFile(&fd));   /* closed */
}

TEST_F(FileIOTest, ResultTextsCarryTheirIdentifiers)
{
   // The last two results share their English text and differ only in the identifier.
   struct Case {
      FileIOResult result;
      const char *id;
      const char *english;
   } cases[] = {
      {FILEIO_SUCCESS, "msg.fileio.success", "Success"},
      {FILEIO_CANCELLED, "msg.fileio.cancel", "The operation was cancelled by the user"},
      {FILEIO_ERROR, "msg.fileio.generic", "Generic error"},
      {FILEIO_OPEN_ERROR_EXIST, "msg.fileio.exists", "The file already exists"},
      {FILEIO_LOCK_FAILED, "msg.fileio.lock", "Failed to lock the file"},
      {FILEIO_READ_ERROR_EOF, "msg.fileio.eof", "Tried to read beyond the end of the file"},
      {FILEIO_FILE_NOT_FOUND, "msg.fileio.notfound", "Could not find the file"},
      {FILEIO_NO_PERMISSION, "msg.fileio.noPerm", "Insufficient permissions to access the file"},
      {FILEIO_FILE_NAME_TOO_LONG, "msg.fileio.namelong", "The file name is too long"},
      {FILEIO_WRITE_ERROR_FBIG, "msg.fileio.fBig", "The file is too large"},
      {FILEIO_WRITE_ERROR_NOSPC, "msg.fileio.noSpc", "There is no space left on the device"},
      {FILEIO_WRITE_ERROR_DQUOT, "msg.fileio.dQuot", "There is no space left on the device"},
   };
   for (const Case &c : cases) {
      std::string expected = std::string("@&!*@*@(") + c.id + ")" + c.english;
      EXPECT_EQ(FileIO_MsgError(c.result), expected);
      EXPECT_STREQ(FileIO_ErrorEnglish(c.result), c.english);
   }
}

TEST(FileIODeathTest, TextsOfInvalidCodesAreFatal)
{
   // The two codes stop at different checks: FILEIO_ERROR_LAST is reported as not implemented,
   // while 13 trips an assertion.
   EXPECT_DEATH(FileIO_MsgError(FILEIO_ERROR_LAST), "NOT_IMPLEMENTED lib/file/fileIO:[0-9]+");
   EXPECT_DEATH(FileIO_MsgError((FileIOResult)13), "ASSERT lib/file/fileIO:[0-9]+");
}

TEST(FileIOErrno, OpenErrorsMapToResults)
{
   // Only EACCES counts as missing permission; EPERM gets the generic result, like EIO.
   struct Case {
      int error;
      FileIOResult result;
   } cases[] = {
      {ENOENT, FILEIO_FILE_NOT_FOUND}, {EACCES, FILEIO_NO_PERMISSION},
      {EEXIST, FILEIO_OPEN_ERROR_EXIST}, {ENAMETOOLONG, FILEIO_FILE_NAME_TOO_LONG},
      {EIO, FILEIO_ERROR}, {EPERM, FILEIO_ERROR},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(FileIOErrnoToResult(c.error), c.result) << "errno " << c.error;
   }
}

TEST_F(FileIOTest, MisuseIsFatal)
{
   std::string path = Path("m");
   WriteFile(path, "m");
   // The asynchronous flag is what makes the plain read below fatal. Death tests run in a child,
   // so in this process the handle remains open for the later statements.
   ASSERT_EQ(FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ASYNCHRONOUS,
                         FILEIO_OPEN),
             FILEIO_SUCCESS);
   char buf[1];
   EXPECT_DEATH((void)FileIO_Pread(&fd, buf, 1, 0), "ASSERT lib/file/fileIOPosix:[0-9]+");
   // The handle is still open, and opening over it would lose its descriptor.
   EXPECT_DEATH((void)FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN),
                "ASSERT lib/file/fileIOPosix:[0-9]+");
   // 2^31 bytes is one more than a signed 32-bit count can hold. The one-byte buffer suffices
   // because the size is refused before anything is transferred.
   EXPECT_DEATH((void)FileIO_Read(&fd, buf, (size_t)1 << 31, NULL),
                "NOT_IMPLEMENTED lib/file/fileIOPosix:[0-9]+");
}

TEST(FileIOFromFd, OpenFlagsBecomeAccessBits)
{
   // On Linux O_SYNC includes the O_DSYNC bit, so the conversion has to compare the full O_SYNC
   // mask; testing for any common bit would wrongly mark the O_DSYNC case as uncached. O_RDONLY
   // yields no access bits at all.
   struct Case {
      int flags;
      uint32 access;
   } cases[] = {
      {O_RDONLY, 0},
      {O_WRONLY, FILEIO_OPEN_ACCESS_WRITE},
      {O_RDWR, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE},
      {O_RDWR | O_SYNC, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_UNCACHED},
      {O_RDONLY | O_DSYNC, 0},
   };
   for (const Case &c : cases) {
      // The number is merely recorded and no I/O follows, so 7 need not be an open descriptor, and
      // the handle is not closed.
      FileIOHandle h = FileIO_CreateFromFd(7, c.flags);
      EXPECT_EQ(h.fd, 7);
      EXPECT_EQ(h.access, c.access) << "flags 0x" << std::hex << c.flags;
      EXPECT_EQ(h.name, nullptr);
      EXPECT_FALSE(h.locked);
   }
}

TEST_F(FileIOTest, SizeLimitsOfFatAndUfsVolumes)
{
   // The largest size a FAT volume accepts is 2^32 - 1 = 4294967295 bytes; one byte more is
   // refused.
   struct Case {
      long fsType;
      uint64 size;
      Bool supported;
   } cases[] = {
      {0x4d44, (1ULL << 32) - 1, TRUE},  /* msdos */
      {0x4d44, 1ULL << 32, FALSE},
      {0x00011954, 1ULL << 32, FALSE},   /* ufs */
      {0xEF53, 1ULL << 40, TRUE},        /* ext4 */
   };
   std::string path = Path("s");
   WriteFile(path, "");
   ASSERT_EQ(FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN), FILEIO_SUCCESS);
   for (const Case &c : cases) {
      // Only the reported volume type changes. The file stays empty, as the question is about a
      // size it might grow to.
      spy.fakeFsType = c.fsType;
      EXPECT_EQ(FileIO_SupportsFileSize(&fd, c.size), c.supported)
         << "type 0x" << std::hex << c.fsType << " size 0x" << c.size;
   }
}

TEST_F(FileIOTest, AccessTestsOfAPath)
{
   std::string plain = Path("plain");
   std::string tool = Path("tool");
   WriteFile(plain, "");
   WriteFile(tool, "");
   // Set explicitly, because the mode of a newly created file depends on the umask.
   chmod(plain.c_str(), 0644);
   chmod(tool.c_str(), 0755);
   // A missing path gives the generic error here, not the not-found result that FileIO_Open
   // returns. Combined bits must all be granted.
   struct Case {
      std::string path;
      int bits;
      FileIOResult result;
   } cases[] = {
      {plain, FILEIO_ACCESS_EXISTS, FILEIO_SUCCESS},
      {plain, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE, FILEIO_SUCCESS},
      {plain, FILEIO_ACCESS_EXEC, FILEIO_ERROR},
      {tool, FILEIO_ACCESS_EXEC | FILEIO_ACCESS_EXISTS, FILEIO_SUCCESS},
      {Path("missing"), FILEIO_ACCESS_EXISTS, FILEIO_ERROR},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(FileIO_Access(c.path.c_str(), c.bits), c.result) << c.path << " " << c.bits;
   }
   // The size query has no separate result code; -1 stands for failure.
   EXPECT_EQ(FileIO_GetSizeByPath(Path("missing").c_str()), -1);
}

TEST_F(FileIOTest, LockedOpenTimesOutAgainstAnotherExclusiveHolder)
{
   std::string path = Path("locked");
   WriteFile(path, "x");
   int ready[2];
   // The child reports through this pipe once it has tried for the lock, so the parent cannot open
   // the file too early.
   ASSERT_EQ(pipe(ready), 0);
   pid_t child = fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      char ok = FileLock_Lock(path.c_str(), FALSE, 0) == 1 ? 'y' : 'n';
      (void)!write(ready[1], &ok, 1);
      // Holds the lock while the parent's open waits and gives up; the parent normally kills the
      // child long before the sleep is over.
      sleep(10);
      // Leaves without running the fixture's clean-up, which belongs to the parent.
      _exit(0);
   }
   char ok = 0;
   ASSERT_EQ(read(ready[0], &ok, 1), 1);
   ASSERT_EQ(ok, 'y');

   // The result is checked only after the child has been killed and reaped, so a failing check
   // cannot leave it running.
   FileIOResult r = FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_LOCKED,
                                FILEIO_OPEN);
   kill(child, SIGKILL);
   waitpid(child, NULL, 0);
   close(ready[0]);
   close(ready[1]);
   EXPECT_EQ(r, FILEIO_LOCK_FAILED);
   EXPECT_FALSE(FileIO_IsValid(&fd));
   EXPECT_FALSE(fd.locked);
}

TEST_F(FileIOTest, CloseReleasesTheLockOfTheHandle)
{
   std::string path = Path("mine");
   WriteFile(path, "x");
   ASSERT_EQ(FileIO_Open(&fd, path.c_str(),
                         FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_LOCKED,
                         FILEIO_OPEN),
             FILEIO_SUCCESS);
   EXPECT_TRUE(fd.locked);
   // The lock takes the form of a directory next to the file, with an entry for its holder inside.
   std::string lockDir = path + ".lck";
   bool member = false;
   for (const auto &e : std::filesystem::directory_iterator(lockDir)) {
      // rfind with position 0 can match only at the start, so this asks whether the name begins
      // with M.
      member |= e.path().filename().string().rfind("M", 0) == 0;
   }
   EXPECT_TRUE(member);
   EXPECT_EQ(FileIO_Close(&fd), 0);
   // Closing must remove the directory too, not just the holder's entry in it.
   EXPECT_FALSE(std::filesystem::exists(lockDir));
}

}  // namespace
