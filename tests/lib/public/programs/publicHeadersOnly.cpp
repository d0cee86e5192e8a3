/*
 * An encrypted disk as a library user makes one, with nothing but the shared headers: a
 * ring from a password, a disk created encrypted for it, filled, closed, reopened with a
 * new ring of the same password, and with the first ring exported and imported again, and
 * read back; without the ring, or with another password, the disk does not open, and its file
 * holds none of the data in the clear.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "diskLib.h"
#include "diskLibCreate.h"
#include "userRing.h"

namespace {

const char *const password = "a library user's secret";
const uint64 capacity = 8192;   /* sectors */

/* A folder of its own under TMPDIR, removed with what it holds. */
class Folder {
public:
   Folder()
   {
      const char *tmp = getenv("TMPDIR");
      std::string pattern = std::string(tmp != NULL && *tmp != '\0' ? tmp : "/tmp") +
                            "/public-headers-XXXXXX";
      std::vector<char> name(pattern.begin(), pattern.end());
      name.push_back('\0');
      EXPECT_NE(mkdtemp(name.data()), nullptr);
      path = name.data();
   }
   ~Folder()
   {
      DIR *d = opendir(path.c_str());
      for (struct dirent *e = d != NULL ? readdir(d) : NULL; e != NULL; e = readdir(d)) {
         if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            unlink((path + "/" + e->d_name).c_str());
         }
      }
      if (d != NULL) {
         closedir(d);
      }
      rmdir(path.c_str());
   }
   std::string path;
};

using Ring = std::unique_ptr<struct UserRing, decltype(&UserRing_Destroy)>;

/* A ring holding one password; NULL password: an empty ring. */
Ring
PasswordRing(const char *text)
{
   struct UserRing *ring = NULL;
   EXPECT_EQ(UserRing_Create(&ring), KEYSAFE_ERROR_SUCCESS);
   if (text != NULL) {
      EXPECT_EQ(UserRing_AddPassword(ring, text), KEYSAFE_ERROR_SUCCESS);
   }
   return Ring(ring, UserRing_Destroy);
}

/* Sector s holds a marker no cipher makes and its number. */
std::vector<uint8>
Pattern()
{
   std::vector<uint8> data(capacity * 512);
   for (uint64 s = 0; s < capacity; s++) {
      snprintf((char *)&data[s * 512], 512, "PLAINTEXT-MARK sector %llu", (unsigned long long)s);
   }
   return data;
}

TEST(PublicHeadersOnly, PasswordRingCreatesReopensAndReadsAnEncryptedDisk)
{
   ASSERT_TRUE(DiskLib_Init());
   Folder folder;
   const std::string disk = folder.path + "/secret.vmdk";
   const std::vector<uint8> data = Pattern();

   Ring ring = PasswordRing(password);
   EXPECT_EQ(UserRing_GetCount(ring.get()), 1u);
   DiskLibCreateParam p = {};
   p.adapterType = DISKLIB_ADAPTER_IDE;
   p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
   p.descriptorFile = disk.c_str();
   p.u.sparse.capacity = capacity;
   p.u.sparse.grainSize = 128;
   DiskLibEncryptParam *enc = Encryption_NewEncryptParam(TRUE);
   ASSERT_NE(enc, nullptr);
   Encryption_SetEncryptRing(enc, ring.get());
   p.encryption = enc;
   DiskLibError err = DiskLib_Create(&p, NULL, NULL);
   Encryption_FreeEncryptParam(enc);
   ASSERT_EQ(err, DISKLIBERR_SUCCESS) << DiskLib_Err2String(err);
   DiskLibHandle h = NULL;
   ASSERT_EQ(DiskLib_Open(disk.c_str(), 0, ring.get(), &h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Write(h, 0, capacity, data.data(), NULL, NULL), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

   /* The ring's export, its password included, gives a ring that opens the disk. */
   char *text = NULL;
   size_t length = 0;
   ASSERT_EQ(UserRing_Export(ring.get(), TRUE, &text, &length), KEYSAFE_ERROR_SUCCESS);
   struct UserRing *read = NULL;
   EXPECT_EQ(UserRing_Import(text, length, &read), KEYSAFE_ERROR_SUCCESS);
   memset(text, 0, length);
   free(text);
   Ring imported(read, UserRing_Destroy);
   ring.reset();

   Ring again = PasswordRing(password);
   for (struct UserRing *opener : {again.get(), imported.get()}) {
      h = NULL;
      ASSERT_EQ(DiskLib_Open(disk.c_str(), DISKLIB_FLAG_READ_ONLY, opener, &h),
                DISKLIBERR_SUCCESS);
      std::vector<uint8> back(data.size());
      EXPECT_EQ(DiskLib_Read(h, 0, capacity, back.data(), NULL, NULL), DISKLIBERR_SUCCESS);
      EXPECT_TRUE(back == data);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   }

   Ring wrong = PasswordRing("another password");
   Ring empty = PasswordRing(NULL);
   for (struct UserRing *opener : {wrong.get(), empty.get(), (struct UserRing *)NULL}) {
      h = NULL;
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(disk.c_str(), 0, opener, &h)),
                DISKLIBERR_NEEDKEY);
      EXPECT_EQ(h, nullptr);
   }

   std::ifstream in(disk, std::ios::binary);
   const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   EXPECT_GT(file.size(), data.size());
   EXPECT_EQ(file.find("PLAINTEXT-MARK"), std::string::npos);
   DiskLib_Exit();
}

}  // namespace
