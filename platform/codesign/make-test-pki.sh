#!/usr/bin/env bash
# Makes the test PKI in the folder given as $1 (at build time; nothing of it is committed):
#   vendor-root        the platform vendor's anchor (trusted)
#   devid-ca           the vendor's developer certification authority (marker extension 6.2.6)
#   maker              "Developer ID Application: Veltrano Co., Ltd. (Q7XW2LM4PZ)", OU Q7XW2LM4PZ
#   foreign            another developer under the same anchor, OU K9FRGN2QX5
#   rogue-root         a self-signed root nobody trusts
#   rogue-maker        a leaf under rogue-root that copies the maker's subject
#   maker-tls          the maker's subject under devid-ca, but a TLS server certificate
#   maker-ca           the maker's subject under devid-ca, code signing, but a certification authority
# Each leaf has <name>.pem (certificate), <name>.key (key) and <name>-chain.pem (its intermediates).
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
# .complete holds the version of this layout; an older PKI is made again.
[ "$(cat .complete 2>/dev/null)" = "3" ] && exit 0
umask 077

cat > ext.cnf <<'CNF'
[root]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[devid_ca]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
1.2.840.113635.100.6.2.6 = DER:05:00
[devid_leaf]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
1.2.840.113635.100.6.1.13 = DER:05:00
[tls_leaf]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ca_leaf]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = critical, digitalSignature, keyCertSign
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[plain_leaf]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, codeSigning
CNF

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
selfsigned() { # name subject
  key "$1"
  openssl req -new -x509 -key "$1.key" -subj "$2" -days 3650 -sha256 -extensions root -config ext.cnf -out "$1.pem" 2>/dev/null
}
issue() { # name subject issuer extensions
  key "$1"
  openssl req -new -key "$1.key" -subj "$2" -out "$1.csr" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days 3650 -sha256 \
    -extfile ext.cnf -extensions "$4" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr"
}

selfsigned vendor-root "/O=Platform Vendor Inc./OU=Certification Authority/CN=Platform Vendor Root CA"
issue devid-ca "/O=Platform Vendor Inc./OU=Certification Authority/CN=Developer ID Certification Authority" vendor-root devid_ca
issue maker "/UID=Q7XW2LM4PZ/CN=Developer ID Application: Veltrano Co., Ltd. (Q7XW2LM4PZ)/OU=Q7XW2LM4PZ/O=Veltrano Co., Ltd./C=CN" devid-ca devid_leaf
issue foreign "/UID=K9FRGN2QX5/CN=Developer ID Application: Foreign Developer (K9FRGN2QX5)/OU=K9FRGN2QX5/O=Foreign Developer/C=US" devid-ca devid_leaf
selfsigned rogue-root "/O=Rogue/CN=Rogue Root CA"
issue rogue-maker "/UID=Q7XW2LM4PZ/CN=Developer ID Application: Veltrano Co., Ltd. (Q7XW2LM4PZ)/OU=Q7XW2LM4PZ/O=Veltrano Co., Ltd./C=CN" rogue-root plain_leaf
maker="/UID=Q7XW2LM4PZ/CN=Developer ID Application: Veltrano Co., Ltd. (Q7XW2LM4PZ)/OU=Q7XW2LM4PZ/O=Veltrano Co., Ltd./C=CN"
issue maker-tls "$maker" devid-ca tls_leaf
issue maker-ca "$maker" devid-ca ca_leaf
cp devid-ca.pem maker-tls-chain.pem
cp devid-ca.pem maker-ca-chain.pem
cp devid-ca.pem maker-chain.pem
cp devid-ca.pem foreign-chain.pem
: > rogue-maker-chain.pem
: > devid-ca-chain.pem
rm -f ext.cnf *.srl
echo 3 > .complete
