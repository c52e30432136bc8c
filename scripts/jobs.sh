# How many compilers or tests to run at once on this machine; source it (bash).
#   zandrel_jobs [MIB_PER_JOB]   prints the number of cores (nproc), or fewer when the
#                                memory available would not hold that many jobs of
#                                MIB_PER_JOB MiB each (default 1024); at least 1.
#                                ZANDREL_JOBS, when set, is the answer.
# The largest compilers, those of the sanitizer build, reach about 1.2 GiB each.
zandrel_jobs() {
  if [ -n "${ZANDREL_JOBS:-}" ]; then
    echo "$ZANDREL_JOBS"
    return
  fi
  local per_job="${1:-1024}" cores available_mib fit
  cores="$(nproc)"
  available_mib="$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)"
  fit=$((available_mib / per_job))
  [ "$fit" -lt 1 ] && fit=1
  [ "$fit" -lt "$cores" ] && cores="$fit"
  echo "$cores"
}
