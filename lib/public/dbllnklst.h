/*
 * DblLnkLst: circular doubly linked lists whose links are embedded in the listed records.
 * No locking, no global state.
 *
 * A record that can be listed embeds one DblLnkLst_Links; a list is a ring of such pairs. An
 * element alone has prev and next pointing to itself. A list head is an ordinary pair that
 * belongs to no record; the list is empty when its head is alone. Iterate from the head's
 * next until the head comes round again (DblLnkLst_ForEach); find the record from its links
 * with DblLnkLst_Container. NULL links are fatal assertions.
 */
#pragma once

#include <cstddef>

#include "basicTypes.h"

typedef struct DblLnkLst_Links {
   struct DblLnkLst_Links *prev;  /* predecessor */
   struct DblLnkLst_Links *next;  /* successor */
} DblLnkLst_Links;

typedef DblLnkLst_Links DblLnkLst;

/* The record of type 'type' whose member 'field' is the links at 'addr'. */
#define DblLnkLst_Container(addr, type, field) \
   ((type *)((char *)(addr) - offsetof(type, field)))

/* Walks every element of the list at 'head'; the current element must not be unlinked. */
#define DblLnkLst_ForEach(curr, head) \
   for ((curr) = (head)->next; (curr) != (head); (curr) = (curr)->next)

/* Walks every element; the current one may be unlinked ('nextElem' holds its successor). */
#define DblLnkLst_ForEachSafe(curr, nextElem, head) \
   for ((curr) = (head)->next, (nextElem) = (curr)->next; (curr) != (head); \
        (curr) = (nextElem), (nextElem) = (curr)->next)

/* Makes a one-element ring (also how a list head is initialised). */
void DblLnkLst_Init(DblLnkLst_Links *l);

/*
 * Joins two rings: the ring of l2 goes between l1's predecessor and l1. With l1 a list head
 * and l2 a lone element, the element becomes the list's last.
 */
void DblLnkLst_Link(DblLnkLst_Links *l1, DblLnkLst_Links *l2);

/*
 * Splits one ring in two: one from l1 up to l2's old predecessor, one from l2 up to l1's old
 * predecessor.
 */
void DblLnkLst_Unlink(DblLnkLst_Links *l1, DblLnkLst_Links *l2);

/* Takes the element out of its ring and leaves it alone. */
void DblLnkLst_Unlink1(DblLnkLst_Links *l);

/*
 * TRUE when the element shares a ring with others. Links where only one of prev and next
 * points to itself are corrupt: fatal assertion.
 */
Bool DblLnkLst_IsLinked(const DblLnkLst_Links *l);

/* Puts the element (or ring) right after the head: first of the list. */
void DblLnkLst_LinkFirst(DblLnkLst_Links *head, DblLnkLst_Links *l);

/* Puts the element (or ring) right before the head: last of the list. */
void DblLnkLst_LinkLast(DblLnkLst_Links *head, DblLnkLst_Links *l);
