# shellcheck shell=bash
# Builds what a script runs, quietly: sourced by the scripts that build before they run.

# bulkscsi_build ROOT PRESET TARGET...: configures the preset the first time, then builds the
# targets. CMake's output goes to standard error, and only when the build did something or
# failed: a build that is up to date says nothing.
bulkscsi_build() {
    local root="$1" preset="$2"
    shift 2
    local log status=0
    log="$(mktemp "${TMPDIR:-/tmp}/bulkscsi-build.XXXXXX")"
    (
        cd "$root" &&
            { [[ -f "build/$preset/CMakeCache.txt" ]] || cmake --preset "$preset"; } &&
            cmake --build --preset "$preset" --target "$@" --parallel "${JOBS:-$(nproc)}"
    ) >"$log" 2>&1 || status=$?
    # An up-to-date build prints only that each target is built.
    if ((status != 0)) || grep -qvE '^\[ *[0-9]+%\] Built target |^Consolidate compiler generated dependencies' "$log"; then
        echo "== building $* (preset $preset)" >&2
        cat "$log" >&2
    fi
    rm -f "$log"
    return "$status"
}
