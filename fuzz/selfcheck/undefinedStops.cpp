/*
 * A target with undefined behaviour on its first input: its bounded run must fail, showing
 * that the fuzz tree stops on a sanitizer report instead of printing it and going on.
 */
#include <climits>
#include <cstddef>
#include <cstdint>

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *, size_t size)
{
   volatile int largest = INT_MAX;
   volatile int sum = largest + (int)(size % 2) + 1;   /* signed overflow */
   return sum == 0 ? 1 : 0;
}
