/*
 * Checks a circular doubly linked list whose links are embedded in the elements and whose head is
 * a bare links node. Elements must be initialised before they are linked, which the fixture does
 * for the head and four items. After changing a ring, most tests compare the ids that Walk reads
 * in both directions, so a wrong prev pointer is caught as well as a wrong next.
 */
#include <vector>

#include <gtest/gtest.h>

#include "dbllnklst.h"

namespace {

const char *const kAssert = "ASSERT lib/misc/dbllnklst:[0-9]+";

// The links follow the id, so DblLnkLst_Container has to subtract a real offset to get back to the
// item.
struct Item {
   int id;
   DblLnkLst_Links links;
};

/* The ids met walking next from head, then walking prev, which must be the reverse. */
std::vector<int>
Walk(DblLnkLst_Links *head)
{
   // Every node but the head must sit inside an Item, because its id is read through the
   // container.
   std::vector<int> forward;
   DblLnkLst_Links *l;
   DblLnkLst_ForEach(l, head) {
      forward.push_back(DblLnkLst_Container(l, Item, links)->id);
   }
   std::vector<int> backward;
   for (l = head->prev; l != head; l = l->prev) {
      // Inserting at the front turns the backward walk round, so both vectors should be equal.
      backward.insert(backward.begin(), DblLnkLst_Container(l, Item, links)->id);
   }
   EXPECT_EQ(forward, backward) << "prev and next disagree";
   return forward;
}

class DblLnkLstTest : public ::testing::Test {
protected:
   // Ids are the index plus one: items[0] is 1 and items[3] is 4.
   void SetUp() override
   {
      DblLnkLst_Init(&head);
      for (int i = 0; i < 4; i++) {
         items[i].id = i + 1;
         DblLnkLst_Init(&items[i].links);
      }
   }

   DblLnkLst_Links head;
   Item items[4];
};

TEST_F(DblLnkLstTest, LinkLastKeepsInsertionOrderAndUnlink1TakesOneOut)
{
   for (int i = 0; i < 3; i++) {
      DblLnkLst_LinkLast(&head, &items[i].links);
   }
   EXPECT_EQ((std::vector<int>{1, 2, 3}), Walk(&head));

   DblLnkLst_Unlink1(&items[1].links);
   EXPECT_EQ((std::vector<int>{1, 3}), Walk(&head));
   EXPECT_FALSE(DblLnkLst_IsLinked(&items[1].links));
   // An element taken out points to itself again, which is what makes it count as unlinked and
   // ready for linking.
   EXPECT_EQ(&items[1].links, items[1].links.next);
   EXPECT_TRUE(DblLnkLst_IsLinked(&items[0].links));
}

TEST_F(DblLnkLstTest, LinkFirstPutsEachElementAtTheFront)
{
   for (int i = 0; i < 3; i++) {
      DblLnkLst_LinkFirst(&head, &items[i].links);
   }
   EXPECT_EQ((std::vector<int>{3, 2, 1}), Walk(&head));
}

TEST_F(DblLnkLstTest, LinkJoinsRingsAndUnlinkSplitsThemAgain)
{
   DblLnkLst_Links other;
   DblLnkLst_Init(&other);
   DblLnkLst_LinkLast(&head, &items[0].links);
   DblLnkLst_LinkLast(&head, &items[1].links);
   DblLnkLst_LinkLast(&other, &items[2].links);
   DblLnkLst_LinkLast(&other, &items[3].links);

   /* The ring of 'other' goes in front of items[1]: 1, other, 3, 4, 2. */
   DblLnkLst_Link(&items[1].links, &other);
   // Collects raw links instead of calling Walk, since other is now in the ring and has no Item
   // around it.
   std::vector<DblLnkLst_Links *> ring;
   for (DblLnkLst_Links *l = head.next; l != &head; l = l->next) {
      ring.push_back(l);
   }
   EXPECT_EQ((std::vector<DblLnkLst_Links *>{&items[0].links, &other, &items[2].links,
                                             &items[3].links, &items[1].links}),
             ring);

   // Given the same two nodes, Unlink cuts the ring where Link joined it, and each head keeps its
   // own elements.
   DblLnkLst_Unlink(&items[1].links, &other);
   EXPECT_EQ((std::vector<int>{1, 2}), Walk(&head));
   EXPECT_EQ((std::vector<int>{3, 4}), Walk(&other));
}

TEST_F(DblLnkLstTest, ForEachSafeSurvivesUnlinkingTheCurrentElement)
{
   for (int i = 0; i < 4; i++) {
      DblLnkLst_LinkLast(&head, &items[i].links);
   }
   DblLnkLst_Links *cur;
   DblLnkLst_Links *next;
   // The successor is held in next before the body runs; after Unlink1, cur->next leads back to
   // cur and the walk would not advance.
   DblLnkLst_ForEachSafe(cur, next, &head) {
      if (DblLnkLst_Container(cur, Item, links)->id % 2 == 0) {
         DblLnkLst_Unlink1(cur);
      }
   }
   EXPECT_EQ((std::vector<int>{1, 3}), Walk(&head));
}

TEST_F(DblLnkLstTest, HalfSelfLinkedElementIsFatal)
{
   DblLnkLst_LinkLast(&head, &items[0].links);
   // Linked in one direction and self-linked in the other is neither of the two valid states, so
   // IsLinked must stop instead of answering.
   items[0].links.prev = &items[0].links;   /* next still points to the head */
   EXPECT_EXIT((void)DblLnkLst_IsLinked(&items[0].links), ::testing::ExitedWithCode(255), kAssert);
   EXPECT_EXIT(DblLnkLst_Init(NULL), ::testing::ExitedWithCode(255), kAssert);
}

}  // namespace
