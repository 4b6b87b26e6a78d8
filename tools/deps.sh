#!/bin/sh
# Installs the Debian packages named on the command line that are missing.
#
# Runs unattended (no terminal, no questions).  Some of the packages are
# servers that the tests start on their own ports (memcached, php-fpm,
# lighttpd, ...): installing them must not leave a system copy running, so
# while installing, service start-up is refused unless a policy is already
# in place.
set -e
missing=""
for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" ||
        missing="$missing $p"
done
[ -n "$missing" ] || exit 0

if [ "$(id -u)" != 0 ]; then
    echo "missing Debian packages:$missing" >&2
    echo "install them as root: apt-get install$missing" >&2
    exit 1
fi

echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
    trap 'rm -f "$policy"' EXIT
    trap 'rm -f "$policy"; exit 1' HUP INT TERM
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
fi
apt="-o DPkg::Lock::Timeout=600 -o Dpkg::Use-Pty=0"
apt-get $apt update -qq </dev/null
apt-get $apt install -y -qq --no-install-recommends $missing </dev/null
