#!/usr/bin/env bash
# Installs what the build and the tests need. Safe to run again: packages already present
# and a library already fetched are left alone.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  build-essential cmake pkg-config
  # The build's generator: it compiles the objects of independent areas side by side.
  ninja-build
  # The linker the build uses: it links the programs several times faster than the default one.
  lld
  libfmt-dev nlohmann-json3-dev libgtest-dev libgmock-dev
  libcurl4-openssl-dev libssl-dev libre2-dev libyaml-cpp-dev libzip-dev libpugixml-dev
  libargon2-dev
  # Time zones of schedules: the date library reads the system's zone rules.
  libhowardhinnant-date-dev tzdata
  # SFTP through libssh; the tests run a private sshd.
  libssh-dev openssh-server
  # The SFTP tests turn their keys into PuTTY key files with puttygen.
  putty-tools
  # Postgres change capture talks to the server through libpq; its tests start a private server.
  libpq-dev postgresql
  # The tests' independent writer of encrypted bundle secrets files (run with /usr/bin/python3).
  python3-argon2 python3-cryptography
  # The test command's tests read its JUnit reports with junitparser and xmllint.
  python3-junitparser libxml2-utils
  # The listen command's end-to-end tests send their requests with curl.
  curl
  # The alert tests' fake SMTP server with STARTTLS (run with /usr/bin/python3).
  python3-aiosmtpd
  ca-certificates
  # Comparing a workspace with an earlier revision (affected sets, contracts, catalog diff).
  git
  # Python: the interpreter of the Python step's wrapper scripts and of the external-component
  # tests' stand-ins (/usr/bin/python3); the uv.lock reader of the Python environment.
  python3 libtomlplusplus-dev
  # The AI step tests' loopback model endpoint (an HTTP server library, linked into tests only).
  libcpp-httplib-dev
  # The HTTP server layer parses requests with Boost.Beast (header-only, nothing linked).
  libboost1.74-dev
  # jq filters run in-process on libjq; the PII redaction patterns are PCRE2.
  libjq-dev libpcre2-dev
  # The JavaScript step embeds SpiderMonkey; the WebAssembly step embeds wabt's interpreter (its
  # tests also use wat2wasm).
  libmozjs-102-dev wabt
  # File and document connectors: XSD documents, archives, Avro, PDF text and boxes, HTML pages;
  # the FTP tests run a private vsftpd.
  libxml2-dev zlib1g-dev libarchive-dev libavro-dev libpoppler-cpp-dev libqpdf-dev libgumbo-dev
  vsftpd
  # Database connectors: ODBC with the PostgreSQL, SQLite and MariaDB drivers; the tests start
  # private MariaDB and ClickHouse servers and write through libmariadb.
  unixodbc-dev odbc-postgresql libsqliteodbc odbc-mariadb libmariadb-dev mariadb-server
  clickhouse-server sqlite3
  # MongoDB stages: the C driver and its BSON library, loaded through the "mongo" bridge; the
  # tests' loopback fake server builds and reads its BSON with libbson.
  libmongoc-dev libbson-dev
  # SQL Server and Synapse: the TDS client library (FreeTDS db-lib), loaded through a bridge.
  freetds-dev
  # Messaging connectors: Kafka (librdkafka; its tests run the library's mock cluster, the
  # benchmark compares with kcat), NATS, AMQP 0-9-1 and MIME client libraries, loaded through
  # bridges. The tests start private nats-server, rabbitmq-server and dovecot servers, an SMTP
  # peer on aiosmtpd, read the clipboard under Xvfb with xclip, and check the AWS request
  # signer against botocore (run with /usr/bin/python3).
  librdkafka-dev kcat libnats-dev librabbitmq-dev libgmime-3.0-dev
  nats-server rabbitmq-server dovecot-imapd xvfb xclip python3-botocore
  # The Redis stages run on hiredis through a bridge; their tests start a private redis-server
  # and inspect it with redis-cli.
  libhiredis-dev redis-server
  # The console's tests: promtool parses /metrics; a headless Chromium, driven through Debian's
  # own python3 with Selenium, signs in and works the console page as a person would.
  prometheus chromium chromium-driver python3-selenium
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# npm ships with the machine's Node.js; Debian's npm conflicts with that build, so it is only
# installed where no npm is present at all.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# sshd (the SFTP tests' server) refuses to start as root without its privilege-separation
# folder, which the package's service unit would otherwise create.
if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
  mkdir -p /run/sshd && chmod 0755 /run/sshd
fi

# DuckDB's shared library comes from its npm package; the tarball's integrity is checked
# against the value pinned here before anything is unpacked.
duck_pkg="@duckdb/node-bindings-linux-x64@1.5.6-r.1"
duck_sha512="IXcrZJE6kEqM0Z4wwdVnGBHX/frOS33VPNAwDXQ/Q+Fs84b058Qe94chrCCIcNJlG8Y3UHIUU4eBeCQxW5mN1Q=="
third="$root/third_party/duckdb"
if [ ! -f "$third/libduckdb.so" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent "$duck_pkg" >/dev/null)
  tgz=$(ls "$tmp"/*.tgz)
  got=$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)
  if [ "$got" != "$duck_sha512" ]; then
    echo "setup: $duck_pkg failed its integrity check (sha512 $got)" >&2
    exit 1
  fi
  tar -xzf "$tgz" -C "$tmp"
  lib=$(find "$tmp/package" -name libduckdb.so | head -n 1)
  [ -n "$lib" ] || { echo "setup: libduckdb.so not found in $duck_pkg" >&2; exit 1; }
  mkdir -p "$third"
  cp "$lib" "$third/libduckdb.so.tmp"
  mv "$third/libduckdb.so.tmp" "$third/libduckdb.so"
fi

# The test command's tests check its SARIF reports with ajv against the SARIF 2.1.0 schema. The
# two npm packages are pinned with their integrity in tests/tools/package-lock.json; the schema
# is the one file used from the SARIF multitool package, whose tarball is checked against the
# value pinned here.
tools="$root/third_party/test-tools"
if [ ! -x "$tools/node_modules/.bin/ajv" ] || ! cmp -s "$root/tests/tools/package-lock.json" "$tools/package-lock.json"; then
  mkdir -p "$tools"
  cp "$root/tests/tools/package.json" "$root/tests/tools/package-lock.json" "$tools/"
  (cd "$tools" && npm ci --silent --no-audit --no-fund >/dev/null)
fi
sarif_pkg="@microsoft/sarif-multitool-linux@5.7.0"
sarif_sha512="NxUbpq6ISCWoTQ/NfOYEwEDKq1Heka/rMoJ5R5LMydcAZQX/X7g5mWHcgxDub+0M07LC96tZ5LZHvF1Qy3gjTA=="
if [ ! -f "$tools/sarif-2.1.0.json" ]; then
  stmp=$(mktemp -d)
  (cd "$stmp" && npm pack --silent "$sarif_pkg" >/dev/null)
  stgz=$(ls "$stmp"/*.tgz)
  got=$(openssl dgst -sha512 -binary "$stgz" | base64 -w0)
  if [ "$got" != "$sarif_sha512" ]; then
    rm -rf "$stmp"
    echo "setup: $sarif_pkg failed its integrity check (sha512 $got)" >&2
    exit 1
  fi
  tar -xzf "$stgz" -C "$stmp" package/sarif-2.1.0.json
  cp "$stmp/package/sarif-2.1.0.json" "$tools/sarif-2.1.0.json.tmp"
  mv "$tools/sarif-2.1.0.json.tmp" "$tools/sarif-2.1.0.json"
  rm -rf "$stmp"
fi
