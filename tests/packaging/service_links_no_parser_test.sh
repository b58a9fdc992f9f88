#!/usr/bin/env bash
# The service program must not load the parsers of untrusted mail: those run
# only in the examination worker, under its limits.
set -euo pipefail
service=$1
needed=$(readelf -d "$service" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if grep -E 'gmime|qpdf|expat' <<<"$needed"; then
  echo "the service links a mail, PDF or XML parser (above)" >&2
  exit 1
fi
