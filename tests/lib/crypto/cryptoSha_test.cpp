/*
 * SHA-1 and SHA-256: the FIPS 180-2 vectors, feeding in pieces, the padding boundaries,
 * the wiped context, the raw compression, and agreement with `openssl dgst` on files.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/cryptoSha.h"
#include "cryptoRegistry.h"
#include "support/opensslTool.h"
#include "support/scratchFolder.h"

namespace {

namespace fs = std::filesystem;

// Lower case with the high half first, the form of the expected strings and of openssl's output.
std::string
Hex(const uint8 *p, size_t n)
{
   static const char digits[] = "0123456789abcdef";
   std::string s;
   for (size_t i = 0; i < n; i++) {
      s += digits[p[i] >> 4];
      s += digits[p[i] & 15];
   }
   return s;
}

/* Digest of the message fed in pieces of the given sizes (cycled), through the cores. */
template <typename Ctx, size_t N, void (*Init)(Ctx *), void (*Update)(Ctx *, const uint8 *, uint32),
          void (*Final)(uint8 *, Ctx *)>
std::string
Pieces(const std::string &msg, const std::vector<size_t> &pieces)
{
   Ctx ctx;
   Init(&ctx);
   size_t off = 0;
   // The loop ends on the offset, while i only picks the piece size. 300 bytes with {63, 2} go in
   // as four pairs, 260 bytes, and a last piece cut from 63 to 40. pieces must hold at least one
   // size and not be all zeros, or the loop would not finish. An empty message makes no Update
   // call.
   for (size_t i = 0; off < msg.size(); i++) {
      size_t n = std::min(pieces[i % pieces.size()], msg.size() - off);
      Update(&ctx, (const uint8 *)msg.data() + off, (uint32)n);
      off += n;
   }
   uint8 d[N];
   Final(d, &ctx);
   return Hex(d, N);
}

// The number is the digest length and sizes the buffer that Final writes, so it must belong to the
// same algorithm as the three functions.
const auto Sha1Pieces =
   Pieces<CryptoSHA1Context, 20, CryptoSHA1_Init, CryptoSHA1_Update, CryptoSHA1_Final>;
const auto Sha256Pieces =
   Pieces<CryptoSHA256Context, 32, CryptoSHA256_Init, CryptoSHA256_Update, CryptoSHA256_Final>;

/* Through the registry, as every caller of the library sees it. */
std::string
Digest(const char *name, const std::string &msg)
{
   const CryptoHash *hash;
   EXPECT_EQ(CryptoHash_FromString(name, &hash), 0);
   // The buffer takes its size from the registry, so one helper serves 20-byte and 32-byte
   // digests, and a wrong registered size shows up as a different hex text.
   std::vector<uint8> out(CryptoHash_GetOutputSize(hash));
   EXPECT_EQ(CryptoHash_Compute(hash, msg.data(), msg.size(), out.data(), out.size()), 0);
   return Hex(out.data(), out.size());
}

struct Vector {
   std::string message;
   const char *sha1;
   const char *sha256;
};

// 56 characters, just too many for the padding to fit into the first block. It must stay above
// kVectors, which copies it while the file's globals are being initialised in order.
const std::string kTwoBlock = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

const Vector kVectors[] = {
   {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
   {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
   {kTwoBlock, "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
    "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
   {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(CryptoSha, PublishedVectorsOfBothAlgorithms)
{
   for (const Vector &v : kVectors) {
      SCOPED_TRACE(v.message.size());
      EXPECT_EQ(Digest("SHA-1", v.message), v.sha1);
      EXPECT_EQ(Digest("SHA-256", v.message), v.sha256);
   }
}

TEST(CryptoSha, PiecesOfAnySizeGiveTheSameDigest)
{
   std::string msg;
   for (int i = 0; i < 300; i++) {
      // 37 is odd, so the byte values don't repeat within 256 bytes and the 64-byte blocks differ.
      // A skipped or swapped block would change the digest.
      msg += (char)(i * 37 + 11);
   }
   // The sizes aim at the 64-byte block edge: {63, 2} fills a block and leaves one byte over, {64}
   // never leaves a partial block, and {7, 128, 3} puts a long piece behind a few waiting bytes.
   const std::vector<std::vector<size_t>> pieceSets = {
      {1}, {63, 2}, {10, 64}, {64}, {65}, {7, 128, 3}, {300},
   };
   std::string whole1 = Sha1Pieces(msg, {msg.size()});
   std::string whole256 = Sha256Pieces(msg, {msg.size()});
   for (const auto &pieces : pieceSets) {
      SCOPED_TRACE(pieces[0]);
      EXPECT_EQ(Sha1Pieces(msg, pieces), whole1);
      EXPECT_EQ(Sha256Pieces(msg, pieces), whole256);
   }
}

TEST(CryptoSha, PaddingBoundaries)
{
   /* 55 bytes pad within the block, 56 need a block for the count, 64 a whole block. */
   struct Case {
      size_t length;
      const char *sha1;
      const char *sha256;
   } cases[] = {
      {55, "c1c8bbdc22796e28c0e15163d20899b65621d65a",
       "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {56, "c2db330f6083854c99d4b5bfb6e8f29f201be699",
       "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {64, "0098ba824b5c16427bd7a1122a5a442a25ec644d",
       "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.length);
      // Padding adds one marker byte and an 8-byte count: 55 + 9 = 64 fits one block, 56 + 9 = 65
      // takes two, and 64 puts all the padding into a second block.
      std::string msg(c.length, 'a');
      EXPECT_EQ(Digest("SHA-1", msg), c.sha1);
      EXPECT_EQ(Digest("SHA-256", msg), c.sha256);
   }
}

TEST(CryptoSha, FinalLeavesTheContextZero)
{
   CryptoSHA1Context c1;
   CryptoSHA1_Init(&c1);
   // Ten bytes don't complete a block, so they are still waiting in the context when Final runs
   // and there is message text to wipe.
   CryptoSHA1_Update(&c1, (const uint8 *)"abcdefghij", 10);
   uint8 d1[20];
   CryptoSHA1_Final(d1, &c1);
   CryptoSHA256Context c256;
   CryptoSHA256_Init(&c256);
   CryptoSHA256_Update(&c256, (const uint8 *)"abcdefghij", 10);
   uint8 d256[32];
   CryptoSHA256_Final(d256, &c256);

   // 92 is 20 + 8 + 64 and 104 is 32 + 8 + 64: state, count and one block, with nothing left for
   // alignment gaps. The comparisons below go over the raw bytes, where a gap would count too.
   EXPECT_EQ(sizeof c1, 92u);
   EXPECT_EQ(sizeof c256, 104u);
   EXPECT_EQ(std::vector<uint8>((uint8 *)&c1, (uint8 *)&c1 + sizeof c1),
             std::vector<uint8>(sizeof c1, 0));
   EXPECT_EQ(std::vector<uint8>((uint8 *)&c256, (uint8 *)&c256 + sizeof c256),
             std::vector<uint8>(sizeof c256, 0));
}

TEST(CryptoSha, TransformLeavesTheBlockUnchanged)
{
   uint8 block[64] = {0};
   for (int i = 0; i < 20; i++) {
      block[i] = (uint8)(i + 1);
   }
   uint8 copy[64];
   memcpy(copy, block, sizeof block);
   uint32 state[5];
   memcpy(state, CryptoSHA1_InitialState, sizeof state);
   CryptoSHA1_Transform(state, block);
   EXPECT_EQ(memcmp(block, copy, sizeof block), 0);
   // Makes sure the compression did run; a function that did nothing would also leave the block
   // unchanged.
   EXPECT_NE(memcmp(state, CryptoSHA1_InitialState, sizeof state), 0);

   // The compression takes any state, so zeros will do here: just the block is checked afterwards.
   uint32 state256[8] = {0};
   CryptoSHA256_Transform(state256, block);
   EXPECT_EQ(memcmp(block, copy, sizeof block), 0);
}

TEST(CryptoSha, DigestsOfFilesEqualOpensslDgst)
{
   OMBREL_REQUIRE_OPENSSL();
   ombrel_test::ScratchFolder scratch("cryptoSha");
   fs::path dir = scratch.Path();
   std::vector<size_t> lengths;
   // Gives 0, 13 and so on up to 299. The two lengths added below are 300 and 1048579, which is 3
   // bytes past a block boundary.
   for (size_t n = 0; n <= 300; n += 13) {
      lengths.push_back(n);
   }
   lengths.push_back(300);
   lengths.push_back((1 << 20) + 3);
   for (size_t n : lengths) {
      SCOPED_TRACE(n);
      std::string msg(n, '\0');
      for (size_t i = 0; i < n; i++) {
         msg[i] = (char)(i * 131 + n);
      }
      fs::path file = dir / ("m" + std::to_string(n));
      // The temporary stream closes at the end of this statement, so the file is complete before
      // openssl opens it.
      std::ofstream(file, std::ios::binary) << msg;
      for (const char *alg : {"sha1", "sha256"}) {
         // With -r openssl prints the digest first, then a blank and the file name, so the text
         // before the first blank is the digest.
         std::string out = ombrel_test::RunCapture("openssl dgst -" + std::string(alg) +
                                                   " -r " + ombrel_test::ShellQuote(file));
         std::string ours = Digest(alg[3] == '1' ? "SHA-1" : "SHA-256", msg);
         EXPECT_EQ(out.substr(0, out.find(' ')), ours) << alg;
      }
   }
}

}  // namespace
