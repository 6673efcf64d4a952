# Sourced by the scripts: installs the Debian packages given as arguments
# that are not installed yet, as root or through sudo. A name ending in
# :i386 enables that architecture first.

# Whether package $1 is installed, and whether Debian offers it here (once
# apt's lists are up to date); functions, so that a test can stand in for
# apt.
package_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}
package_offered() { apt-cache show --no-all-versions "$1" >/dev/null 2>&1; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# The packages given that are not installed, one a line.
missing_packages() {
  local p
  for p in "$@"; do
    package_installed "$p" || echo "$p"
  done
}

# Gets apt ready to install the packages given: the i386 architecture
# enabled for a :i386 name, and the lists updated, once a run.
apt_ready() {
  if printf '%s\n' "$@" | grep -q ':i386$' &&
     ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386
    apt_updated=""
  fi
  if [ -z "${apt_updated:-}" ]; then
    as_root apt-get update -q
    apt_updated=yes
  fi
}

install_missing() {
  local missing
  mapfile -t missing < <(missing_packages "$@")
  ((${#missing[@]})) || return 0
  echo "Installing: ${missing[*]}"
  apt_ready "${missing[@]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
}
