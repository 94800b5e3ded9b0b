#!/usr/bin/env bash
# The crash path's rule, and its check on what the compiler made of the code.
#
# The rule, for everything in platform/crashpath/ (the code that runs after a fault): the
# faulting thread may hold any lock of the C library (the heap's, stdio's, the loader's, the
# locale's, the time zone's, the name service's), and no other thread will release it. So
# nothing there allocates, uses stdio or locales, or takes a lock another thread may hold (the
# crash path's own SignalSafeLocks excepted): system calls and memory set aside beforehand only,
# and nothing there includes a header of baselib/, trevassel/ or service/. What it needs of the
# agent (the crash-report address and key, the CA file, the form's fields, the dump folders) the
# agent hands down at set-up, as records that are never changed or freed afterwards
# (platform/crashpath/dumpcontext.h); set-up that needs the heap or the name service is the
# agent's (trevassel/crash/crashinstall.h). Files that say they keep the crash path's rule refer
# to this paragraph; the calls through function pointers, which no symbol shows, are listed with
# what each may reach in platform/crashpath/CMakeLists.txt.
#
#   scripts/crashpath-symbols.sh <nm> <readelf> <libtrv_crashpath.a>
#
# The build runs it after every build of the library in the plain configuration, so a library
# that breaks the rule fails the build. It checks two things:
#
#  1. No object of the library carries link-time-optimisation code (.gnu.lto_* or .llvm*
#     sections, or a member that is no ELF object at all): the symbols of such an object say
#     nothing of the code the final link makes of it. The library is built with -fno-lto.
#  2. Every symbol that an object of the library refers to and that no object of the library
#     defines (what it calls or reads outside itself, demangled: nm -u -C) is on the list below:
#     C library functions and system calls by name, and each symbol of another library of ours
#     by name with why it is safe after a fault. Anything else fails: a call of the heap, stdio,
#     the locale, a lock, the loader or the name service, a C library function nobody has
#     looked at (qsort, getcwd, strtod, ...), and a helper of another folder, whatever it does.
#
# How to read a failure: one line "<object> calls <symbol>" per symbol not on the list, where
# <object> is an object of the library (made from the source of the same name in
# platform/crashpath/). Find the call in that source, or with `objdump -dr -C <object>` where the
# compiler made it (a std::string member, a function-local static's guard, a thrown exception).
# A call that runs after a fault and is not async-signal-safe is a fault to mend: use memory set
# aside beforehand, a buffer on the stack, a system call. A call that is safe after a fault (a
# system call; a function of another folder that only makes system calls) goes on the list,
# with why for one of ours. Set-up that needs more than that belongs outside platform/crashpath/.
# A message that begins "the list is wrong" means the list allows a name it must never allow.
# Sanitizer and fuzzing builds add calls of their own instrumentation, so they are not checked.
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 <nm> <readelf> <library.a>" >&2
  exit 2
fi
nm_tool="$1"
readelf_tool="$2"
library="$3"
self="$(basename "$0")"

# The list: "## <group>: <why>" starts a group; every other line that is not empty is one symbol
# exactly as `nm -u -C` prints it, for a symbol of ours followed by a tab and why it is safe.
allowed=$(cat <<'LIST'
## system calls: each a system call, or the C library's plain wrapper of one, async-signal-safe
_exit
clock_gettime
close
fchmod
fcntl
fstat
fstatat
geteuid
getpid
gettid
kill
mkdirat
mmap
munmap
nanosleep
open
openat
pipe2
poll
pread
pwrite
raise
read
recv
send
sendmsg
shutdown
sigaction
sigaddset
sigemptyset
sigprocmask
socketpair
syscall
time
uname
unlinkat
waitpid
write
## C library: no lock, no heap, no locale
__errno_location
__libc_current_sigrtmin
memchr
memcmp
memcpy
memmove
memset
strlen
strrchr
strerrordesc_np
sysconf
## data and ABI: read as they are, or used only while an exception unwinds (nothing here throws)
environ
_GLOBAL_OFFSET_TABLE_
_Unwind_Resume
__gxx_personality_v0
vtable for __cxxabiv1::__class_type_info
vtable for __cxxabiv1::__si_class_type_info
## ours: functions of other folders, each with why it is safe where it is called
IsFaultSignal(int)	platform/faultthreads.cpp: a switch over signal numbers
EnsureFaultStack()	platform/faultthreads.cpp: maps an alternate signal stack; only InstallFaultFilter calls it, at set-up, before the fault handlers are installed
StartRawThread(unsigned long, void (*)(void*), void*, char const*)	platform/crashsetup.cpp: starts the crash handler's thread (it allocates); only CrashHandler's constructor calls it, before the handler can serve a fault
StopSignalRole(int)	platform/stopsignal.cpp: a switch over signal numbers
LIST
)

# Names the list must never allow, whatever is added to it: the heap, stdio, locks and C
# library calls nobody has looked at.
never=$(cat <<'NAMES'
malloc
free
calloc
realloc
operator new(unsigned long)
operator delete(void*, unsigned long)
__cxa_allocate_exception
__cxa_guard_acquire
printf
snprintf
fopen
fwrite
strerror
setlocale
pthread_mutex_lock
pthread_create
dlopen
getpwuid_r
localtime_r
abort
exit
qsort
getcwd
strtod
setenv
warnx
__assert_fail
pthread_getattr_np
NAMES
)

allowed_names=$(printf '%s\n' "$allowed" | grep -v '^##' | grep -v '^$' | cut -f1)
list_broken=0
while IFS= read -r name; do
  if grep -qxF -- "$name" <<<"$allowed_names"; then
    echo "$self: the list is wrong: it allows \"$name\", which must never run after a fault" >&2
    list_broken=1
  fi
done <<<"$never"
while IFS= read -r line; do
  case "$line" in
    *"("*) [[ "$line" == *$'\t'?* ]] || { echo "$self: the list is wrong: \"$line\" is ours and says not why it is safe" >&2; list_broken=1; } ;;
  esac
done < <(printf '%s\n' "$allowed" | grep -v '^##' | grep -v '^$')
if [ "$list_broken" -ne 0 ]; then
  echo "$self: fix the list in $0" >&2
  exit 2
fi

# 1. Link-time-optimisation code, or a member that is no ELF object.
sections=$("$readelf_tool" -S -W "$library" 2>&1 || true)
lto=$(printf '%s\n' "$sections" | awk '
  /^File: / { member = substr($0, 7); next }
  /\.gnu\.lto_|\.llvm/ { if (!(member in seen)) { seen[member] = 1; print member " carries link-time-optimisation code" } ; next }
  /Not an ELF file|not an ELF/ { print (member != "" ? member : "a member") " is no ELF object" }
')
if [ -n "$lto" ]; then
  {
    echo "$self: FAILED: the crash path's library must be built without link-time optimisation:"
    printf '    %s\n' "$lto"
    echo "Its symbols would say nothing of the code the final link makes of it, so nothing could be"
    echo "checked. platform/crashpath/CMakeLists.txt builds it with -fno-lto; the rule is at the top of"
    echo "scripts/$self."
  } >&2
  exit 1
fi

# 2. What the objects refer to outside the library.
undefined=$("$nm_tool" -u -C "$library" | awk '
  /^$/ { next }
  /^[^ \t].*:$/ { object = substr($0, 1, length($0) - 1); objects++; next }
  { sub(/^[ \t]*[A-Za-z][ \t]+/, ""); print object "\t" $0 }
  END { if (objects == 0) exit 1 }
') || {
  echo "$self: $nm_tool found no object in $library: nothing was checked" >&2
  exit 2
}
defined=$("$nm_tool" --defined-only -C "$library" | awk '
  /^$/ || /:$/ { next }
  { sub(/^[0-9a-fA-F]*[ \t]+[A-Za-z][ \t]+/, ""); print }
')

violations=$(awk -F '\t' '
  FILENAME == ARGV[1] { allowedName[$1] = 1; next }
  FILENAME == ARGV[2] { definedName[$0] = 1; next }
  !($2 in allowedName) && !($2 in definedName) { print "    " $1 " calls " $2 }
' <(printf '%s\n' "$allowed_names") <(printf '%s\n' "$defined") <(printf '%s\n' "$undefined") | sort -u)
if [ -z "$violations" ]; then
  exit 0
fi

{
  echo "$self: FAILED: code in platform/crashpath/ refers to what is not known to be safe after a fault:"
  printf '%s\n' "$violations"
  echo "Each line: an object of $(basename "$library") (from the source of the same name in"
  echo "platform/crashpath/) and a symbol it uses that the library does not define and that the list in"
  echo "scripts/$self does not allow. The rule is at the top of that script."
  echo "Find the call in the source, or where the compiler made it (a std::string member, a static's"
  echo "guard) with objdump -dr -C <object>. A call that runs after a fault and is not async-signal-safe"
  echo "is a fault: use memory set aside beforehand or a system call instead. A call that is safe after"
  echo "a fault goes on the list (one of ours with why); code that only runs before any fault and needs"
  echo "more belongs outside platform/crashpath/."
} >&2
exit 1
