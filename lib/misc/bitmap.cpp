/*
 * Sparse bitmap: a three-level radix tree over 32-bit indices.
 *
 * An index splits into i0 (bits 31-23, root slot), i1 (22-14, middle slot), i2 (13-5, leaf
 * word) and b (4-0, bit in the word). Invariants:
 *  1. A root or middle slot is CLEAR (every bit below it 0), SET (every bit 1) or the address
 *     of a child node; a leaf word holds the 32 bits themselves.
 *  2. count[0] and count[1] of a node are the numbers of its slots that are uniformly 0 and
 *     uniformly 1; neither exceeds SLOTS.
 *  3. No middle or leaf node is uniform: when every slot of one becomes the same uniform
 *     value, the node is freed and its parent slot takes that value. A node is made only when
 *     a bit under a uniform slot must change.
 * Slots that hold node addresses are pointer-sized, so the tree is valid on 64-bit hosts.
 */
#include <cstdlib>

#include "bitmap.h"
#include "util_alloc.h"
#include "checks.h"

namespace {

constexpr uint32 SLOTS = 512;
constexpr uintptr_t CLEAR = 0;
constexpr uintptr_t SET = ~static_cast<uintptr_t>(0);
constexpr uint32 WORD_CLEAR = 0;
constexpr uint32 WORD_SET = 0xFFFFFFFFu;

struct BitmapLeaf {
   uint16 count[2];
   uint32 words[SLOTS];
};

}  // namespace

/* The root and the middle nodes. */
struct BitmapNode {
   uint16 count[2];
   uintptr_t slots[SLOTS];
};

namespace {

inline uint32 I0(uint32 index) { return index >> 23; }
inline uint32 I1(uint32 index) { return (index >> 14) & (SLOTS - 1); }
inline uint32 I2(uint32 index) { return (index >> 5) & (SLOTS - 1); }
inline uint32 Bit(uint32 index) { return index & 31; }

inline Bool
IsUniform(uintptr_t slot)
{
   return slot == CLEAR || slot == SET;
}

inline BitmapNode *
NodeAt(uintptr_t slot)
{
   return reinterpret_cast<BitmapNode *>(slot);
}

inline BitmapLeaf *
LeafAt(uintptr_t slot)
{
   return reinterpret_cast<BitmapLeaf *>(slot);
}

BitmapNode *
NewNode(uintptr_t fill)
{
   BitmapNode *n = static_cast<BitmapNode *>(Util_SafeMalloc(sizeof *n));
   for (uint32 i = 0; i < SLOTS; i++) {
      n->slots[i] = fill;
   }
   n->count[0] = fill == CLEAR ? SLOTS : 0;
   n->count[1] = fill == SET ? SLOTS : 0;
   return n;
}

BitmapLeaf *
NewLeaf(uint32 fill)
{
   BitmapLeaf *l = static_cast<BitmapLeaf *>(Util_SafeMalloc(sizeof *l));
   for (uint32 i = 0; i < SLOTS; i++) {
      l->words[i] = fill;
   }
   l->count[0] = fill == WORD_CLEAR ? SLOTS : 0;
   l->count[1] = fill == WORD_SET ? SLOTS : 0;
   return l;
}

/*
 * Replaces the uniform slot of 'parent' by a child filled with its value; the parent loses
 * one uniform slot of that value.
 */
void
Expand(BitmapNode *parent, uint32 i, Bool isLeaf)
{
   uintptr_t slot = parent->slots[i];
   int k = slot == SET ? 1 : 0;
   ASSERT(parent->count[k] > 0);
   parent->count[k]--;
   if (isLeaf) {
      parent->slots[i] = reinterpret_cast<uintptr_t>(NewLeaf(slot == SET ? WORD_SET : WORD_CLEAR));
   } else {
      parent->slots[i] = reinterpret_cast<uintptr_t>(NewNode(slot));
   }
}

/* The leaf word that holds index, with uniform slots on the way standing for whole words. */
uint32
FetchWord(const BitmapNode *root, uint32 index)
{
   uintptr_t s0 = root->slots[I0(index)];
   if (IsUniform(s0)) {
      return s0 == SET ? WORD_SET : WORD_CLEAR;
   }
   uintptr_t s1 = NodeAt(s0)->slots[I1(index)];
   if (IsUniform(s1)) {
      return s1 == SET ? WORD_SET : WORD_CLEAR;
   }
   return LeafAt(s1)->words[I2(index)];
}

}  // namespace

Bitmap *
Bitmap_Create(void)
{
   return NewNode(CLEAR);
}

void
Bitmap_Destroy(Bitmap **bitmap)
{
   ASSERT(bitmap != NULL);
   BitmapNode *root = *bitmap;
   ASSERT(root != NULL);
   for (uint32 i = 0; i < SLOTS; i++) {
      if (IsUniform(root->slots[i])) {
         continue;
      }
      BitmapNode *mid = NodeAt(root->slots[i]);
      for (uint32 j = 0; j < SLOTS; j++) {
         if (!IsUniform(mid->slots[j])) {
            free(LeafAt(mid->slots[j]));
         }
      }
      free(mid);
   }
   free(root);
   *bitmap = NULL;
}

Bool
Bitmap_Test(const Bitmap *bitmap, uint32 index)
{
   ASSERT(bitmap != NULL);
   return (FetchWord(bitmap, index) >> Bit(index)) & 1u;
}

Bool
Bitmap_Set(Bitmap *bitmap, uint32 index, Bool value)
{
   ASSERT(bitmap != NULL);
   BitmapNode *root = bitmap;
   uintptr_t same = value ? SET : CLEAR;

   uint32 i0 = I0(index);
   if (root->slots[i0] == same) {
      return value;
   }
   if (IsUniform(root->slots[i0])) {
      Expand(root, i0, FALSE);
   }
   BitmapNode *mid = NodeAt(root->slots[i0]);

   uint32 i1 = I1(index);
   if (mid->slots[i1] == same) {
      return value;
   }
   if (IsUniform(mid->slots[i1])) {
      Expand(mid, i1, TRUE);
   }
   BitmapLeaf *leaf = LeafAt(mid->slots[i1]);

   uint32 *word = &leaf->words[I2(index)];
   uint32 mask = 1u << Bit(index);
   Bool old = (*word & mask) != 0;
   if (old == value) {
      return value;
   }
   uint32 before = *word;
   *word ^= mask;
   if (before == WORD_CLEAR || before == WORD_SET) {
      int k = before == WORD_SET ? 1 : 0;
      ASSERT(leaf->count[k] > 0);
      leaf->count[k]--;
      return old;
   }
   if (*word != WORD_CLEAR && *word != WORD_SET) {
      return old;
   }

   /* The word became uniform: collapse every level that is now uniform (invariant 3). */
   int k = *word == WORD_SET ? 1 : 0;
   leaf->count[k]++;
   ASSERT(leaf->count[k] <= SLOTS);
   if (leaf->count[k] < SLOTS) {
      return old;
   }
   free(leaf);
   mid->slots[i1] = k ? SET : CLEAR;
   mid->count[k]++;
   ASSERT(mid->count[k] <= SLOTS);
   if (mid->count[k] < SLOTS) {
      return old;
   }
   free(mid);
   root->slots[i0] = k ? SET : CLEAR;
   root->count[k]++;
   ASSERT_BUG(22264, root->count[k] <= SLOTS);
   return old;
}

/*
 * Uniform slots are skipped (or answered) as a whole rather than word by word: a search
 * across a mostly empty bitmap would otherwise read 2^27 words.
 */
uint32
Bitmap_FindNext(const Bitmap *bitmap, uint32 start, Bool value)
{
   ASSERT(bitmap != NULL);
   uintptr_t same = value ? SET : CLEAR;
   uint64 pos = static_cast<uint64>(start) + 1;

   while (pos <= UINT32_MAX) {
      uint32 index = static_cast<uint32>(pos);
      uintptr_t s0 = bitmap->slots[I0(index)];
      if (IsUniform(s0)) {
         if (s0 == same) {
            return index;
         }
         pos = (static_cast<uint64>(I0(index)) + 1) << 23;
         continue;
      }
      uintptr_t s1 = NodeAt(s0)->slots[I1(index)];
      if (IsUniform(s1)) {
         if (s1 == same) {
            return index;
         }
         pos = ((pos >> 14) + 1) << 14;
         continue;
      }
      uint32 word = LeafAt(s1)->words[I2(index)];
      uint32 candidates = (value ? word : ~word) & (WORD_SET << Bit(index));
      if (candidates != 0) {
         return (index & ~31u) | static_cast<uint32>(__builtin_ctz(candidates));
      }
      pos = ((pos >> 5) + 1) << 5;
   }
   return start;
}

size_t
Bitmap_MemoryBytes(const Bitmap *bitmap)
{
   ASSERT(bitmap != NULL);
   size_t bytes = sizeof(BitmapNode);
   for (uint32 i = 0; i < SLOTS; i++) {
      if (IsUniform(bitmap->slots[i])) {
         continue;
      }
      const BitmapNode *mid = NodeAt(bitmap->slots[i]);
      bytes += sizeof(BitmapNode);
      for (uint32 j = 0; j < SLOTS; j++) {
         if (!IsUniform(mid->slots[j])) {
            bytes += sizeof(BitmapLeaf);
         }
      }
   }
   return bytes;
}
