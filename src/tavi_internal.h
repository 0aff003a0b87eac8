// Helpers shared by the library's modules; not installed.
#ifndef TAVI_INTERNAL_H
#define TAVI_INTERNAL_H

#include "tavi_memory.h"
#include "tavi_os.h"

namespace TAVI {

// Hands one line to the watcher set with TAVI_Net_SetTrace, if any
// (tavi_net.cpp); a kind of TAVI_NET_TRACE_*.
TAVI_HIDDEN void traceNet(int kind, const char* text);

// The pool every allocation of the library goes to, or null while the host
// has not handed its globals over yet (allocations then fail cleanly).
inline MemPool* hostPool() { return gGlobal ? gGlobal->memPool : nullptr; }

inline void* poolAlloc(int size, const char* module, int line) {
    MemPool* pool = hostPool();
    return pool ? pool->alloc(size, module, line, 0) : nullptr;
}
inline void* poolCalloc(int size, const char* module, int line) {
    MemPool* pool = hostPool();
    return pool ? pool->calloc(size, module, line, 0) : nullptr;
}
inline void poolFree(void* pointer, const char* module, int line) {
    MemPool* pool = hostPool();
    if (pool && pointer) pool->free(pointer, module, line, 0);
}
inline void* poolRealloc(void* pointer, int size, const char* module, int line) {
    MemPool* pool = hostPool();
    return pool ? pool->realloc(pointer, size, module, line, 0) : nullptr;
}

// Gives the processor to another runnable thread, if any (the OS layer).
// Short waits for another thread yield before they fall back to sleeping.
void osYield();
// Sleeps about `us` microseconds (the OS layer; the system's timer slack
// comes on top).
void osSleepMicroseconds(unsigned int us);
// Sleeps while *word == expected, until osWakeWord on the same word (the OS
// layer). May return early (a signal, a spurious wake-up): callers look at
// their condition again. The waker changes the word first, then wakes.
void osWaitWord(const int* word, int expected);
// Wakes every thread sleeping in osWaitWord on `word`.
void osWakeWord(const int* word);

// Bytes a connection (a TAVI_OS_Net handle) holds already, received but not
// read: the read-ahead, topped up from the socket without waiting when it is
// empty (the OS layer). *bytes (may be null) points at them until the next
// read. Never blocks and never reports a failure or an end.
unsigned int osNetHeldBytes(void* handle, const char** bytes);
// Reads up to `size` of those bytes; the count read.
unsigned int osNetReadHeld(void* handle, char* buffer, unsigned int size);

// The disk-busy bracket's recursive lock: static storage of the OS layer,
// valid from load to unload, never pool memory. TAVI_OS_CriticalSection_Free
// on it does nothing.
TAVI_OS_CRITICALSECTION* diskBusyCrit();
// The recursive lock that every memory pool in hook mode takes around its
// hook and its statistics: static storage of the OS layer, like the one
// above (freeing it does nothing).
TAVI_OS_CRITICALSECTION* hookModeCrit();

// Flags handed between a reader and its file thread: written with release,
// read with acquire, kept as plain bools so the shared record stays as laid out.
inline bool loadAcquire(const bool& flag) { return __atomic_load_n(&flag, __ATOMIC_ACQUIRE); }
inline void storeRelease(bool& flag, bool value) { __atomic_store_n(&flag, value, __ATOMIC_RELEASE); }
// 32-bit fields of the shared record that a file thread writes while the
// reader reads them (or the other way round): same widths and offsets,
// accessed atomically.
inline unsigned int loadField(const unsigned int& field) { return __atomic_load_n(&field, __ATOMIC_ACQUIRE); }
inline void storeField(unsigned int& field, unsigned int value) { __atomic_store_n(&field, value, __ATOMIC_RELEASE); }

// Whether a CD drive of the device table is open (a CD file reads it, or
// the host opened it): the table's records are freed by the CD layer's
// shut-down, which must then wait. Takes the scan lock.
bool cdDeviceOpen();
// The CD layer's shut-down, unless a drive is open (then nothing changes):
// the look and the shut-down under the scan lock, which a drive's open
// takes too. true when the layer was shut down.
bool cdShutDownUnlessOpen();

// Whether `name` is an address the network stream file opens (its scheme
// table, in any letter case): such a file gets a file thread of its own.
bool isNetworkAddress(const char* name);

// Makes a receive under way on the connection behind `handle` (on another
// thread) and every later one end at once, as if the peer had ended the
// connection; sends still work. No socket, or one without a descriptor
// (a scripted peer): nothing happens. The OS layer.
void netInterruptReceives(void* handle);

// Connects that this thread makes from now on give up, with
// RESULT_NET_CONNECT_FAILED, once *flag is raised (checked at least every
// few tens of milliseconds while they wait); null: none do. For a stream's
// fill that connects again, so that its close is not held up by a server
// that does not accept.
void netSetConnectCancel(const bool* flag);

}  // namespace TAVI

#endif
