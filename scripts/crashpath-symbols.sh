#!/usr/bin/env bash
# The crash path's rule, checked on what the compiler made of it.
#
# After a fault the faulting thread may hold any lock of the C library: the heap's (a fault
# inside malloc or free), stdio's, the loader's, the locale's, the time zone's, the name
# service's. So the code in platform/crashpath/, which runs after a fault, allocates nothing,
# uses no stdio and no locale, and takes no lock another thread may hold: it makes system calls
# and uses memory set aside before the fault. This script reads the undefined symbols of every
# object of that library (what each object calls outside itself, demangled: nm -u -C) and
# fails when one of them is in the list below. The build runs it after every build of the
# library in the plain configuration (platform/crashpath/CMakeLists.txt), so a call that
# breaks the rule fails the build.
#
#   scripts/crashpath-symbols.sh <nm> <libtrv_crashpath.a>
#
# How to read a failure: under a line "[<group>] <reason>" for each group of the list below
# that was hit, one line "<object> calls <symbol>" per call: an object of the library (made from
# the source of the same name in platform/crashpath/) and what it refers to outside itself, as
# `nm -u -C` shows it. Find the call in the source, or with `objdump -dr -C <object>` where the
# compiler made it (a std::string member, a function-local static's guard, a thrown exception).
# A call that runs after a fault is a fault to mend: use memory set aside beforehand, a buffer on
# the stack, a system call. Code that only runs before any fault (set-up: constructors,
# preparation, formatting) belongs in a file outside platform/crashpath/. A message that begins
# "the list is wrong" means a pattern below no longer catches a name it must (or catches one it
# must not); "found no object" that nm read nothing. Sanitizer and fuzzing builds add calls of
# their own instrumentation, so they are not checked.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 <nm> <library.a>" >&2
  exit 2
fi
nm_tool="$1"
library="$2"
self="$(basename "$0")"

# The list: "## <group>: <why>" starts a group; each line after it is an extended regular
# expression (awk) matched against one demangled symbol; lines starting with "#" are comments.
forbidden=$(cat <<'LIST'
## allocation: the faulting thread may have faulted inside malloc or free, holding the heap's lock (and the heap is often why it faulted); after a fault memory comes only from what was set aside before it (the DumpArena, the stack, static storage). A thrown C++ exception allocates its object, and a std::string member may allocate.
^(malloc|calloc|realloc|reallocarray|free|cfree|posix_memalign|aligned_alloc|memalign|valloc|pvalloc)$
^_*(strdup|strndup|wcsdup)$
^(realpath|canonicalize_file_name|get_current_dir_name|scandir|scandirat|glob|wordexp|getifaddrs|freeifaddrs|tempnam)$
# Directory streams allocate (getdents64 lists a folder instead).
^(opendir|fdopendir|closedir|readdir|readdir64|readdir_r|rewinddir)$
^operator (new|delete)
^__cxa_(allocate_exception|allocate_dependent_exception|free_exception|throw)$
^std::__throw_
^std::(__cxx11::)?basic_string<.*>::(basic_string|~basic_string|_M_create|_M_dispose|_M_destroy|_M_mutate|_M_replace|_M_replace_aux|_M_replace_cold|_M_append|_M_assign|_M_construct|_M_erase|reserve|resize|shrink_to_fit|push_back|append|assign|insert|replace|erase|swap|operator=|operator\+=)\(
## stdio: every stream has a lock, and the list of streams another; the faulting thread may hold them (a fault while printing). The crash path writes with write(2).
^_*[a-z]*printf(_chk)?$
^_*(isoc99_|isoc23_)?[a-z]*scanf(_chk)?$
^(fopen|fopen64|fdopen|freopen|freopen64|fclose|fcloseall|popen|pclose|tmpfile|tmpfile64|fmemopen|open_memstream|open_wmemstream)$
^_*(fread|fwrite|fgets|fgetws|fgetc|fgetwc|getc|getwc|getchar|getwchar|fputs|fputws|fputc|fputwc|putc|putwc|putchar|putwchar|puts|ungetc|ungetwc|getline|getdelim|fflush|fpurge)(_unlocked|_chk)?$
^(fseek|fseeko|fseeko64|ftell|ftello|ftello64|rewind|fgetpos|fgetpos64|fsetpos|fsetpos64|feof|ferror|clearerr|fileno|setvbuf|setbuf|setbuffer|setlinebuf|perror|psignal|psiginfo|flockfile|ftrylockfile|funlockfile)(_unlocked)?$
^(syslog|vsyslog|openlog|closelog)$
^_IO_
^(stdin|stdout|stderr)$
^std::(cin|cout|cerr|clog|wcin|wcout|wcerr|wclog)$
(^|[ &*(])std::(__cxx11::)?(basic_)?(ios|ios_base|streambuf|istream|ostream|iostream|filebuf|ifstream|ofstream|fstream|stringbuf|istringstream|ostringstream|stringstream)(<|::)
(^|[ &*(])std::(__ostream_insert|__istream_extract|endl|ends|flush|ws)<
## locale: the locale's data is read under the C library's locale lock, which setlocale holds while it changes it; messages are translated through catalogues, and a multibyte conversion may load a conversion module through the loader. strerrordesc_np gives errno texts untranslated.
^(setlocale|newlocale|uselocale|duplocale|freelocale|localeconv|nl_langinfo)$
^_*[a-z0-9]+(_[a-z0-9]+)*_l$
^_*(strerror|strerror_r|xpg_strerror_r|strsignal)$
^_*(gettext|dgettext|dcgettext|ngettext|dngettext|dcngettext|bindtextdomain|textdomain)$
^(iconv_open|iconv|iconv_close)$
^(mblen|mbtowc|mbrtowc|mbrlen|mbstowcs|mbsrtowcs|mbsnrtowcs|wctomb|wcrtomb|wcstombs|wcsrtombs|wcsnrtombs|btowc|wctob|__ctype_get_mb_cur_max)$
^(strcoll|strxfrm|wcscoll|wcsxfrm|strfmon)$
(^|[ &*(])std::(__cxx11::)?(locale|ctype|numpunct|moneypunct|collate|messages|codecvt|time_get|time_put|num_get|num_put|money_get|money_put|use_facet|has_facet)(<|::|$)
## time zone: converting to or from calendar time takes the C library's time-zone lock (and may read the zone file through stdio). time(2) and clock_gettime(2) give the time without it.
^_*(localtime|localtime_r|gmtime|gmtime_r|mktime|timelocal|timegm|tzset|ctime|ctime_r|strftime|strptime|getdate|getdate_r)$
## lock: the faulting thread, or a thread stopped by the fault, may hold it, and nobody would ever release it. A function-local static takes a lock (its guard) the first time it runs. The crash path's own SignalSafeLock is the only lock here, and only the crash path takes it.
^pthread_(mutex|rwlock|cond|spin|barrier)_
^(pthread_once|call_once|__once_proxy)$
^__cxa_guard_(acquire|release|abort)$
(^|[ &*(])std::(__cxx11::)?(_V2::)?(mutex|recursive_mutex|timed_mutex|recursive_timed_mutex|shared_mutex|shared_timed_mutex|__shared_mutex_pthread|condition_variable|condition_variable_any|__condvar|__mutex_base|__recursive_mutex_base|unique_lock|lock_guard|scoped_lock|shared_lock|call_once|__once_callable|__once_call|__once_functor|__get_once_mutex|__set_once_functor_lock_ptr|_Sp_locker|__atomic_futex_unsigned_base|counting_semaphore|binary_semaphore|latch|barrier)(<|::|$)
^(sem_wait|sem_timedwait|sem_clockwait|sem_open|sem_close|sem_unlink)$
## threads, processes and exit: starting a thread allocates its stack and takes the C library's thread-list lock; fork runs the fork handlers, which take the heap's and stdio's locks (the helper process is started with the clone and execve system calls); exit runs the at-exit functions and static destructors and flushes stdio. A registered at-exit function or a static object with a destructor (__cxa_atexit) means state the crash path reads goes away while the process ends.
^(pthread_create|pthread_key_create|pthread_key_delete|pthread_setspecific|pthread_atfork|pthread_cancel)$
(^|[ &*(])std::thread::
^(fork|system|posix_spawn|posix_spawnp|daemon)$
^(exit|quick_exit|abort|atexit|at_quick_exit|on_exit|__cxa_atexit|__cxa_thread_atexit|__cxa_thread_atexit_impl)$
## loader: the dynamic loader's lock may be held by the faulting thread (a fault inside dlopen, dladdr, dl_iterate_phdr or the unwinder, which walks the loaded objects under it).
^(dlopen|dlmopen|dlclose|dlsym|dlvsym|dladdr|dladdr1|dlinfo|dlerror|dl_iterate_phdr)$
^(backtrace|backtrace_symbols|backtrace_symbols_fd|_Unwind_Backtrace|_Unwind_Find_FDE)$
## name service: user, group and host look-ups read their files through stdio, allocate, take the name service's locks and may load its modules through the loader; whatever the crash path needs of them (the user name) is looked up before any fault.
^(getpwnam|getpwnam_r|getpwuid|getpwuid_r|getpwent|getpwent_r|setpwent|endpwent|fgetpwent|fgetpwent_r|getpw)$
^(getgrnam|getgrnam_r|getgrgid|getgrgid_r|getgrent|getgrent_r|setgrent|endgrent|getgrouplist|initgroups)$
^(getspnam|getspnam_r|getlogin|getlogin_r|cuserid)$
^(gethostbyname|gethostbyname2|gethostbyname_r|gethostbyname2_r|gethostbyaddr|gethostbyaddr_r|gethostent|gethostent_r|getaddrinfo|getaddrinfo_a|freeaddrinfo|getnameinfo)$
^(getservbyname|getservbyname_r|getservbyport|getservbyport_r|getprotobyname|getprotobyname_r|getprotobynumber|getprotobynumber_r|getnetbyname|getnetbyaddr|getnetgrent|innetgr)$
^_*res_[a-z_]+$
LIST
)

# The list is checked first against names it must catch (one or more per group, those the
# rule is about) and names it must let through (what the crash path does use), so that a
# mistyped pattern cannot let everything pass unseen.
must_catch=$(cat <<'NAMES'
malloc
calloc
realloc
free
posix_memalign
aligned_alloc
strdup
__strdup
opendir
operator new(unsigned long)
operator new[](unsigned long)
operator new(unsigned long, std::align_val_t)
operator new(unsigned long, std::nothrow_t const&)
operator delete(void*, unsigned long)
operator delete[](void*)
__cxa_allocate_exception
std::__throw_out_of_range_fmt(char const*, ...)
std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >::_M_create(unsigned long&, unsigned long)
std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >::resize(unsigned long, char)
printf
__printf_chk
snprintf
__snprintf_chk
vfprintf
swprintf
asprintf
__isoc99_sscanf
fopen
fclose
fread
fwrite
fgets
fputs
fputc_unlocked
puts
perror
fflush
stderr
std::cout
std::ios_base::Init::Init()
std::basic_ostream<char, std::char_traits<char> >& std::__ostream_insert<char, std::char_traits<char> >(std::basic_ostream<char, std::char_traits<char> >&, char const*, long)
std::ostream::flush()
setlocale
newlocale
uselocale
strtol_l
__strtol_l
isalpha_l
strerror
strerror_r
__xpg_strerror_r
dcgettext
mbrtowc
std::locale::locale()
std::locale::classic()
std::ctype<char>::_M_widen_init() const
localtime_r
gmtime
mktime
strftime
pthread_mutex_lock
pthread_mutex_unlock
pthread_rwlock_rdlock
pthread_cond_wait
pthread_once
__once_proxy
__cxa_guard_acquire
__cxa_guard_release
std::condition_variable::wait(std::unique_lock<std::mutex>&)
std::_V2::condition_variable_any::condition_variable_any()
sem_wait
pthread_create
std::thread::_M_start_thread(std::unique_ptr<std::thread::_State, std::default_delete<std::thread::_State> >, void (*)())
fork
posix_spawn
exit
abort
__cxa_atexit
atexit
dlopen
dlsym
dladdr
dl_iterate_phdr
_Unwind_Backtrace
backtrace
getpwnam
getpwuid_r
getgrgid_r
getlogin
getaddrinfo
gethostbyname
__res_init
NAMES
)
must_pass=$(cat <<'NAMES'
write
read
pread
pwrite
open
openat
close
memcpy
memmove
memset
memcmp
memchr
strlen
strcmp
syscall
mmap
munmap
nanosleep
clock_gettime
time
uname
sysconf
getpid
gettid
geteuid
getgroups
gethostname
getrandom
_exit
raise
kill
waitpid
sigaction
sigprocmask
sigemptyset
sigaddset
__libc_current_sigrtmin
__errno_location
strerrordesc_np
socketpair
environ
_Unwind_Resume
__gxx_personality_v0
vtable for __cxxabiv1::__si_class_type_info
std::_Rb_tree_increment(std::_Rb_tree_node_base const*)
SteadyNowMs()
SignalSafeLock::Lock()
WideToUtf8Into(wchar_t const*, char*, unsigned long, unsigned long*)
DumpArena::Allocate(unsigned long)
NAMES
)

# Prints "<where><TAB><symbol><TAB><group><TAB><why>" for each line of symbols
# ("<where><TAB><symbol>") that the list forbids.
match() {
  awk -F '\t' '
    NR == FNR {
      if ($0 ~ /^## /) {
        line = substr($0, 4)
        colon = index(line, ":")
        group = substr(line, 1, colon - 1)
        why = substr(line, colon + 2)
      } else if ($0 != "" && $0 !~ /^#/) {
        n++
        pattern[n] = $0
        groupOf[n] = group
        whyOf[n] = why
      }
      next
    }
    {
      for (i = 1; i <= n; i++) {
        if ($2 ~ pattern[i]) {
          print $1 "\t" $2 "\t" groupOf[i] "\t" whyOf[i]
          break
        }
      }
    }
  ' <(printf '%s\n' "$forbidden") -
}

list_broken=0
while IFS=$'\t' read -r _ name _ _; do
  echo "$self: the list is wrong: it forbids \"$name\", which the crash path may call" >&2
  list_broken=1
done < <(printf '%s\n' "$must_pass" | sed 's/^/sample\t/' | match)
caught=$(printf '%s\n' "$must_catch" | sed 's/^/sample\t/' | match | cut -f2)
while IFS= read -r name; do
  if ! grep -qxF -- "$name" <<<"$caught"; then
    echo "$self: the list is wrong: it lets \"$name\" through, which it must forbid" >&2
    list_broken=1
  fi
done <<<"$must_catch"
if [ "$list_broken" -ne 0 ]; then
  echo "$self: fix the list in $0" >&2
  exit 2
fi

# "<object><TAB><symbol>" for every undefined symbol of every object of the library.
symbols=$("$nm_tool" -u -C "$library" | awk '
  /^$/ { next }
  /^[^ \t].*:$/ { object = substr($0, 1, length($0) - 1); objects++; next }
  { sub(/^[ \t]*U[ \t]+/, ""); print object "\t" $0 }
  END { if (objects == 0) exit 1 }
') || {
  echo "$self: $nm_tool found no object in $library: nothing was checked" >&2
  exit 2
}

violations=$(printf '%s\n' "$symbols" | match)
if [ -z "$violations" ]; then
  exit 0
fi

{
  echo "$self: FAILED: code in platform/crashpath/ calls what must not run after a fault."
  printf '%s\n' "$violations" | sort -t $'\t' -k3,3 -s | awk -F '\t' '
    $3 != group { group = $3; print "[" group "] " $4 }
    { print "    " $1 " calls " $2 }
  '
  echo "Each line under a group: an object of $(basename "$library") (from the source of the same"
  echo "name in platform/crashpath/) and what it calls; the group of the list in scripts/$self"
  echo "forbids it, for the reason given. A call that runs after a fault is a fault: use memory set"
  echo "aside beforehand or a system call instead. Code that only runs before any fault belongs in a"
  echo "file outside platform/crashpath/. Find a call the compiler made (a std::string member, a"
  echo "static's guard) with objdump -dr -C <object>."
} >&2
exit 1
