#!/bin/sh
# Writes the TLS test PKI into the folder given: a trusted CA, a server certificate for localhost,
# 127.0.0.1 and ::1 signed by it, one for another host name signed by it, and a second CA that
# nobody trusts with a localhost certificate of its own. Everything is made anew on each build
# folder; nothing here is ever committed.
set -eu
out=$1
mkdir -p "$out"
cd "$out"
umask 077

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

ca() {  # name subject
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 3650 -subj "$2" -sha256 \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}

leaf() {  # name ca subject subjectAltName
  key "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "$3"
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -set_serial "0x$(openssl rand -hex 8)" \
    -out "$1.pem" -days 825 -sha256 -extfile "$1.ext" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

ca ca "/O=Aegiron Test/CN=Aegiron Test CA"
leaf server ca "/O=Aegiron Test/CN=localhost" "DNS:localhost,IP:127.0.0.1,IP:::1"
leaf wronghost ca "/O=Aegiron Test/CN=wrong-host.invalid" "DNS:wrong-host.invalid"
ca untrusted-ca "/O=Aegiron Untrusted/CN=Aegiron Untrusted CA"
leaf untrusted-server untrusted-ca "/O=Aegiron Untrusted/CN=localhost" "DNS:localhost,IP:127.0.0.1,IP:::1"
chmod 644 ./*.pem
touch stamp
