# Shared by the stand-in build tools (sourced): records the call, fails when told to.
state=${BUILD_TOOLS_STATE:?BUILD_TOOLS_STATE is not set}
tool=$(basename "$0")
printf '%s %s\n' "$tool" "$*" >>"$state/calls"
for knob in "$state/fail-$tool" "$state/fail-$tool-${1:-}"; do
  if [ -f "$knob" ]; then
    cat "$knob" >&2
    exit 1
  fi
done
