/*
 * Compressed grain records against zlib itself: records we write are read back with zlib's
 * one-shot uncompress, streams zlib's compress2 makes are read through our grain read, and
 * damaged, truncated and over-long streams answer "corrupt".
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string.h>

#include <string>
#include <vector>

#include "cryptoKey.h"
#include "cryptoRegistry.h"
#include "cryptoSector.h"
#include "disklib/compression.h"
#include "sparseHarness.h"

namespace {

using sparsetest::ReadFile;
using sparsetest::WriteFile;

constexpr uint64 kGrain = 128;   /* sectors */
constexpr size_t kGrainBytes = kGrain * 512;

// Puts the bytes together by hand, so the result does not depend on the host's byte order: FC 01
// 00 00 gives 508. The cast keeps the top byte from being shifted into the sign bit of an int.
uint32
LE32(const uint8 *p)
{
   return p[0] | p[1] << 8 | p[2] << 16 | (uint32)p[3] << 24;
}

/* Data that compresses, but not to nothing. */
std::vector<uint8>
Text(size_t bytes)
{
   std::vector<uint8> data(bytes);
   for (size_t i = 0; i < bytes; i++) {
      // The added i / 4096 runs from 0 to 15 over a grain, so every 4 KiB block differs and a read
      // from the wrong offset cannot match by chance.
      data[i] = (uint8)("grain compression "[i % 18] + (i / 4096));
   }
   return data;
}

/* A record around a stream: length, stream, zeros to the next sector. */
std::vector<uint8>
Record(const std::vector<uint8> &stream)
{
   std::vector<uint8> record(4 + stream.size());
   uint32 length = (uint32)stream.size();
   memcpy(record.data(), &length, 4);
   memcpy(record.data() + 4, stream.data(), stream.size());
   // Rounds up to whole sectors: a stream of 600 bytes makes 604, stored as 1024, while one of 508
   // makes exactly 512 and gets no padding.
   record.resize((record.size() + 511) / 512 * 512, 0);
   return record;
}

std::vector<uint8>
ZlibCompress(const std::vector<uint8> &data)
{
   // Goes into compress2 as the room available and comes back as the bytes used, hence the resize
   // afterwards.
   uLongf size = compressBound(data.size());
   std::vector<uint8> out(size);
   EXPECT_EQ(compress2(out.data(), &size, data.data(), data.size(), 1), Z_OK);
   out.resize(size);
   return out;
}

class CompressionTest : public testing::Test {
protected:
   /* Our record of data, as the bytes the write put in a file. */
   std::vector<uint8> Write(const std::vector<uint8> &data, uint64 *sectors,
                            CryptoSector *crypto = NULL, uint64 macSector = 0)
   {
      // An iovec has no const pointer, so the cast is needed even for data that is only the
      // source.
      struct iovec entry = {const_cast<uint8 *>(data.data()), data.size()};
      CompressedGrainRecord *record = NULL;
      Compression_CompressGrain(codec, crypto, macSector, &entry, 1, data.size() / 512, sectors,
                                &record);
      // Copied before the write is started; the record is not touched here again once it has been
      // passed on.
      std::vector<uint8> bytes(record->buffer, record->buffer + record->bufferBytes);
      AIOMgrHandle *aio = Open();
      uint64 reported = 0;
      EXPECT_EQ(AIOMGR_ERROR_CLASS(Compression_WriteGrain(
                   record, aio, 0,
                   [](void *d, void *, uint64 bytes, AIOMgrError) {
                      *static_cast<uint64 *>(d) = bytes;
                   },
                   &reported)),
                AIOMGR_ERROR_ASYNC);
      // The write answers "async", so its callback must have run by the end of this close for the
      // check of reported to hold.
      AIOMgr_Close(aio);
      // The callback counts the grain's plain bytes, not the smaller number of bytes that went to
      // the file.
      EXPECT_EQ(reported, data.size());
      EXPECT_EQ(ReadFile(path), bytes);
      return bytes;
   }

   /* Reads wanted bytes from skip on out of the record stored at sector 0 of the file. */
   AIOMgrError Read(std::vector<uint8> *out, uint64 skip, uint64 wanted,
                    uint64 grainSectors = kGrain, uint64 *occupied = NULL,
                    CryptoSector *crypto = NULL, uint64 macSector = 0)
   {
      // A known filling, so a test can tell whether a failed read touched the caller's buffer.
      out->assign(wanted, 0xEE);
      struct iovec entry = {out->data(), out->size()};
      AIOMgrHandle *aio = Open();
      // The file's end in sectors, rounded up. It limits how far the read may go, since the length
      // of the record is unknown until its first sector is in.
      uint64 end = (ReadFile(path).size() + 511) / 512;
      // No callback is passed, so the returned error is the final result and the handle can be
      // closed right after.
      AIOMgrError err = Compression_ReadGrain(codec, crypto, aio, &entry, 1, 0, grainSectors,
                                              end, occupied, skip, wanted, NULL, NULL,
                                              macSector);
      AIOMgr_Close(aio);
      return err;
   }

   AIOMgrHandle *Open()
   {
      // Creates the file for Write but must keep what is there for Read, which opens the record
      // stored before.
      AIOMgrHandle *aio = NULL;
      EXPECT_TRUE(AIOMGR_ERROR_IS_SUCCESS(AIOMgr_Open(
         &aio, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
         FILEIO_OPEN_CREATE, NULL)));
      return aio;
   }

   // Members are set up in this order and torn down in reverse: the library comes before the codec
   // is asked for and outlasts the folder, and path needs dir.
   sparsetest::Library library;
   sparsetest::TempDir dir;
   std::string path = dir.File("grain");
   const GrainCodec *codec = Compression_GetCodec(1);
};

TEST_F(CompressionTest, OnlyDeflateHasACodec)
{
   EXPECT_NE(codec, nullptr);
   EXPECT_EQ(Compression_GetCodec(0), nullptr);
   EXPECT_EQ(Compression_GetCodec(2), nullptr);
   // One sector more than the grain: data that does not shrink still needs the length field, and
   // 65536 + 4 bytes already reach into sector 129.
   EXPECT_EQ(DiskLibCompressedGrainSectors(codec, NULL, kGrain), 129u);
}

TEST_F(CompressionTest, ZerosFitInOneSector)
{
   uint64 sectors = 0;
   std::vector<uint8> record = Write(std::vector<uint8>(kGrainBytes, 0), &sectors);
   EXPECT_EQ(sectors, 1u);
   ASSERT_EQ(record.size(), 512u);
   uint32 length = LE32(record.data());
   // Below 508, so that at least one byte of padding follows the stream and the loop has something
   // to check.
   ASSERT_LT(length, 508u);
   for (size_t i = 4 + length; i < record.size(); i++) {
      ASSERT_EQ(record[i], 0) << i;
   }
   std::vector<uint8> plain(kGrainBytes);
   uLongf size = plain.size();
   // Z_OK also means that the stream is complete and its checksum right, not just that bytes came
   // out.
   ASSERT_EQ(uncompress(plain.data(), &size, record.data() + 4, length), Z_OK);
   EXPECT_EQ(size, kGrainBytes);
   EXPECT_EQ(plain, std::vector<uint8>(kGrainBytes, 0));
}

TEST_F(CompressionTest, ZlibReadsWhatWeWriteAndWeReadWhatZlibWrites)
{
   std::vector<uint8> data = Text(kGrainBytes);
   uint64 sectors = 0;
   std::vector<uint8> record = Write(data, &sectors);
   uint32 length = LE32(record.data());
   // The length field's 4 bytes count too: a stream of 509 bytes already takes (4 + 509 + 511) /
   // 512 = 2 sectors.
   EXPECT_EQ(sectors, (4 + length + 511) / 512);
   std::vector<uint8> plain(kGrainBytes);
   uLongf size = plain.size();
   ASSERT_EQ(uncompress(plain.data(), &size, record.data() + 4, length), Z_OK);
   EXPECT_EQ(plain, data);

   // Now the other direction, with zlib's stream in place of ours. The two need not be equal byte
   // for byte, only readable by either side.
   WriteFile(path, Record(ZlibCompress(data)));
   std::vector<uint8> out;
   uint64 occupied = 0;
   ASSERT_TRUE(AIOMGR_ERROR_IS_SUCCESS(Read(&out, 0, kGrainBytes, kGrain, &occupied)));
   EXPECT_EQ(out, data);
   EXPECT_EQ(occupied, ReadFile(path).size() / 512);
}

TEST_F(CompressionTest, AStreamOfExactly508BytesHasNoPadding)
{
   /* Find data whose level-1 stream is exactly 508 bytes: zeros and a run of noise. */
   std::vector<uint8> data;
   std::vector<uint8> stream;
   // Noise hardly compresses, so each noisy byte lengthens the stream a little. It may jump from
   // 507 to 509; the inner loop then stops and the next seed tries again from a grain of zeros.
   // When the search succeeds, data is what produced stream.
   for (uint32 seed = 1; seed < 200 && stream.size() != 508; seed++) {
      data.assign(kGrainBytes, 0);
      uint32 x = seed;
      for (size_t noisy = 0; noisy < 400; noisy++) {
         x = x * 1103515245 + 12345;
         data[noisy] = (uint8)(x >> 16);
         stream = ZlibCompress(data);
         if (stream.size() >= 508) {
            break;
         }
      }
   }
   ASSERT_EQ(stream.size(), 508u);
   uint64 sectors = 0;
   std::vector<uint8> record = Write(data, &sectors);
   EXPECT_EQ(sectors, 1u);
   EXPECT_EQ(record.size(), 512u);
   // Our own codec has to reach the same 508 bytes as compress2 at level 1, or the search above
   // would not hit the edge case.
   EXPECT_EQ(LE32(record.data()), 508u);
   std::vector<uint8> out;
   ASSERT_TRUE(AIOMGR_ERROR_IS_SUCCESS(Read(&out, 0, kGrainBytes)));
   EXPECT_EQ(out, data);
}

TEST_F(CompressionTest, APartReadSkipsWhatComesBefore)
{
   std::vector<uint8> data = Text(kGrainBytes);
   uint64 sectors = 0;
   (void)Write(data, &sectors);
   std::vector<uint8> out;
   // A deflate stream cannot be entered in the middle, so the first 4096 bytes have to be inflated
   // and thrown away.
   ASSERT_TRUE(AIOMGR_ERROR_IS_SUCCESS(Read(&out, 4096, 4096)));
   EXPECT_EQ(out, std::vector<uint8>(data.begin() + 4096, data.begin() + 8192));

   /* A stream that ends before the part wanted. */
   WriteFile(path, Record(ZlibCompress(std::vector<uint8>(data.begin(), data.begin() + 6000))));
   // The stream is valid but stops at byte 6000, so only 1904 of the 4096 bytes wanted exist. That
   // is an error, not a short read.
   EXPECT_EQ(AIOMGR_ERROR_CLASS(Read(&out, 4096, 4096)), AIOMGR_ERROR_CORRUPT);
}

TEST_F(CompressionTest, TheLastGrainIsReadToTheEndOfTheFileOnly)
{
   std::vector<uint8> data(8 * 512, 0);
   uint32 x = 7;
   // 700 bytes of noise push the stream beyond the first sector, while the zeros after them add
   // next to nothing, so the record ends in the second.
   for (size_t i = 0; i < 700; i++) {
      x = x * 1103515245 + 12345;
      data[i] = (uint8)(x >> 16);
   }
   std::vector<uint8> stream = ZlibCompress(data);
   ASSERT_GT(stream.size() + 4, 512u);
   ASSERT_LE(stream.size() + 4, 1024u);
   WriteFile(path, Record(stream));   /* two sectors: all there is */
   // Forgets earlier transfers, so the final comparison sees just this read.
   sparsetest::Trace().clear();
   std::vector<uint8> out;
   uint64 occupied = 0;
   AIOMgrHandle *aio = NULL;
   ASSERT_TRUE(AIOMGR_ERROR_IS_SUCCESS(AIOMgr_Open(&aio, path.c_str(), FILEIO_OPEN_ACCESS_READ,
                                                   FILEIO_OPEN, "SparseTrace")));
   out.assign(data.size(), 0);
   struct iovec entry = {out.data(), out.size()};
   // The grain has 8 sectors but the end passed is 2, so a read sized for the largest possible
   // record would run past the end.
   ASSERT_TRUE(AIOMGR_ERROR_IS_SUCCESS(Compression_ReadGrain(codec, NULL, aio, &entry, 1, 0, 8,
                                                             2, &occupied, 0, out.size(), NULL,
                                                             NULL, 0)));
   AIOMgr_Close(aio);
   EXPECT_EQ(out, data);
   EXPECT_EQ(occupied, 2u);
   // A single read of two sectors from sector 0: neither a try beyond the end nor a second trip
   // for the rest.
   EXPECT_EQ(sparsetest::Trace(), (std::vector<sparsetest::Transfer>{{false, 0, 2}}));
}

TEST_F(CompressionTest, DamagedStreamsAreCorrupt)
{
   std::vector<uint8> data = Text(kGrainBytes);
   std::vector<uint8> good = ZlibCompress(data);
   std::vector<uint8> longer = data;
   // The stream made from this is whole and its checksum fits; the only thing wrong is that it
   // yields 512 bytes more than a grain.
   longer.resize(kGrainBytes + 512, 'x');
   struct Case {
      const char *name;
      std::vector<uint8> record;
   } cases[] = {
      {"checksum changed", [&] {
          std::vector<uint8> s = good;
          // The last byte belongs to the checksum, so the data still inflates in full and only the
          // final comparison can fail.
          s.back() ^= 1;
          return Record(s);
       }()},
      {"trailer cut off", Record(std::vector<uint8>(good.begin(), good.end() - 4))},
      {"stream longer than the grain", Record(ZlibCompress(longer))},
      {"bytes after the stream", [&] {
          std::vector<uint8> s = good;
          // The length field now counts one byte more than the stream uses, so reaching the
          // stream's end is not enough: it must end where the length says.
          s.push_back(0);
          return Record(s);
       }()},
      {"length past the record", [&] {
          std::vector<uint8> r = Record(good);
          // The length does not include its own 4 bytes, so giving the full record size makes the
          // stream run 4 bytes past the record.
          uint32 length = (uint32)r.size();
          memcpy(r.data(), &length, 4);
          return r;
       }()},
      {"not a stream", Record(std::vector<uint8>(100, 0x55))},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      WriteFile(path, c.record);
      std::vector<uint8> out;
      EXPECT_EQ(AIOMGR_ERROR_CLASS(Read(&out, 0, kGrainBytes)), AIOMGR_ERROR_CORRUPT);
   }
   /* A record at the end of the file is not there at all. */
   WriteFile(path, Record(good));
   std::vector<uint8> out(512);
   struct iovec entry = {out.data(), out.size()};
   AIOMgrHandle *aio = Open();
   // Start and end are both sector 5, which leaves no sector to read. This must be told apart from
   // a damaged record, hence EOF and not corrupt.
   EXPECT_EQ(AIOMGR_ERROR_CLASS(Compression_ReadGrain(codec, NULL, aio, &entry, 1, 5, kGrain, 5,
                                                      NULL, 0, 512, NULL, NULL, 0)),
             AIOMGR_ERROR_EOF);
   AIOMgr_Close(aio);
}

/* Encrypted records: the stream is sealed with the grain's disk sector and its length. */
class EncryptedRecordTest : public CompressionTest {
protected:
   void SetUp() override
   {
      const CryptoCipher *aes = NULL;
      ASSERT_EQ(CryptoCipher_FromString("AES-128", &aes), 0);
      // Each test gets a key of its own, so writing and reading back have to go through the same
      // crypto object.
      ASSERT_EQ(CryptoSector_Generate(aes, &crypto), 0);
   }
   void TearDown() override { CryptoSector_Free(crypto); }

   CryptoSector *crypto = NULL;
};

TEST_F(EncryptedRecordTest, AGrainOf128SectorsNeeds129WithAES128Too)
{
   // Sealing adds cipher padding, an IV and a MAC, some fifty bytes, which still fit in what the
   // length field leaves free of sector 129.
   EXPECT_EQ(DiskLibCompressedGrainSectors(codec, crypto, kGrain), 129u);
}

TEST_F(EncryptedRecordTest, ARecordReadsBackAndHoldsNoPlainStream)
{
   std::vector<uint8> data = Text(kGrainBytes);
   uint64 sectors = 0;
   // 4096 is the grain's place on the disk, which goes into the seal; the record itself is stored
   // at sector 0 of the file.
   std::vector<uint8> record = Write(data, &sectors, crypto, 4096);
   uint32 length = LE32(record.data());
   // The overhead depends on the length, because the padding does. The length field stays readable
   // and counts the stream alone.
   size_t overhead = CryptoSector_GetOverhead(crypto, length);
   EXPECT_EQ(sectors, (4 + length + overhead + 511) / 512);
   for (size_t i = 4 + length + overhead; i < record.size(); i++) {
      ASSERT_EQ(record[i], 0) << i;
   }
   /* What is stored is no zlib stream any more. */
   std::vector<uint8> plain(kGrainBytes);
   uLongf size = plain.size();
   EXPECT_NE(uncompress(plain.data(), &size, record.data() + 4, length), Z_OK);

   std::vector<uint8> out;
   uint64 occupied = 0;
   ASSERT_TRUE(AIOMGR_ERROR_IS_SUCCESS(Read(&out, 0, kGrainBytes, kGrain, &occupied, crypto,
                                            4096)));
   EXPECT_EQ(out, data);
   EXPECT_EQ(occupied, sectors);
   // A part read still needs the whole record for the MAC; only then are 8192 bytes skipped and
   // 1024 handed out.
   ASSERT_TRUE(AIOMGR_ERROR_IS_SUCCESS(Read(&out, 8192, 1024, kGrain, NULL, crypto, 4096)));
   EXPECT_EQ(out, std::vector<uint8>(data.begin() + 8192, data.begin() + 9216));
}

TEST_F(EncryptedRecordTest, AnyChangeOrAnotherSectorNumberIsCorrupt)
{
   std::vector<uint8> data = Text(kGrainBytes);
   uint64 sectors = 0;
   const std::vector<uint8> record = Write(data, &sectors, crypto, 256);
   uint32 length = LE32(record.data());
   // Fills the stream up to the cipher's 16-byte blocks: a length of 500 gives 12. The outer
   // remainder turns 16 into 0 for a length that already fits.
   size_t pad = (16 - length % 16) % 16;
   struct Case {
      const char *name;
      // The offsets follow the record's layout: 4 bytes of length, ciphertext with its padding, 16
      // bytes of IV, then the MAC.
      size_t offset;    /* byte changed; SIZE_MAX: none */
      uint64 macSector;
   } cases[] = {
      {"length field", 0, 256},
      {"first ciphertext byte", 4, 256},
      {"last ciphertext byte", 4 + length - 1, 256},
      {"IV", 4 + length + pad, 256},
      {"MAC", 4 + length + pad + 16 + 19, 256},
      {"another sector number", SIZE_MAX, 384},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<uint8> damaged = record;
      if (c.offset != SIZE_MAX) {
         // One flipped bit is enough. In the length field it also moves the places where the IV
         // and the MAC are looked for.
         damaged[c.offset] ^= 0x01;
      }
      WriteFile(path, damaged);
      std::vector<uint8> out;
      // In the last case the bytes are intact but were sealed for sector 256 and are read as 384,
      // one grain further on: a record copied to another grain's place must not be accepted.
      EXPECT_EQ(AIOMGR_ERROR_CLASS(Read(&out, 0, kGrainBytes, kGrain, NULL, crypto,
                                        c.macSector)),
                AIOMGR_ERROR_CORRUPT);
      // The filling is untouched, so the MAC has to be checked before anything is inflated into
      // the caller's buffer.
      EXPECT_EQ(out, std::vector<uint8>(kGrainBytes, 0xEE));
   }
}

}  // namespace
