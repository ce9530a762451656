// The process table: every process with its identity, paths, memory, threads and CPU time, read
// from the kernel's process file system in one pass.
//
// JorvGetProcessInfo(sortKind, count, descending, &records) lists the processes and returns how
// many records it filled (or -1 when records is null or the table cannot be read). count 0 means
// every process; a count above the number of processes gives every process. The array is
// allocated (calloc) for the records returned, at least one, and the caller frees it with free().
// Sort kinds: kJorvSortByPid (ascending, descending with the flag), kJorvSortByResident and
// kJorvSortByVirtual (smallest first, largest first with the flag; equal sizes keep table order),
// anything else the table's order (ascending pid).
//
// A record's memory, thread, CPU and sample-time fields stay 0 for a process whose statistics
// cannot be read (one that ended while the table was read). flags carries kJorvFlag64Bit for a
// 64-bit program (the class of its executable; kernel threads have the kernel's).
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>

inline constexpr int kJorvSortByPid = 1;
inline constexpr int kJorvSortByResident = 3;
inline constexpr int kJorvSortByVirtual = 4;
inline constexpr int32_t kJorvFlag64Bit = 0x4;

struct JorvProcessRecord {
  int32_t pid;
  int32_t ppid;
  uint32_t uid;           // effective user id
  int32_t flags;          // kJorvFlag64Bit
  char user[100];         // the uid's user name, at most 99 characters; "N/A" when it has none
  char path[300];         // executable path; empty when unknown (truncated to 299 bytes)
  char name[100];         // the executable's file name; empty when unknown
  uint64_t residentSize;  // bytes
  uint64_t virtualSize;   // bytes
  int32_t threadCount;
  int64_t cpuTime;        // user and system time, microseconds
  int64_t sampleTime;     // when the record was read, microseconds since 1970
};

// One process as the table read it first (the process file system's listing): enough to sort by
// pid before the records are filled.
struct JorvKernelEntry {
  int32_t pid;
};

int JorvGetProcessInfo(int sortKind, int count, bool descending, JorvProcessRecord** records);

// Fills records[0 .. end-first) from entries[first .. end).
void YdGetProcessAllInfo(const JorvKernelEntry* entries, int first, int end, JorvProcessRecord* records);
// Sorts the entries by pid, then fills the first count records (count is at most tableSize).
// Each returns the number of records filled.
int YdGetProcessInfoByPid(JorvKernelEntry* entries, JorvProcessRecord* records, int count, int tableSize,
                          bool descending);
// Fill every process into a scratch array, sort it by size, then copy count records.
int YdGetProcessInfoByResident(JorvKernelEntry* entries, JorvProcessRecord* records, int count, int tableSize,
                               bool descending);
int YdGetProcessInfoByVirtual(JorvKernelEntry* entries, JorvProcessRecord* records, int count, int tableSize,
                              bool descending);

// 1 when the process runs a 64-bit program, 0 when not, -1 when it cannot be looked at.
int JorvCheckProcess64bit(pid_t pid);
// 1 when the processor runs 64-bit code, 0 when not, -1 when that cannot be read.
int IsHardware64bitCapable();
