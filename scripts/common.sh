# Shared by scripts/setup and scripts/run: where the build root lives and whether it is needed.

QUORVEL_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
QUORVEL_BUILD_ROOT=${QUORVEL_BUILD_ROOT:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/quorvel/build-root}
QUORVEL_PACKAGES="$QUORVEL_REPO/scripts/packages.txt"
# Optional lists that scripts/setup adds only when asked (--bench-peers).
QUORVEL_EXTRA_PACKAGES=()
QUORVEL_MIN_GGML=0.27

# The package names of packages.txt and of any optional list asked for, comments and blank lines
# dropped.
quorvel_package_list() {
  sed -e 's/#.*//' -e 's/[[:space:]]//g' "$QUORVEL_PACKAGES" "${QUORVEL_EXTRA_PACKAGES[@]}" | grep -v '^$' | sort -u
}

# True when this host can build natively: ggml >= 0.27 found by pkg-config.
quorvel_host_can_build() {
  [ -n "${QUORVEL_FORCE_ROOT:-}" ] && return 1
  command -v pkg-config >/dev/null 2>&1 || return 1
  local v
  v=$(pkg-config --modversion ggml 2>/dev/null) || return 1
  [ "$(printf '%s\n%s\n' "$QUORVEL_MIN_GGML" "$v" | sort -V | head -n 1)" = "$QUORVEL_MIN_GGML" ]
}
