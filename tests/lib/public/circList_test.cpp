/*
 * Exercises the intrusive circular list of circList.h on Page items that embed their links. A list
 * is nothing but a head pointer, NULL when empty, and the operations that can change the first
 * item take the head's address. The tests link pages owned by the fixture and compare the order
 * that Ids reports with the expected one.
 */
#include <vector>

#include <gtest/gtest.h>

#include "circList.h"

namespace {

// The links follow the id, so CircList_Container has to subtract the member's offset to get from a
// link to its Page.
struct Page {
   int id;
   CircListItem links;
};

/* Ids from first to last; also walks last to first and checks that both agree. */
std::vector<int>
Ids(CircListItem *head)
{
   std::vector<int> forward;
   // CircList_Next gets the head to know where the circle closes; it gives NULL after the last
   // item, which ends the walk.
   for (CircListItem *i = head; i != NULL; i = CircList_Next(i, head)) {
      forward.push_back(CircList_Container(i, Page, links)->id);
   }
   std::vector<int> backward;
   for (CircListItem *i = CircList_Last(head); i != NULL; i = CircList_Prev(i, head)) {
      backward.insert(backward.begin(), CircList_Container(i, Page, links)->id);
   }
   EXPECT_EQ(forward, backward) << "prev and next disagree";
   EXPECT_EQ(forward.size(), CircList_Size(head));
   return forward;
}

class CircListTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      for (int i = 0; i < 6; i++) {
         pages[i].id = i;
      }
   }

   CircListItem *L(int i) { return &pages[i].links; }

   Page pages[6];
   CircListItem *head = NULL;
};

TEST_F(CircListTest, EmptyListIsANullHead)
{
   EXPECT_TRUE(CircList_IsEmpty(head));
   EXPECT_EQ(nullptr, CircList_First(head));
   EXPECT_EQ(nullptr, CircList_Last(head));
   EXPECT_EQ(std::vector<int>{}, Ids(head));
}

TEST_F(CircListTest, QueueAppendsAndPushPrepends)
{
   CircList_Queue(L(1), &head);
   CircList_Queue(L(2), &head);
   CircList_Push(L(0), &head);
   CircList_Queue(L(3), &head);
   EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), Ids(head));
   EXPECT_EQ(L(0), CircList_First(head));
   EXPECT_EQ(L(3), CircList_Last(head));

   CircListItem *single = NULL;
   CircList_Push(L(4), &single);
   EXPECT_EQ((std::vector<int>{4}), Ids(single));
}

TEST_F(CircListTest, InsertBeforeTheFirstMovesTheHead)
{
   CircList_Queue(L(1), &head);
   CircList_Queue(L(3), &head);
   // This insertion leaves the head alone; the next one goes before the first item and must move
   // it. CircList_InsertAfter needs no head, since it cannot change the first item.
   CircList_InsertBefore(L(2), L(3), &head);
   CircList_InsertBefore(L(0), L(1), &head);
   EXPECT_EQ(L(0), head);
   CircList_InsertAfter(L(4), L(3));
   EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), Ids(head));
}

TEST_F(CircListTest, DeleteLeavesTheItemAlone)
{
   for (int i = 0; i < 4; i++) {
      CircList_Queue(L(i), &head);
   }
   // The steps delete the first item, a middle one, the last one and then the only one left, which
   // must reset the head to NULL.
   struct {
      int id;
      std::vector<int> left;
   } steps[] = {{0, {1, 2, 3}}, {2, {1, 3}}, {3, {1}}, {1, {}}};
   for (const auto &s : steps) {
      CircList_Delete(L(s.id), &head);
      EXPECT_EQ(s.left, Ids(head)) << "after deleting " << s.id;
      // A deleted item is linked to itself, as a list of one.
      EXPECT_EQ(L(s.id), L(s.id)->next);
      EXPECT_EQ(L(s.id), L(s.id)->prev);
   }
   EXPECT_EQ(nullptr, head);
}

TEST_F(CircListTest, SpliceAppendsAWholeList)
{
   CircListItem *other = NULL;
   // The splices cover empty onto empty, a list onto an empty head, a list onto a list, and NULL
   // onto a list.
   CircList_Splice(&head, other);
   EXPECT_EQ(nullptr, head);

   CircList_Queue(L(3), &other);
   CircList_Queue(L(4), &other);
   CircList_Splice(&head, other);
   EXPECT_EQ((std::vector<int>{3, 4}), Ids(head));

   CircListItem *front = NULL;
   CircList_Queue(L(0), &front);
   CircList_Queue(L(1), &front);
   CircList_Splice(&front, head);
   EXPECT_EQ((std::vector<int>{0, 1, 3, 4}), Ids(front));
   CircList_Splice(&front, NULL);
   EXPECT_EQ((std::vector<int>{0, 1, 3, 4}), Ids(front));
}

}  // namespace
