/*
 * Checks how disk library errors are packed into 32 bits and turned into text. The low byte holds
 * the code and the bits above it a sub-code, often one from a lower layer. The tests first build
 * errors from file, errno and asynchronous I/O results, then look up names and messages for the
 * library's own codes, for codes out of range and for codes whose text a lower layer supplies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <zlib.h>

#include "aioMgr.h"
#include "cryptoError.h"
#include "diskLib.h"
#include "file.h"
#include "fileIO.h"
#include "keySafe.h"

namespace {

// Lower-layer errors that have a counterpart, such as ENOENT, become a plain library code; the
// others keep their category and carry the original value as the sub-code.
TEST(DiskLibError, PacksCodesAndConvertsLowerLayers)
{
   // The sub-code's position depends on the category: INVAL shifts 5 by 8 bits to give 0x501,
   // FILEIO shifts 9 by 12 to give 0x9008, and SYSTEM shifts ENOSPC, 28, by 16 to give 0x1C0009.
   // NBD has room for 24 bits, so 0x12345678 loses its top byte.
   const struct { const char *what; DiskLibError got; DiskLibError want; } cases[] = {
      {"FILEIO not found", DiskLib_MakeError(DISKLIBERR_FILEIO, 6), DISKLIBERR_FILENOTFOUND},
      {"FILEIO exists", DiskLib_MakeError(DISKLIBERR_FILEIO, 3), DISKLIBERR_FILEEXISTS},
      {"FILEIO no permission", DiskLib_MakeError(DISKLIBERR_FILEIO, 7), DISKLIBERR_FILENOPERMISSION},
      {"FILEIO fBig", DiskLib_MakeError(DISKLIBERR_FILEIO, 9), 0x9008},
      {"FILEIO success", DiskLib_MakeErrorFromFileIO(0), DISKLIBERR_SUCCESS},
      {"SYSTEM ENOSPC", DiskLib_MakeError(DISKLIBERR_SYSTEM, ENOSPC), 0x1C0009},
      {"errno ENOENT", DiskLib_MakeErrorFromErrno(ENOENT), DISKLIBERR_FILENOTFOUND},
      {"errno EACCES", DiskLib_MakeErrorFromErrno(EACCES), DISKLIBERR_FILENOPERMISSION},
      {"errno EEXIST", DiskLib_MakeErrorFromErrno(EEXIST), DISKLIBERR_FILEEXISTS},
      {"errno EMFILE", DiskLib_MakeErrorFromErrno(EMFILE), DISKLIBERR_TOOMANYOPENFILES},
      {"errno 0", DiskLib_MakeErrorFromErrno(0), DISKLIBERR_SUCCESS},
      {"AIO success", DiskLib_MakeErrorFromAIO(AIOMGR_ERROR_SUCCESS | 0x50), DISKLIBERR_SUCCESS},
      {"AIO errno", DiskLib_MakeErrorFromAIO(EACCES << 8 | AIOMGR_ERROR_ERRNO), DISKLIBERR_FILENOPERMISSION},
      {"AIO errno other", DiskLib_MakeErrorFromAIO(EIO << 8 | AIOMGR_ERROR_ERRNO), (uint32)EIO << 16 | DISKLIBERR_SYSTEM},
      {"AIO fileio", DiskLib_MakeErrorFromAIO(6 << 4 | AIOMGR_ERROR_FILEIO), DISKLIBERR_FILENOTFOUND},
      {"AIO remote", DiskLib_MakeErrorFromAIO(0x1237), 0x1237u << 8 | DISKLIBERR_NBD},
      {"AIO rdonly", DiskLib_MakeErrorFromAIO(AIOMGR_ERROR_RDONLY), DISKLIBERR_RDONLY},
      {"AIO eof", DiskLib_MakeErrorFromAIO(AIOMGR_ERROR_EOF), 0x907},
      {"IOMGR via MakeError", DiskLib_MakeError(DISKLIBERR_IOMGR, AIOMGR_ERROR_EOF), 0x907},
      {"NBD keeps 24 bits", DiskLib_MakeError(DISKLIBERR_NBD, 0x12345678), 0x34567800u | DISKLIBERR_NBD},
      {"plain code", DiskLib_MakeError(DISKLIBERR_INVAL, 5), 0x501},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.want, c.got) << c.what;
   }
}

TEST(DiskLibError, FileIOGenericAndAIOFileIOTakeTheCurrentErrno)
{
   // FILEIO_ERROR names no cause of its own, so errno is read during the conversion and must be
   // set directly before each call.
   errno = EEXIST;
   EXPECT_EQ(DISKLIBERR_FILEEXISTS, DiskLib_MakeErrorFromFileIO(FILEIO_ERROR));
   errno = ENOSPC;
   EXPECT_EQ(0x1C0009u, DiskLib_MakeErrorFromAIO(FILEIO_ERROR << 4 | AIOMGR_ERROR_FILEIO));
}

TEST(DiskLibError, EveryOwnCodeHasItsNameAndMessageIdentifier)
{
   // These categories do not follow the pattern of name plus own text checked below, so the loop
   // skips them.
   const uint32 delegated[] = {DISKLIBERR_IOMGR, DISKLIBERR_FILEIO, DISKLIBERR_SYSTEM,
                               DISKLIBERR_CRYPTO, DISKLIBERR_KEYSAFE, DISKLIBERR_ZLIB, DISKLIBERR_NBD,
                               DISKLIBERR_BLKLST, DISKLIBERR_THIRDPARTY};
   for (uint32 code = 0; code < DISKLIBERR_NUM_CODES; code++) {
      if (std::find(std::begin(delegated), std::end(delegated), code) != std::end(delegated)) {
         continue;
      }
      SCOPED_TRACE(code);
      const std::string prefix = std::string("@&!*@*@(msg.disklib.") + DiskLib_Err2Name(code) + ")";
      const std::string msg = DiskLib_Err2MsgString(code);
      // rfind with position 0 can only match at the start, so this demands that the message begins
      // with the identifier. What follows it must equal the plain text.
      ASSERT_EQ(0u, msg.rfind(prefix, 0)) << msg;
      EXPECT_EQ(msg.substr(prefix.size()), DiskLib_Err2String(code));
      EXPECT_NE("", std::string(DiskLib_Err2String(code)));
   }
   EXPECT_STREQ("@&!*@*@(msg.disklib.FILENOTFOUND)The system cannot find the file specified",
                DiskLib_Err2MsgString(DISKLIBERR_FILENOTFOUND));
   EXPECT_STREQ("CID_MISMATCH", DiskLib_Err2Name(19));
   EXPECT_STREQ("UPDATEGEN", DiskLib_Err2Name(57));
   EXPECT_STREQ("The operation completed successfully", DiskLib_Err2String(0));
   // The sub-code 0x12 above the low byte does not change the text of one of the library's own
   // codes.
   EXPECT_STREQ("Generation update error.", DiskLib_Err2String(0x1200 | 57));
}

TEST(DiskLibError, OutOfRangeCodesGiveInvalidTexts)
{
   EXPECT_STREQ("UNKNOWN", DiskLib_Err2Name(58));
   // The name comes from the low byte alone: 0x1C0009 is looked up as 9, while 58 and 200 fit in
   // that byte and are themselves out of range.
   EXPECT_STREQ("SYSTEM", DiskLib_Err2Name(0x1C0009));
   EXPECT_STREQ("@&!*@*@(msg.disklib.invalid)Invalid Disklib error", DiskLib_Err2MsgString(200));
   EXPECT_STREQ("Invalid Disklib error", DiskLib_Err2String(200));
   EXPECT_STREQ("Invalid Disklib error", DiskLib_Err2String(58));
}

// Most expected texts are fetched from the lower layer itself, so the test holds whatever their
// wording is.
TEST(DiskLibError, DelegatedCodesShowTheLowerLayersText)
{
   EXPECT_STREQ(Err_ErrnoText(ENOSPC), DiskLib_Err2String(DiskLib_MakeErrorFromErrno(ENOSPC)));
   EXPECT_STREQ(FileIO_MsgError(FILEIO_WRITE_ERROR_FBIG),
                DiskLib_Err2MsgString(DiskLib_MakeErrorFromFileIO(FILEIO_WRITE_ERROR_FBIG)));
   EXPECT_STREQ(AIOMgr_ErrorMsg(AIOMGR_ERROR_EOF),
                DiskLib_Err2MsgString(DiskLib_MakeErrorFromAIO(AIOMGR_ERROR_EOF)));
   EXPECT_STREQ("Read beyond the end of file",
                DiskLib_Err2String(DiskLib_MakeErrorFromAIO(AIOMGR_ERROR_EOF)));
   EXPECT_STREQ(CryptoError_ToMsgString(2), DiskLib_Err2MsgString(DiskLib_MakeError(DISKLIBERR_CRYPTO, 2)));
   EXPECT_STREQ(KeySafeError_ToMsgString(3),
                DiskLib_Err2MsgString(DiskLib_MakeError(DISKLIBERR_KEYSAFE, 3)));
   // Z_DATA_ERROR is negative, -3, and only its low 24 bits fit above the code, so the sign has to
   // be recovered before zlib is asked for the text.
   EXPECT_STREQ(zError(Z_DATA_ERROR),
                DiskLib_Err2String(DiskLib_MakeError(DISKLIBERR_ZLIB, (uint32)Z_DATA_ERROR)));
   /* zlib's text table has no bounds check: a foreign sub-code keeps the category text. */
   EXPECT_STREQ("XXX zlib error should follow", DiskLib_Err2String(DISKLIBERR_ZLIB | 100 << 8));
   // Third-party sub-codes are told apart as well: 11 has a text, while 14 is reported as invalid.
   EXPECT_STREQ("A system call failed:", DiskLib_Err2String(DISKLIBERR_THIRDPARTY | 11 << 8));
   EXPECT_STREQ("invalid V2IErr", DiskLib_Err2String(DISKLIBERR_THIRDPARTY | 14 << 8));
}

} // namespace
