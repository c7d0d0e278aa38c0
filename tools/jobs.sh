# The number of parallel jobs a script may take, sourced by the scripts that
# build (install-deps.sh, cross-build-deps.sh, .ci/run): ANC_JOBS when set,
# the same cap anc-sim sweep's and anc-measure's --jobs take as their
# default, else every core. A value that is not a count is refused before
# anything runs; an empty one counts as unset, as ${ANC_JOBS:-...} takes it.
#   source tools/jobs.sh; jobs=$(anc_jobs SCRIPT-NAME) || exit 2
anc_jobs() {
  local value=${ANC_JOBS:-}
  if [ -z "$value" ]; then
    nproc
  elif [[ $value =~ ^[0-9]{1,4}$ ]] && ((10#$value >= 1 && 10#$value <= 1024)); then
    echo $((10#$value))
  else
    echo "$1: ANC_JOBS='$value' is not a whole number of jobs from 1 to 1024" >&2
    return 2
  fi
}
