#include <gtest/gtest.h>

#include <string>

#include "disklib/arfsStub.h"
#include "disklib/blklstExtent.h"
#include "disklib/descriptor.h"
#include "diskLibCreate.h"
#include "disklib/nbd.h"
#include "support/disk/fakeDisk.h"

namespace {

TEST(RefusingNames, NetworkAndBlockListNamesByTheirMarks)
{
   struct Case {
      const char *name;
      bool nbd;
      bool blockList;
   } cases[] = {
      {"user@host:disk", true, false},
      {"@:", true, false},
      {"host:port@disk", false, false},   /* the ":" must follow the "@" */
      {"a:b@c:d", true, false},
      {"user@host", false, false},
      {"host:disk", false, false},
      {"/vm/disk.vmdk", false, false},
      {"blklst://object@server", false, true},
      {"BlkLst://object@server", false, true},
      {"blklst://object", false, false},
      {"xblklst://o@s", false, false},
      {"blklst://o@s:1", true, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.nbd, Nbd_IsNbdName(c.name));
      EXPECT_EQ(c.blockList, Blklst_IsBlklstName(c.name));
   }
}

TEST(RefusingNbd, OpenFailsWithTheNotImplementedError)
{
   ASSERT_TRUE(DiskLib_Init());
   DiskLibObject *extent = (DiskLibObject *)0x1;
   DiskLibError err = NbdExtentOps.Open(0, EXTENT_ACCESS_RW, "user@host:disk", "",
                                        sizeof(DiskLinkExtentNode), 0, 0, NULL, &extent);
   EXPECT_EQ(nullptr, extent);
   EXPECT_EQ(DiskLib_MakeError(DISKLIBERR_NBD, NBD_ERR_NOT_IMPLEMENTED), err);
   EXPECT_STREQ("NBD_ERR_NOT_IMPLEMENTED", DiskLib_Err2String(err));
   EXPECT_STREQ("nbd", NbdExtentOps.typeName);

   struct Case {
      uint32 code;
      const char *msgId;
      const char *text;
   } cases[] = {
      {0, "@&!*@*@(msg.nbd.NBD_ERR_SUCCESS)NBD_ERR_SUCCESS", "NBD_ERR_SUCCESS"},
      {1, "@&!*@*@(msg.nbd.NBD_ERR_GENERIC)NBD_ERR_GENERIC", "NBD_ERR_GENERIC"},
      {19, "@&!*@*@(msg.nbd.NBD_ERR_DISKLIB)NBD_ERR_DISKLIB", "NBD_ERR_DISKLIB"},
      {20, "@&!*@*@(msg.nbd.invalid)invalid NBD error code", "invalid NBD error code"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.code);
      EXPECT_STREQ(c.msgId, Nbd_ErrorMsgId(c.code));
      EXPECT_STREQ(c.text, Nbd_ErrorText(c.code));
   }
   DiskLib_Exit();
}

TEST(RefusingBlockList, ProbeRefusesAndTheServerTextsAreInOrder)
{
   fakedisk::LogCapture log;
   DescriptorKind kind;
   uint64 offset, size;
   EXPECT_EQ(DISKLIBERR_NOTSUPPORTED,
             DISKLIB_ERROR_CODE(Descriptor_GetKind("blklst://disk@server", 0, &kind, &offset,
                                                   &size)));
   EXPECT_EQ(DESCRIPTOR_BLOCK_LIST, kind);
   EXPECT_TRUE(log.Contains("The block list protocol is not supported on this platform."));

   EXPECT_STREQ("Unspecified error", BlklstExtent_ErrorText(1));
   EXPECT_STREQ("Operation timed out", BlklstExtent_ErrorText(6));
   EXPECT_STREQ("I/O Operation failed", BlklstExtent_ErrorText(27));

   DiskLibObject *extent = (DiskLibObject *)0x1;
   EXPECT_EQ(DISKLIBERR_NOTSUPPORTED,
             BlklstExtentOps.Open(0, EXTENT_ACCESS_RW, "blklst://disk@server", "",
                                  sizeof(DiskLinkExtentNode), 0, 0, NULL, &extent));
   EXPECT_EQ(nullptr, extent);
}

TEST(RefusingBlockListDeathTest, UnknownServerCodeIsABrokenInvariant)
{
   EXPECT_DEATH(BlklstExtent_ErrorText(0), "ASSERT");
   EXPECT_DEATH(BlklstExtent_ErrorText(28), "ASSERT");
}

struct ArfsTable {
   const ExtentOps *ops;
   const char *name;
   int type;
};

const ArfsTable arfsTables[] = {
   {&ArfsExtentOps, "arfs", EXTENT_ARFS},
   {&ArfsSparseExtentOps, "arfsSparse", EXTENT_ARFSSPARSE},
   {&ArfsLegacyExtentOps, "arfsLegacy", EXTENT_LEGACYARFS},
   {&ArfsLegacySparseExtentOps, "arfsLegacySparse", EXTENT_LEGACYARFSSPARSE},
   {&ArfsLegacyRDMExtentOps, "arfsLegacyRDM", EXTENT_LEGACYARFSRDM},
   {&ArfsRDMExtentOps, "arfsRDM", EXTENT_ARFSRDM},
   {&ArfsRawExtentOps, "arfsRaw", EXTENT_ARFSRAW},
   {&ArfsFlatDeltaExtentOps, "arfsFlatDelta", EXTENT_ARFSFLATDELTA},
};

TEST(RefusingArfs, EveryTableRefusesOpenAndCreate)
{
   for (const ArfsTable &t : arfsTables) {
      SCOPED_TRACE(t.name);
      EXPECT_STREQ(t.name, t.ops->typeName);
      fakedisk::LogCapture log;
      DiskLibObject *extent = (DiskLibObject *)0x1;
      EXPECT_EQ(DISKLIBERR_NOTSUPPORTED,
                t.ops->Open(0, EXTENT_ACCESS_RW, "\"x\"", ".", sizeof(DiskLinkExtentNode), 0,
                            10, NULL, &extent));
      EXPECT_EQ(nullptr, extent);
      EXPECT_EQ(1u, log.Count("ArfsExtentOpen: Arfs not supported on this product.\n"));

      DiskLibExtentCreateParam param = {};
      param.backingFile = "x";
      param.type = t.type;
      EXPECT_EQ(DISKLIBERR_NOTSUPPORTED, t.ops->CheckCreateParams(&param));
   }
   EXPECT_FALSE(ArfsStub_Probe1(NULL));
   EXPECT_FALSE(ArfsStub_Probe2(NULL));
   EXPECT_FALSE(ArfsStub_Probe3("/vm/disk.vmdk"));
   EXPECT_EQ(DISKLIBERR_NOTSUPPORTED, ArfsStub_Combine(NULL, 0, 1));
   EXPECT_EQ(DISKLIBERR_SUCCESS, ArfsStub_OpenHierarchy(NULL));
   EXPECT_EQ(DISKLIBERR_SUCCESS, ArfsStub_CloseHierarchy(NULL, TRUE));
}

TEST(RefusingArfsDeathTest, CreateCheckOfAnotherTypeIsABrokenInvariant)
{
   DiskLibExtentCreateParam param = {};
   param.type = EXTENT_FLAT;
   EXPECT_DEATH(ArfsExtent_CheckCreateParams(&param), "NOT_REACHED");
}

} // namespace
