/*
 * Debug dump of a page cache into the log: pages with their flags and waiters, the page
 * cache list and the read-ahead list. Nothing in the library calls the whole-cache dump;
 * the read path dumps a page when a read has to wait for a write.
 */
#include <cstdio>
#include <cstring>

#include "dataCache.h"
#include "log.h"
#include "util.h"

#define LGPFX "DISKLIB-CACHE :"

namespace {

const size_t LINE_BYTES = 4136;

/* A log line under construction; a line that would overflow is logged and continued. */
struct DumpLine {
   char text[LINE_BYTES];
   size_t len = 0;

   DumpLine() { text[0] = '\0'; }
   // An empty line logs nothing, so a caller may flush at any point, and AddList prints no line
   // for an empty list.
   void Flush()
   {
      if (len > 0) {
         Log(LGPFX "%s\n", text);
      }
      len = 0;
      text[0] = '\0';
   }
   void Add(const char *piece)
   {
      size_t n = strlen(piece);
      // Keeps one byte for the terminator. With 4130 characters held, a piece of 6 reaches 4136,
      // so the old line is logged and the new one starts with four spaces. That inner Add finds an
      // empty line, so it cannot flush again.
      if (len + n >= LINE_BYTES) {
         Flush();
         Add("    ");
      }
      n = MIN(n, LINE_BYTES - 1 - len);
      memcpy(text + len, piece, n);
      len += n;
      text[len] = '\0';
   }
};

// A page 12 with flags 0x0B and one waiting read of 8 sectors from 100 prints as "12:CHV [ R:100:8
// ]". The QUEUED and RUN flags have no letter here.
void
AddPage(DumpLine *line, const DataCachePage *page)
{
   static const struct {
      uint32 flag;
      char letter;
   } letters[] = {
      {DATACACHE_PAGE_C, 'C'}, {DATACACHE_PAGE_H, 'H'}, {DATACACHE_PAGE_B, 'B'},
      {DATACACHE_PAGE_V, 'V'}, {DATACACHE_PAGE_R, 'R'}, {DATACACHE_PAGE_F, 'F'},
   };
   char piece[64];
   snprintf(piece, sizeof piece, "%llu:", (unsigned long long)page->pageNumber);
   line->Add(piece);
   for (const auto &l : letters) {
      if (page->flags & l.flag) {
         char one[2] = {l.letter, '\0'};
         line->Add(one);
      }
   }
   if (page->waitQueue == NULL) {
      return;
   }
   line->Add(" [");
   for (CircListItem *i = page->waitQueue; i != NULL; i = CircList_Next(i, page->waitQueue)) {
      const DataCacheWaiter *w = CircList_Container(i, DataCacheWaiter, links);
      line->Add(w->request != NULL && w->request->read ? " R" : " W");
      // A waiter without a request has no range left to print and shows as a bare W.
      if (w->request != NULL) {
         snprintf(piece, sizeof piece, ":%llu:%llu",
                  (unsigned long long)w->request->startSector,
                  (unsigned long long)w->request->numSectors);
         line->Add(piece);
      }
   }
   line->Add(" ]");
}

// Walks listLinks, so head must belong to a list threaded through that field, not the hash or the
// I/O queue. The closing flush leaves the line empty for the next list.
void
AddList(DumpLine *line, CircListItem *head)
{
   for (CircListItem *i = head; i != NULL; i = CircList_Next(i, head)) {
      if (i != head) {
         line->Add("    ");
      }
      AddPage(line, CircList_Container(i, DataCachePage, listLinks));
   }
   line->Flush();
}

const char *
NameOf(const DataCache *cache)
{
   return cache->name != NULL ? cache->name : "";
}

// Shared by the dumps of all handles and advanced only when the handle has a cache.
uint32 dumpCalls;

} // namespace

void
DataCacheDebug_DumpPage(DataCache *cache, int number, const DataCachePage *page,
                        const char *text)
{
   DumpLine line;
   char head[LINE_BYTES];
   snprintf(head, sizeof head, "%d: %s: %s: ", number, text, NameOf(cache));
   line.Add(head);
   AddPage(&line, page);
   line.Flush();
}

void
DataCacheDebug_Dump(DiskLibHandle handle, DataCachePage *page, const char *text)
{
   DataCache *cache = handle != NULL ? handle->dataCache : NULL;
   // The count is tested before it is advanced, so the first dump tests 0 and would be logged as
   // number 1.
   if (cache == NULL || !Util_IsRoundCount(dumpCalls++)) {
      return;
   }
   Log("\n");
   Log(LGPFX "%d: Page cache %s\n", (int)dumpCalls, NameOf(cache));
   if (page != NULL) {
      DataCacheDebug_DumpPage(cache, (int)dumpCalls, page, text != NULL ? text : "");
   }
   DumpLine line;
   Log(LGPFX "Page cache list\n");
   AddList(&line, cache->cList.head);
   Log(LGPFX "Page read ahead list\n");
   AddList(&line, cache->rList.head);
}
