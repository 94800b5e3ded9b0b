# The sanitizers' run-time settings for test runs, sourced by scripts/test.sh (when SANITIZE is
# set) and scripts/ci-sanitizers.sh, so the README's command and CI judge a sanitizer build alike.
# The tests of a thread-sanitizer build also get LD_PRELOAD of zmqthreads.c from CTest
# (tests/CMakeLists.txt), which leaves libzmq's own threads unchecked; see tsan.supp.
# die_after_fork=0: tests start helper programs from threaded test programs (fork, then exec or
# a writer that starts its own threads); the sanitizer otherwise ends such a child at once.
supp="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:check_initialization_order=1:detect_stack_use_after_return=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:suppressions=$supp/tsan.supp:print_suppressions=0"
