/*
 * Token scanning, strict number parsing and size texts for people.
 * Returned strings are heap blocks owned by the caller (free()).
 */
#pragma once

#include "vm_basic_types.h"

char *StrUtil_GetNextToken(unsigned int *index, const char *str, const char *delimiters);
Bool StrUtil_StrToInt(int32 *out, const char *str);
Bool StrUtil_StrToUint(uint32 *out, const char *str);
Bool StrUtil_StrToInt64(int64 *out, const char *str);
Bool StrUtil_GetNextIntToken(int32 *out, unsigned int *index, const char *str, const char *delimiters);
Bool StrUtil_GetNextUintToken(uint32 *out, unsigned int *index, const char *str, const char *delimiters);
Bool StrUtil_GetNextInt64Token(int64 *out, unsigned int *index, const char *str, const char *delimiters);
char *StrUtil_FormatSizeInBytes(uint64 size);
