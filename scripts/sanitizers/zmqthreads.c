// Preloaded into every test of a ThreadSanitizer build (tests/CMakeLists.txt sets LD_PRELOAD for
// them, and the programs they start inherit it): libzmq's own background threads are not
// checked, the application's threads are, inside libzmq calls too.
//
// Why: libzmq (Debian's libzmq5, built without TSan) passes messages, commands and receive
// buffers between its background threads and the application's through lock-free queues and
// reference counts whose atomics TSan cannot see. What TSan does see of it (memcpy, free, recv
// called by libzmq) then looks unordered: the I/O thread copying out or freeing a message the
// sending thread filled, or reading into a buffer the receiving thread has just copied a frame
// from. A suppression cannot single those out: libzmq exports only its zmq_* functions and Debian
// ships its symbols in an archive we do not use, so every libzmq frame reads "<null>
// (libzmq.so.5+0x...)", and the module is the only name left - which also silenced a race on a
// buffer of ours that one thread writes while another hands it to zmq_send (the copy happens
// inside libzmq, on our thread). So instead each background thread turns TSan's checking of its
// own accesses off as soon as it starts: libzmq names them ("ZMQbg/IO/0", "ZMQbg/Reaper", behind
// a prefix when one is set) first thing, through pthread_setname_np, which this library stands in
// front of. Their synchronisation (locks, eventfd wake-ups) still counts; only their reads and
// writes are not recorded. What this could hide, a race between a libzmq thread and ours on
// memory of ours, needs memory handed to libzmq without a copy (zmq_msg_init_data,
// zmq_send_const), which only crash_child does, on purpose, with a constant.
// tests/tsan/zmqsend.cpp checks both sides: a race on a buffer handed to zmq_send is reported,
// and plain traffic through the I/O thread is not.
//
// Plain C with no sanitizer of its own: it is loaded into every process a test starts (the
// shell, unshare, lldb, ...), where it forwards the call and does nothing else.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <string.h>

typedef int (*SetnameFn)(pthread_t, const char*);
typedef void (*IgnoreFn)(void);

static pthread_once_t g_once = PTHREAD_ONCE_INIT;
static SetnameFn g_next;
static IgnoreFn g_ignoreBegin;
static IgnoreFn g_ignoreEnd;
static pthread_key_t g_ignoring;
static int g_haveKey;

// TSan ends a thread that finishes with its checks still off ("finished with ignores
// enabled"): the key's destructor turns them back on. Key destructors run before TSan's own
// thread finalisation, which puts itself last.
static void EndIgnoring(void* unused) {
    (void)unused;
    g_ignoreEnd();
}

static void LookUp(void) {
    g_next = (SetnameFn)dlsym(RTLD_NEXT, "pthread_setname_np");
    // Present only in a program linked with TSan's runtime.
    g_ignoreBegin = (IgnoreFn)dlsym(RTLD_DEFAULT, "__tsan_ignore_thread_begin");
    g_ignoreEnd = (IgnoreFn)dlsym(RTLD_DEFAULT, "__tsan_ignore_thread_end");
    if (g_ignoreBegin != NULL && g_ignoreEnd != NULL) g_haveKey = pthread_key_create(&g_ignoring, EndIgnoring) == 0;
}

int pthread_setname_np(pthread_t thread, const char* name) {
    pthread_once(&g_once, LookUp);
    const int rc = g_next != NULL ? g_next(thread, name) : 0;
    if (g_haveKey && strstr(name, "ZMQbg/") != NULL && pthread_equal(thread, pthread_self()) &&
        pthread_getspecific(g_ignoring) == NULL && pthread_setspecific(g_ignoring, &g_once) == 0) {
        g_ignoreBegin();
    }
    return rc;
}
