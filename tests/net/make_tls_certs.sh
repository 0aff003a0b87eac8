#!/usr/bin/env bash
# Makes the certificates of the TLS tests in DIR with OpenSSL's command line,
# fresh on every run (nothing secret is committed):
#   ca.pem                  a test certificate authority
#   localhost.pem/.key      for "localhost" and 127.0.0.1, signed by the CA
#   untrusted.pem/.key      for "localhost", self-signed (no trusted issuer)
#   mismatch.pem/.key       for "other.invalid" only, signed by the CA
#   expired.pem/.key        for "localhost", signed by the CA, expired in 2020
# Usage: make_tls_certs.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
ossl() { openssl "$@" 2>/dev/null; }

ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj "/CN=tavi test CA" -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"

# sign NAME SUBJECT-ALT-NAMES [START END]: a leaf for NAME signed by the CA.
sign() {
  local name=$1 san=$2
  ossl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=$name"
  printf 'basicConstraints=CA:FALSE\nsubjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$san" > "$name.ext"
  if [ $# -ge 4 ]; then
    # A validity window in the past needs `openssl ca`, which takes dates.
    mkdir -p ca-db && : > ca-db/index.txt && echo 1000 > ca-db/serial
    cat > ca-db/ca.cnf <<CNF
[ca]
default_ca = test
[test]
database = ca-db/index.txt
serial = ca-db/serial
new_certs_dir = ca-db
default_md = sha256
policy = any
copy_extensions = none
unique_subject = no
[any]
commonName = supplied
CNF
    ossl ca -batch -config ca-db/ca.cnf -cert ca.pem -keyfile ca.key -in "$name.csr" -out "$name.pem" \
      -startdate "$3" -enddate "$4" -extfile "$name.ext" -notext
  else
    ossl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$name.pem" -days 2 -extfile "$name.ext"
  fi
  rm -f "$name.csr" "$name.ext"
}

sign localhost "DNS:localhost,IP:127.0.0.1"
sign mismatch "DNS:other.invalid"
sign expired "DNS:localhost,IP:127.0.0.1" 20200101000000Z 20200102000000Z
ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout untrusted.key -out untrusted.pem -days 2 \
  -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1"
for f in ca localhost mismatch expired untrusted; do [ -s "$f.pem" ] || { echo "make_tls_certs: $f.pem not made" >&2; exit 1; }; done
