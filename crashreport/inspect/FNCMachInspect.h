// Thread and image inspection for the crash reporter, as plain functions (prefix fnc_mach_): a
// thread's name and registers, its frames walked through the saved frame pointers without ever
// touching unmapped memory (MachineContext.h), the image and symbol of an address, the table of
// loaded images with their build-ids and architectures, and the names of fatal signals and their
// codes. None of them keeps state between calls.
//
// Threads are kernel thread ids. Another thread's registers can be read only while it is
// suspended (fnc_mach_thread_suspend parks it through the dump signal, see ThreadPark.h); the
// calling thread's are read directly. Symbolication and the image table call the loader
// (dladdr, dl_iterate_phdr) and must not run while another thread is suspended.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "crashreport/rawdump/MachineContext.h"

using fnc_thread_t = int32_t;

// The calling thread.
fnc_thread_t fnc_mach_thread_self();
// True when the thread's name was read into buffer.
bool fnc_mach_thread_name(fnc_thread_t thread, char* buffer, size_t size);

// Parks another thread (waiting at most timeoutNs for it to answer) or, for the calling thread,
// does nothing; true when the thread stands still. One thread at a time.
bool fnc_mach_thread_suspend(fnc_thread_t thread, int64_t timeoutNs = 200000000);
void fnc_mach_thread_resume(fnc_thread_t thread);

// The thread state and exception state of a suspended thread (or the calling thread) into ctx.
bool fnc_mach_thread_get_state(fnc_thread_t thread, fnc_mcontext64* ctx);
bool fnc_mach_thread_state(fnc_thread_t thread, fnc_mcontext64* ctx);
bool fnc_mach_exception_state(fnc_thread_t thread, fnc_mcontext64* ctx);
// The thread's frames, the instruction pointer first: for a suspended thread those it walked with
// the unwinder while it parked, for the calling thread its callers from here; the frame-pointer
// walk of its registers where the unwinder found no more than one. Returns how many were written.
int fnc_mach_thread_frames(fnc_thread_t thread, uint64_t* buffer, int capacity);

// Both states into buffer: buffer, or null when either read fails.
fnc_mcontext_t fnc_mach_machine_context(fnc_thread_t thread, fnc_mcontext_t buffer);

// One record per address, from the loader and, for a function the image does not export, the
// image file's symbol table (platform/exception/ImageSymbols.h). For an address in no image, found is 0 and the other
// fields are empty. The main program's image path is its executable's path.
struct fnc_symbolicate_record {
  const char* imagePath;
  uint64_t imageBase;
  const char* symbolName;
  uint64_t symbolAddress;
  int32_t found;
};
void fnc_mach_backtrace_symbolicate(const uint64_t* addresses, fnc_symbolicate_record* records, int count);

// One entry of the image table.
struct fnc_binary_image {
  char name[256];  // the part of the path after its last "/", "???" without one
  char path[1024];
  uint64_t base;   // the image's lowest loaded address (its ELF header)
  uint64_t size;   // the executable part's extent minus 1, 0 without one
  char uuid[129];  // the build-id as lower-case hexadecimal digits, "" without one
  char arch[32];
};

// The number of loaded images.
int fnc_mach_image_count();
// Fills at most count entries; 0, or 5 when the loader's list cannot be read. *written (may be
// null) gets the number of entries written.
int fnc_mach_load_binary_image(fnc_binary_image* table, int count, int* written = nullptr);
// The program headers of the loaded image with the given index, or null.
const void* fnc_mach_load_command_pointer(int index);
// The build-id as text into buffer ("" without one).
void fnc_mach_binary_image_uuid(const uint8_t* buildId, size_t length, char* buffer, size_t size);
// The architecture name of an ELF machine number.
const char* fnc_mach_binary_image_arch(uint32_t machine);

// "SIGSEGV", "SIGABRT", ...; "Unknown" for any other number.
const char* fnc_mach_bsdsignal_name(int signal);
// The name of the signal's code ("SEGV_MAPERR", ...), or "".
const char* fnc_mach_bsdsignal_code_name(int signal, int code);
