# Sourced by test.sh and ci-sanitizers.sh: sets test_jobs, how many tests ctest runs at once.
# TEST_JOBS, when set, is taken exactly as given (a whole number of 1 or more; anything else ends
# the script with a message and exit code 2). Unset: three per core and at least 6, since the
# end-to-end tests mostly wait for the agent.
if [ -n "${TEST_JOBS:-}" ]; then
  if ! [[ "$TEST_JOBS" =~ ^[1-9][0-9]*$ ]]; then
    echo "$(basename "$0"): TEST_JOBS must be a whole number of 1 or more, not '$TEST_JOBS'" >&2
    exit 2
  fi
  test_jobs="$TEST_JOBS"
else
  test_jobs=$(($(nproc) * 3))
  if [ "$test_jobs" -lt 6 ]; then test_jobs=6; fi
fi
