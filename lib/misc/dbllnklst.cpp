/*
 * Circular doubly linked lists with embedded links.
 *
 * Link and Unlink are the same four-pointer splice: joining two rings and splitting one are
 * one operation seen from either side, which is why both keep the exact order of steps.
 */
#include "dbllnklst.h"
#include "checks.h"

void
DblLnkLst_Init(DblLnkLst_Links *l)
{
   ASSERT(l != NULL);
   l->prev = l;
   l->next = l;
}

void
DblLnkLst_Link(DblLnkLst_Links *l1, DblLnkLst_Links *l2)
{
   ASSERT(l1 != NULL);
   ASSERT(l2 != NULL);
   DblLnkLst_Links *t = l1->prev;
   t->next = l2;
   l1->prev = l2->prev;
   l1->prev->next = l1;
   l2->prev = t;
}

void
DblLnkLst_Unlink(DblLnkLst_Links *l1, DblLnkLst_Links *l2)
{
   ASSERT(l1 != NULL);
   ASSERT(l2 != NULL);
   DblLnkLst_Links *t = l1->prev;
   l1->prev = l2->prev;
   l1->prev->next = l1;
   l2->prev = t;
   t->next = l2;
}

void
DblLnkLst_Unlink1(DblLnkLst_Links *l)
{
   ASSERT(l != NULL);
   DblLnkLst_Unlink(l, l->next);
}

Bool
DblLnkLst_IsLinked(const DblLnkLst_Links *l)
{
   ASSERT(l != NULL);
   /* A half-self-linked element means the ring was corrupted. */
   ASSERT((l->prev == l) == (l->next == l));
   return l->prev != l;
}

void
DblLnkLst_LinkFirst(DblLnkLst_Links *head, DblLnkLst_Links *l)
{
   ASSERT(head != NULL);
   ASSERT(l != NULL);
   DblLnkLst_Link(head->next, l);
}

void
DblLnkLst_LinkLast(DblLnkLst_Links *head, DblLnkLst_Links *l)
{
   ASSERT(head != NULL);
   ASSERT(l != NULL);
   DblLnkLst_Link(head, l);
}
