/*
 * Circular lists with a head pointer: the links {prev, next} are embedded in the listed
 * records, the list is the pointer to its first element and NULL when empty. The first
 * element's prev is the last element. All operations are inline; none locks.
 *
 * A walk from first to last:  for (i = head; i != NULL; i = CircList_Next(i, head))
 * and from last to first:     for (i = CircList_Last(head); i != NULL; i = CircList_Prev(i, head))
 * Use CircList_Container to reach the record from its links. An element is in at most one
 * list per links member; inserting one that is already listed corrupts both lists.
 */
#pragma once

#include <cstddef>

#include "checks.h"
#include "basicTypes.h"

typedef struct CircListItem {
   struct CircListItem *prev;
   struct CircListItem *next;
} CircListItem;

/* The record of type 'type' whose member 'field' is the links at 'item'. */
#define CircList_Container(item, type, field) \
   ((type *)((char *)(item) - offsetof(type, field)))

static inline Bool
CircList_IsEmpty(const CircListItem *head)
{
   return head == NULL;
}

static inline CircListItem *
CircList_First(CircListItem *head)
{
   return head;
}

static inline CircListItem *
CircList_Last(CircListItem *head)
{
   return head != NULL ? head->prev : NULL;
}

/* The element after item, or NULL when item is the last of the list at head. */
static inline CircListItem *
CircList_Next(const CircListItem *item, const CircListItem *head)
{
   ASSERT(item != NULL);
   return item->next != head ? item->next : NULL;
}

/* The element before item, or NULL when item is the first. */
static inline CircListItem *
CircList_Prev(const CircListItem *item, const CircListItem *head)
{
   ASSERT(item != NULL);
   return item != head ? item->prev : NULL;
}

/* Puts item right after pos (pos is in a list; the head does not move). */
static inline void
CircList_InsertAfter(CircListItem *item, CircListItem *pos)
{
   ASSERT(item != NULL && pos != NULL);
   item->prev = pos;
   item->next = pos->next;
   pos->next->prev = item;
   pos->next = item;
}

/* Makes item the first element of the list *headp. */
static inline void
CircList_Push(CircListItem *item, CircListItem **headp)
{
   ASSERT(item != NULL && headp != NULL);
   if (*headp == NULL) {
      item->prev = item;
      item->next = item;
   } else {
      CircList_InsertAfter(item, (*headp)->prev);
   }
   *headp = item;
}

/* Makes item the last element of the list *headp. */
static inline void
CircList_Queue(CircListItem *item, CircListItem **headp)
{
   ASSERT(item != NULL && headp != NULL);
   if (*headp == NULL) {
      item->prev = item;
      item->next = item;
      *headp = item;
   } else {
      CircList_InsertAfter(item, (*headp)->prev);
   }
}

/* Puts item right before pos, which is in the list *headp; before the first, item is first. */
static inline void
CircList_InsertBefore(CircListItem *item, CircListItem *pos, CircListItem **headp)
{
   ASSERT(item != NULL && pos != NULL && headp != NULL && *headp != NULL);
   CircList_InsertAfter(item, pos->prev);
   if (pos == *headp) {
      *headp = item;
   }
}

/* Takes item out of the list *headp; item is left a ring of its own. */
static inline void
CircList_Delete(CircListItem *item, CircListItem **headp)
{
   ASSERT(item != NULL && headp != NULL && *headp != NULL);
   if (item->next == item) {
      ASSERT(*headp == item);
      *headp = NULL;
   } else {
      item->prev->next = item->next;
      item->next->prev = item->prev;
      if (*headp == item) {
         *headp = item->next;
      }
   }
   item->prev = item;
   item->next = item;
}

/* Appends the whole list 'other' (its first element, or NULL) to the end of *headp. */
static inline void
CircList_Splice(CircListItem **headp, CircListItem *other)
{
   ASSERT(headp != NULL);
   if (other == NULL) {
      return;
   }
   if (*headp == NULL) {
      *headp = other;
      return;
   }
   CircListItem *last = (*headp)->prev;
   CircListItem *otherLast = other->prev;
   last->next = other;
   other->prev = last;
   otherLast->next = *headp;
   (*headp)->prev = otherLast;
}

/* The number of elements; walks the list. */
static inline size_t
CircList_Size(const CircListItem *head)
{
   size_t n = 0;
   for (const CircListItem *i = head; i != NULL; i = CircList_Next(i, head)) {
      n++;
   }
   return n;
}
