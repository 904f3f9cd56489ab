# Reads a udev rules file as udev does (keys, operators, quoted values,
# commas, GOTO/LABEL) and runs it for one device given as
#   -v dev='ACTION=add;SUBSYSTEM=usb;ATTR{idVendor}=2a5c;...'
# Prints "error: <line>: <what>" for every fault it finds, then
# "tags: <tags the device ends up with>", then "env:NAME=value" for each
# variable the rules set, "group:" and "mode:" when assigned.

function err(what) { printf "error: %d: %s\n", start, what; errors++ }

# udev match values are shell globs, alternatives separated by "|".
function glob2re(g,   r, i, c) {
  r = "^"
  for (i = 1; i <= length(g); i++) {
    c = substr(g, i, 1)
    if (c == "*") r = r ".*"
    else if (c == "?") r = r "."
    else if (c == "[" || c == "]") r = r c
    else if (index("\\^$.+(){}/", c)) r = r "\\" c
    else r = r c
  }
  return r "$"
}
function globmatch(s, pattern,   alts, n, i) {
  n = split(pattern, alts, "|")
  if (n == 0) return s == ""
  for (i = 1; i <= n; i++) if (s ~ glob2re(alts[i])) return 1
  return 0
}

BEGIN {
  n = split("ACTION DEVPATH KERNEL KERNELS SUBSYSTEM SUBSYSTEMS DRIVER DRIVERS ATTRS TAGS TEST RESULT CONST", a, " ")
  for (i = 1; i <= n; i++) matchonly[a[i]] = 1
  n = split("OPTIONS OWNER GROUP MODE SECLABEL RUN GOTO LABEL", a, " ")
  for (i = 1; i <= n; i++) assignonly[a[i]] = 1
  n = split("NAME SYMLINK ENV TAG ATTR SYSCTL PROGRAM IMPORT", a, " ")
  for (i = 1; i <= n; i++) both[a[i]] = 1
  n = split("ENV ATTR ATTRS SYSCTL CONST SECLABEL", a, " ")
  for (i = 1; i <= n; i++) needsattr[a[i]] = 1
  n = split("IMPORT RUN TEST", a, " ")
  for (i = 1; i <= n; i++) mayattr[a[i]] = 1
  n = split(dev, kv, ";")
  for (i = 1; i <= n; i++) {
    p = index(kv[i], "=")
    props[substr(kv[i], 1, p - 1)] = substr(kv[i], p + 1)
  }
  nr = 0; cont = ""
}

{
  if (cont == "") start = NR
  line = cont $0
  if (line ~ /\\$/) { cont = substr(line, 1, length(line) - 1); next }
  cont = ""
  s = line
  sub(/^[ \t]+/, "", s)
  if (s == "" || s ~ /^#/) next

  nr++; nk = 0
  while (1) {
    if (!match(s, /^[A-Z_]+/)) { err("expected a key at: " s); break }
    key = substr(s, 1, RLENGTH); s = substr(s, RLENGTH + 1)
    attr = ""
    if (substr(s, 1, 1) == "{") {
      p = index(s, "}")
      if (p == 0) { err("unclosed { after " key); break }
      attr = substr(s, 2, p - 2); s = substr(s, p + 1)
      if (attr == "") { err("empty {} after " key); break }
    }
    sub(/^[ \t]+/, "", s)
    if (!match(s, /^(==|!=|\+=|-=|:=|=)/)) { err("expected an operator after " key); break }
    op = substr(s, 1, RLENGTH); s = substr(s, RLENGTH + 1)
    sub(/^[ \t]+/, "", s)
    if (!match(s, /^"([^"\\]|\\.)*"/)) { err("expected a quoted value for " key); break }
    val = substr(s, 2, RLENGTH - 2); s = substr(s, RLENGTH + 1)

    ismatch = (op == "==" || op == "!=")
    if (!(key in matchonly) && !(key in assignonly) && !(key in both)) err("unknown key " key)
    else if (ismatch && (key in assignonly)) err(key " cannot be matched")
    else if (!ismatch && (key in matchonly)) err(key " cannot be assigned")
    if ((key in needsattr) && attr == "") err(key " needs {attribute}")
    if (!(key in needsattr) && !(key in mayattr) && attr != "") err(key " takes no {attribute}")
    if ((key == "GOTO" || key == "LABEL") && op != "=") err(key " takes only =")
    if (key == "LABEL") label[nr] = val
    if (key == "GOTO") gotos[val] = start

    nk++
    K[nr, nk] = key; A[nr, nk] = attr; O[nr, nk] = op; V[nr, nk] = val
    sub(/^[ \t]+/, "", s)
    if (s == "") break
    if (substr(s, 1, 1) != ",") { err("expected a comma after " key); break }
    s = substr(s, 2)
    sub(/^[ \t]+/, "", s)
    if (s == "") { err("comma at the end of the rule"); break }
  }
  count[nr] = nk
}

END {
  if (cont != "") { start = NR; err("file ends in a continued line") }
  for (g in gotos) {
    found = 0
    for (i = 1; i <= nr; i++) if ((i in label) && label[i] == g) found = 1
    if (!found) { start = gotos[g]; err("GOTO to missing LABEL " g) }
  }

  i = 1
  while (i <= nr) {
    ok = 1; jump = ""
    for (k = 1; k <= count[i] && ok; k++) {
      if (O[i, k] != "==" && O[i, k] != "!=") continue
      name = K[i, k]
      if (A[i, k] != "") name = name "{" A[i, k] "}"
      if ((O[i, k] == "==") != globmatch(props[name], V[i, k])) ok = 0
    }
    if (ok) for (k = 1; k <= count[i]; k++) {
      if (K[i, k] == "TAG") {
        if (O[i, k] == "=" || O[i, k] == ":=") { for (t in tags) delete tags[t]; tags[V[i, k]] = 1 }
        else if (O[i, k] == "+=") tags[V[i, k]] = 1
        else if (O[i, k] == "-=") delete tags[V[i, k]]
      }
      if (K[i, k] == "GOTO") jump = V[i, k]
      if (K[i, k] == "ENV" && O[i, k] != "==" && O[i, k] != "!=") {
        if (O[i, k] == "+=" && env[A[i, k]] != "") env[A[i, k]] = env[A[i, k]] " " V[i, k]
        else env[A[i, k]] = V[i, k]
      }
      if (K[i, k] == "GROUP" || K[i, k] == "MODE") assigned[K[i, k]] = V[i, k]
    }
    i++
    if (ok && jump != "") while (i <= nr && !((i in label) && label[i] == jump)) i++
  }
  out = ""
  for (t in tags) out = out " " t
  print "tags:" out
  for (e in env) print "env:" e "=" env[e]
  for (e in assigned) print tolower(e) ":" assigned[e]
}
