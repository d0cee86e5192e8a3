/*
 * Makes fstatfs report another file-system type, so that size rules that depend on the
 * file system (a FAT volume holds no file of 4 GiB or more) can be tested on any volume.
 * A test program that calls SetReportedFileSystemType links the stand-in fstatfs of
 * reportedFileSystem.cpp, which answers what the real call answers but for the type.
 */
#pragma once

namespace ombrel_test {

/* Every later fstatfs reports type as its f_type; 0 gives the real type back. */
void SetReportedFileSystemType(long type);

}  // namespace ombrel_test
