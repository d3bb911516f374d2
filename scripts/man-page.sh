#!/usr/bin/env bash
# man-page.sh SERVER TEMPLATE OUT: writes lumora-server(8) from TEMPLATE,
# the page's own prose, with its @OPTIONS@ line replaced by every option of
# `SERVER --help` in roff, so the page and --help share one text. Run at
# build time (the lumora_server_man target); @VERSION@ is left for
# package-deb.sh.
set -euo pipefail
server=${1:?usage: man-page.sh SERVER TEMPLATE OUT}
template=${2:?usage: man-page.sh SERVER TEMPLATE OUT}
out=${3:?usage: man-page.sh SERVER TEMPLATE OUT}

# The options of --help: a line "  --name ARG   text" (or the name alone,
# its text on the next lines) starts an option, deeper-indented lines go on
# with its text; the prose before and after the list is the page's own.
options=$("$server" --help | awk '
  # Roff text: backslashes doubled, a leading . or quote made literal, and
  # the hyphens of option names written as \- (minus signs, so a pasted
  # option works), the name never broken across lines.
  function text(s,   out, pre, w) {
    gsub(/\\/, "\\e", s)
    out = ""
    while (match(s, /(^|[ (\/])--?[A-Za-z0-9][A-Za-z0-9-]*/)) {
      pre = substr(s, 1, RSTART - 1)
      w = substr(s, RSTART, RLENGTH)
      gsub(/-/, "\\-", w)
      sub(/\\-/, "\\%&", w)  # never hyphenated at a line end
      out = out pre w
      s = substr(s, RSTART + RLENGTH)
    }
    out = out s
    if (out ~ /^[.\047]/) out = "\\&" out
    return out
  }
  function tag(head,   n, parts, i, t) {
    n = split(head, parts, " ")
    t = "\\fB" text(parts[1]) "\\fR"
    for (i = 2; i <= n; i++) t = t " \\fI" text(parts[i]) "\\fR"
    return t
  }
  /^  -/ {
    listing = 1
    line = substr($0, 3)
    if (match(line, /   */)) {
      head = substr(line, 1, RSTART - 1)
      rest = substr(line, RSTART + RLENGTH)
    } else {
      head = line
      rest = ""
    }
    print ".TP"
    print tag(head)
    if (rest != "") print text(rest)
    next
  }
  listing && /^      / { sub(/^ +/, ""); print text($0); next }
  listing && /^$/ { exit }
')
[ -n "$options" ] || { echo "man-page: no options in $server --help" >&2; exit 1; }
grep -qx '@OPTIONS@' "$template" || { echo "man-page: no @OPTIONS@ line in $template" >&2; exit 1; }
tmp=$out.tmp
# Through the environment: awk -v would read the backslashes as escapes.
OPTIONS_ROFF=$options awk '$0 == "@OPTIONS@" { print ENVIRON["OPTIONS_ROFF"]; next } { print }' "$template" >"$tmp"
mv "$tmp" "$out"
