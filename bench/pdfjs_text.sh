#!/bin/bash
# What pdf.js (npm's pdfjs-dist, as Firefox and many web viewers use it)
# reads from PDFs: each page's text as its viewer would find it.
#   bench/pdfjs_text.sh FILE.pdf...
set -euo pipefail
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm install --silent --no-audit --no-fund pdfjs-dist@4 >/dev/null)
cat >"$work/text.mjs" <<'EOJ'
import { getDocument } from './node_modules/pdfjs-dist/legacy/build/pdf.mjs';
import { readFileSync } from 'fs';
const doc = await getDocument({ data: new Uint8Array(readFileSync(process.argv[2])), verbosity: 0 }).promise;
for (let n = 1; n <= doc.numPages; ++n) {
  let text = '';
  for (const item of (await (await doc.getPage(n)).getTextContent()).items) text += item.str + (item.hasEOL ? '\n' : '');
  process.stdout.write(text + '\n');
}
EOJ
for pdf in "$@"; do
  echo "== $pdf"
  node "$work/text.mjs" "$(realpath "$pdf")"
done
