#!/bin/sh
# Makes the seeds that hold a PKCS#12 archive: a profile with an identity
# (EC key, legacy bag encryption, one iteration so that each run is quick),
# and the archive itself. Usage: make-seeds.sh <profile-corpus> <pkcs12-corpus>
set -eu
profile_dir=$1
pkcs12_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$profile_dir" "$pkcs12_dir"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
  -subj /CN=fuzz -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
openssl pkcs12 -export -legacy -noiter -nomaciter -passout pass:secret \
  -inkey "$work/key.pem" -in "$work/cert.pem" -out "$pkcs12_dir/identity.p12"
openssl x509 -in "$work/cert.pem" -outform DER -out "$work/ca.der"
printf '{"ca":"%s","pkcs12":"%s","pkcs12_password":"secret","server":"vpn.example.com:443"}\n' \
  "$(base64 -w0 "$work/ca.der")" "$(base64 -w0 "$pkcs12_dir/identity.p12")" \
  > "$profile_dir/identity.json"
