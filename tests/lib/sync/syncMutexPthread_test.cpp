/*
 * Checks that racing creators of a singleton mutex get the same object, that the lock prevents
 * lost updates, and that destroying a held mutex is fatal. Results are read after the threads are
 * joined.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "syncMutex.h"

namespace {

TEST(SyncMutex, SingletonIsOneMutexForEveryFirstCaller)
{
   for (int round = 0; round < 20; round++) {
      // Must start as NULL each round, so that the eight threads race to create it.
      SyncMutex *shared = NULL;
      std::vector<SyncMutex *> got(8);
      std::vector<std::thread> threads;
      for (int t = 0; t < 8; t++) {
         // t is captured by value because the loop changes it; each thread writes its own element,
         // which needs no lock.
         threads.emplace_back([&, t]() { got[t] = SyncMutex_CreateSingleton(&shared); });
      }
      for (std::thread &th : threads) {
         th.join();
      }
      ASSERT_NE(shared, nullptr);
      for (SyncMutex *m : got) {
         EXPECT_EQ(m, shared);
      }
      EXPECT_EQ(SyncMutex_CreateSingleton(&shared), shared);
      SyncMutex_Destroy(shared);
      // Destroying leaves the singleton's heap storage to the caller.
      free(shared);
   }
}

TEST(SyncMutex, LockExcludesOtherThreads)
{
   SyncMutex m;
   ASSERT_TRUE(SyncMutex_Init(&m, "test"));
   long counter = 0;
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; t++) {
      threads.emplace_back([&]() {
         for (int i = 0; i < 50000; i++) {
            ASSERT_TRUE(SyncMutex_Lock(&m));
            // Reading and writing in separate steps would lose increments if two threads
            // overlapped, leaving less than 200000.
            long v = counter;
            counter = v + 1;
            ASSERT_TRUE(SyncMutex_Unlock(&m));
         }
      });
   }
   for (std::thread &th : threads) {
      th.join();
   }
   EXPECT_EQ(counter, 4 * 50000);
   SyncMutex_Destroy(&m);
}

TEST(SyncMutexDeathTest, DestroyingALockedMutexIsFatal)
{
   EXPECT_DEATH(
      {
         SyncMutex m;
         SyncMutex_Init(&m, NULL);
         SyncMutex_Lock(&m);
         SyncMutex_Destroy(&m);
      },
      "ASSERT lib/sync/syncMutexPthread:");
}

}  // namespace
