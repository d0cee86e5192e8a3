/*
 * Random bytes: the host source behind its read seam, the generator against a model built
 * on OpenSSL's own SHA-1 compression, its reseeds as the seam counts them, and fork.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <openssl/sha.h>

#include "crypto/randomInt.h"
#include "crypto/randMethod.h"
#include "cryptoRandom.h"
#include "support/logCapture.h"

namespace {

/* ---- The host source ---- */

std::vector<ssize_t> script;   /* what the seam answers, in turn; then the real call */
size_t scriptPos;
int seamCalls;

ssize_t
ScriptedRead(void *buffer, size_t length)
{
   seamCalls++;
   if (scriptPos < script.size()) {
      ssize_t r = script[scriptPos++];
      if (r < 0) {
         errno = (int)-r;
         return -1;
      }
      r = std::min((size_t)r, length);
      memset(buffer, 0xab, (size_t)r);
      return r;
   }
   return getrandom(buffer, length, 0);
}

class RandomTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      script.clear();
      scriptPos = 0;
      seamCalls = 0;
      RandomBytesHost_SetReadFunc(ScriptedRead);
   }
   void TearDown() override
   {
      RandomBytesHost_SetReadFunc(NULL);
      ASSERT_EQ(CryptoRandom_Seed(NULL, 0), 0);
   }
};

TEST_F(RandomTest, HostSourceRetriesInterruptsAndContinuesShortReads)
{
   uint8 buf[64];
   script = {-EINTR, 5, -EINTR, 1, 10};
   ASSERT_TRUE(RandomBytesHost(buf, sizeof buf));
   EXPECT_EQ(seamCalls, 6);   /* the rest, 48 bytes, from the system */
   EXPECT_EQ(buf[0], 0xab);
   EXPECT_EQ(buf[15], 0xab);

   seamCalls = 0;
   EXPECT_TRUE(RandomBytesHost(buf, 0));
   EXPECT_EQ(seamCalls, 0);
}

TEST_F(RandomTest, HostSourceFailureIsLogged)
{
   ombrel_test::LogCapture log;
   uint8 buf[8];
   script = {3, -EIO};
   EXPECT_FALSE(RandomBytesHost(buf, sizeof buf));
   EXPECT_TRUE(log.Contains("RandomBytesHost: Read error: 5\n"));
   script = {0};
   scriptPos = 0;
   EXPECT_FALSE(RandomBytesHost(buf, sizeof buf));
}

TEST_F(RandomTest, KernelWithoutTheCallFallsBackToTheDevice)
{
   uint8 buf[32] = {0};
   script = {-ENOSYS};
   EXPECT_TRUE(RandomBytesHost(buf, sizeof buf));
   EXPECT_EQ(seamCalls, 1);
   EXPECT_NE(std::vector<uint8>(buf, buf + 32), std::vector<uint8>(32, 0));
}

TEST_F(RandomTest, FailingSourceZeroesTheBufferAndTheNextRequestWorks)
{
   std::vector<uint8> buf(40, 0x55);
   script = {-EIO};
   EXPECT_EQ(CryptoRandom_GetBytes(buf.data(), buf.size()), 1);
   EXPECT_EQ(buf, std::vector<uint8>(40, 0));
   EXPECT_EQ(CryptoRandom_GetBytes(buf.data(), buf.size()), 0);
   EXPECT_NE(buf, std::vector<uint8>(40, 0));
}

/* ---- The seeded generator ---- */

/* G of FIPS 186-2 through OpenSSL's compression, and the XKEY update, independently. */
struct Model {
   uint8 xkey[20];

   explicit Model(const uint8 seed[20]) { memcpy(xkey, seed, 20); }

   void Mix(uint8 hostByte)
   {
      for (uint8 &b : xkey) {
         b ^= hostByte;
      }
   }

   std::vector<uint8> Chunks(size_t chunks)
   {
      std::vector<uint8> out;
      for (size_t c = 0; c < chunks; c++) {
         SHA_CTX ctx;
         SHA1_Init(&ctx);
         uint8 block[64] = {0};
         memcpy(block, xkey, 20);
         SHA1_Transform(&ctx, block);
         uint32 h[5] = {ctx.h0, ctx.h1, ctx.h2, ctx.h3, ctx.h4};
         uint8 x[20];
         for (int w = 0; w < 5; w++) {
            for (int b = 0; b < 4; b++) {
               x[4 * w + b] = (uint8)(h[w] >> (24 - 8 * b));
            }
         }
         int carry = 1;
         for (int i = 19; i >= 0; i--) {
            int sum = xkey[i] + x[i] + carry;
            xkey[i] = (uint8)sum;
            carry = sum >> 8;
         }
         out.insert(out.end(), x, x + 20);
      }
      return out;
   }
};

std::vector<uint8>
ModelChunks(const uint8 seed[20], size_t chunks)
{
   return Model(seed).Chunks(chunks);
}

const uint8 kSeed[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0xff};

TEST_F(RandomTest, SeededOutputIsTheFips186Generator)
{
   ASSERT_EQ(CryptoRandom_Seed(kSeed, sizeof kSeed), 0);
   std::vector<uint8> got(100 * 20);
   ASSERT_EQ(CryptoRandom_GetBytes(got.data(), got.size()), 0);
   EXPECT_EQ(got, ModelChunks(kSeed, 100));
   EXPECT_EQ(seamCalls, 0);
}

TEST_F(RandomTest, RequestsShareChunksInOrder)
{
   ASSERT_EQ(CryptoRandom_Seed(kSeed, sizeof kSeed), 0);
   std::vector<uint8> a(50), b(10), c(1);
   ASSERT_EQ(CryptoRandom_GetBytes(a.data(), a.size()), 0);
   ASSERT_EQ(CryptoRandom_GetBytes(b.data(), b.size()), 0);
   ASSERT_EQ(CryptoRandom_GetBytes(c.data(), 0), 0);
   ASSERT_EQ(CryptoRandom_GetBytes(c.data(), c.size()), 0);
   std::vector<uint8> model = ModelChunks(kSeed, 4);
   a.insert(a.end(), b.begin(), b.end());
   a.insert(a.end(), c.begin(), c.end());
   EXPECT_EQ(a, std::vector<uint8>(model.begin(), model.begin() + 61));
}

TEST_F(RandomTest, ShortSeedChangesNothing)
{
   ASSERT_EQ(CryptoRandom_Seed(kSeed, sizeof kSeed), 0);
   EXPECT_EQ(CryptoRandom_Seed(kSeed + 1, 19), 3);
   EXPECT_EQ(CryptoRandom_GetSeedSize(), 20u);
   std::vector<uint8> got(40);
   ASSERT_EQ(CryptoRandom_GetBytes(got.data(), got.size()), 0);
   EXPECT_EQ(got, ModelChunks(kSeed, 2));
}

TEST_F(RandomTest, TheMillionthChunkReseedsFromTheHost)
{
   ASSERT_EQ(CryptoRandom_Seed(kSeed, sizeof kSeed), 0);
   std::vector<uint8> buf(20 * 10000);
   for (int i = 0; i < 99; i++) {
      ASSERT_EQ(CryptoRandom_GetBytes(buf.data(), buf.size()), 0);
   }
   ASSERT_EQ(CryptoRandom_GetBytes(buf.data(), 20 * 9999), 0);
   EXPECT_EQ(seamCalls, 0);   /* 999,999 chunks from the seed alone */
   ASSERT_EQ(CryptoRandom_GetBytes(buf.data(), 20), 0);
   EXPECT_EQ(seamCalls, 1);
}

TEST_F(RandomTest, NullSeedReseedsAtTheNextChunkAndASeedStartsAfresh)
{
   ASSERT_EQ(CryptoRandom_Seed(kSeed, sizeof kSeed), 0);
   Model model(kSeed);
   std::vector<uint8> first = model.Chunks(1);
   uint8 part[7];
   ASSERT_EQ(CryptoRandom_GetBytes(part, sizeof part), 0);

   /* The rest of the chunk is still served; the next chunk mixes in the host bytes. */
   ASSERT_EQ(CryptoRandom_Seed(NULL, 0), 0);
   std::vector<uint8> rest(13), next(20);
   ASSERT_EQ(CryptoRandom_GetBytes(rest.data(), rest.size()), 0);
   EXPECT_EQ(rest, std::vector<uint8>(first.begin() + 7, first.end()));
   EXPECT_EQ(seamCalls, 0);
   script = {20};
   ASSERT_EQ(CryptoRandom_GetBytes(next.data(), next.size()), 0);
   EXPECT_EQ(seamCalls, 1);
   model.Mix(0xab);
   EXPECT_EQ(next, model.Chunks(1));

   ASSERT_EQ(CryptoRandom_Seed(kSeed, sizeof kSeed), 0);
   std::vector<uint8> got(20);
   ASSERT_EQ(CryptoRandom_GetBytes(got.data(), got.size()), 0);
   EXPECT_EQ(got, ModelChunks(kSeed, 1));
   EXPECT_EQ(seamCalls, 1);
}

TEST_F(RandomTest, FailedReseedKeepsTheStateAndTheNextRequestRetries)
{
   ASSERT_EQ(CryptoRandom_Seed(kSeed, sizeof kSeed), 0);
   ASSERT_EQ(CryptoRandom_Seed(NULL, 0), 0);
   std::vector<uint8> buf(40, 0x55);
   script = {3, -EIO, -EINTR, 20};  /* a partial read, then a failure; then a good read */
   EXPECT_EQ(CryptoRandom_GetBytes(buf.data(), buf.size()), 1);
   EXPECT_EQ(buf, std::vector<uint8>(40, 0));
   EXPECT_EQ(seamCalls, 2);

   /* XKEY is still the seed, and the counter still asks for a reseed. */
   ASSERT_EQ(CryptoRandom_GetBytes(buf.data(), buf.size()), 0);
   EXPECT_EQ(seamCalls, 4);
   Model model(kSeed);
   model.Mix(0xab);
   EXPECT_EQ(buf, model.Chunks(2));
}

/*
 * A fresh process (the death-test child re-runs this program for this test alone) with a
 * counting host source: one read at the first request, then one per period.
 */
TEST_F(RandomTest, AProcessReseedsAtItsFirstChunkAndOncePerPeriod)
{
   static_assert(CRYPTO_RANDOM_RESEED_CHUNKS == 1000000);
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(
      {
         script = {20};  /* XKEY starts at zero, so it becomes these host bytes */
         std::vector<uint8> buf(20 * 10000);
         bool ok = CryptoRandom_GetBytes(buf.data(), 20) == 0;
         const uint8 zero[20] = {0};
         Model model(zero);
         model.Mix(0xab);
         bool known = std::vector<uint8>(buf.begin(), buf.begin() + 20) == model.Chunks(1);
         int atFirst = seamCalls;
         for (int i = 0; i < 99; i++) {
            ok = ok && CryptoRandom_GetBytes(buf.data(), buf.size()) == 0;
         }
         ok = ok && CryptoRandom_GetBytes(buf.data(), 20 * 9999) == 0;
         int atPeriod = seamCalls;  /* 1,000,000 chunks */
         ok = ok && CryptoRandom_GetBytes(buf.data(), 1) == 0;
         fprintf(stderr, "ok=%d known=%d reads %d %d %d\n", ok, known, atFirst, atPeriod,
                 seamCalls);
         _exit(0);
      },
      ::testing::ExitedWithCode(0), "ok=1 known=1 reads 1 1 2\n");
}

TEST_F(RandomTest, UnseededChildDoesNotRepeatItsParent)
{
   uint8 warm[8];
   ASSERT_EQ(CryptoRandom_GetBytes(warm, sizeof warm), 0);
   int fds[2];
   ASSERT_EQ(pipe(fds), 0);
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      uint8 child[32];
      _exit(CryptoRandom_GetBytes(child, sizeof child) == 0 &&
                  write(fds[1], child, sizeof child) == (ssize_t)sizeof child
               ? 0
               : 1);
   }
   close(fds[1]);
   uint8 parent[32], child[32];
   ASSERT_EQ(CryptoRandom_GetBytes(parent, sizeof parent), 0);
   ASSERT_EQ(read(fds[0], child, sizeof child), (ssize_t)sizeof child);
   close(fds[0]);
   int status;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   EXPECT_EQ(status, 0);
   EXPECT_NE(memcmp(parent, child, sizeof parent), 0);
}

/* What a forked child draws first, and how often it read the host for it. */
struct ChildDraw {
   uint8 bytes[32];
   int reads;
};

ChildDraw
DrawInChild(int *status)
{
   ChildDraw got = {};
   int fds[2];
   if (pipe(fds) != 0) {
      ADD_FAILURE() << "pipe";
      return got;
   }
   pid_t pid = fork();
   if (pid == 0) {
      alarm(5);  /* a child that cannot take the lock must not hang the test */
      ChildDraw mine = {};
      int before = seamCalls;
      CryptoError err = CryptoRandom_GetBytes(mine.bytes, sizeof mine.bytes);
      mine.reads = seamCalls - before;
      _exit(err == 0 && write(fds[1], &mine, sizeof mine) == (ssize_t)sizeof mine ? 0 : 1);
   }
   close(fds[1]);
   if (read(fds[0], &got, sizeof got) != (ssize_t)sizeof got) {
      got.reads = -1;
   }
   close(fds[0]);
   waitpid(pid, status, 0);
   return got;
}

TEST_F(RandomTest, SeededChildReseedsAndDropsTheRestOfItsParentsChunk)
{
   ASSERT_EQ(CryptoRandom_Seed(kSeed, sizeof kSeed), 0);
   uint8 part[7];
   ASSERT_EQ(CryptoRandom_GetBytes(part, sizeof part), 0);
   int status = -1;
   ChildDraw child = DrawInChild(&status);
   EXPECT_EQ(status, 0);
   EXPECT_EQ(child.reads, 1);

   /* The parent goes on with its own sequence, untouched by the fork. */
   std::vector<uint8> parent(32);
   ASSERT_EQ(CryptoRandom_GetBytes(parent.data(), parent.size()), 0);
   std::vector<uint8> model = ModelChunks(kSeed, 2);
   EXPECT_EQ(parent, std::vector<uint8>(model.begin() + 7, model.begin() + 39));
   EXPECT_EQ(seamCalls, 0);
   int repeated = 0;  /* 8-byte runs of the child found in the parent's bytes */
   for (size_t at = 0; at + 8 <= 32; at++) {
      repeated += std::search(parent.begin(), parent.end(), child.bytes + at,
                              child.bytes + at + 8) != parent.end();
   }
   EXPECT_EQ(repeated, 0);
}

std::atomic<bool> slowEntered;

ssize_t
SlowRead(void *buffer, size_t length)
{
   slowEntered = true;
   usleep(300 * 1000);
   return getrandom(buffer, length, 0);
}

TEST_F(RandomTest, ForkWhileAnotherThreadDrawsLeavesTheChildAWorkingGenerator)
{
   ASSERT_EQ(CryptoRandom_Seed(NULL, 0), 0);
   uint8 drain[20];
   ASSERT_EQ(CryptoRandom_GetBytes(drain, sizeof drain), 0);  /* no bytes left over */
   ASSERT_EQ(CryptoRandom_Seed(NULL, 0), 0);
   RandomBytesHost_SetReadFunc(SlowRead);
   slowEntered = false;
   std::thread drawer([] {
      uint8 b[20];
      EXPECT_EQ(CryptoRandom_GetBytes(b, sizeof b), 0);  /* reseeds, holding the lock */
   });
   while (!slowEntered) {
      usleep(1000);
   }
   RandomBytesHost_SetReadFunc(ScriptedRead);
   int status = -1;
   ChildDraw child = DrawInChild(&status);
   drawer.join();
   EXPECT_TRUE(WIFEXITED(status)) << "the child hung on its copy of the lock";
   EXPECT_EQ(status, 0);
   EXPECT_EQ(child.reads, 1);
}

TEST_F(RandomTest, OpensslRandomnessComesFromTheLibrary)
{
   ASSERT_EQ(CryptoRandom_Seed(kSeed, sizeof kSeed), 0);
   ombrel_test::LogCapture log;
   uint8 a[20], b[20];
   ASSERT_EQ(CryptoRandMethod.bytes(a, sizeof a), 1);
   ASSERT_EQ(CryptoRandMethod.pseudorand(b, sizeof b), 1);
   std::vector<uint8> model = ModelChunks(kSeed, 2);
   EXPECT_EQ(memcmp(a, model.data(), 20), 0);
   EXPECT_EQ(memcmp(b, model.data() + 20, 20), 0);
   EXPECT_EQ(CryptoRandMethod.status(), 1);
   CryptoRandMethod.seed(a, sizeof a);
   EXPECT_TRUE(log.Contains("seeding not supported\n"));

   script = {-EIO};
   ASSERT_EQ(CryptoRandom_Seed(NULL, 0), 0);
   EXPECT_EQ(CryptoRandMethod.bytes(a, sizeof a), 0);
}

}  // namespace
