# The README of the installed package, cut from the repository's README.md at
# build time so that the two cannot drift: the title and the introduction
# without the pictures of docs/ and without the commands of scripts/, then the
# sections a user of the installed programs needs. The rest is about building
# from the repository, and a package holds neither scripts/ nor docs/.
#   awk -f package-readme.awk README.md > README.md
BEGIN {
  kept["Real hardware"] = 1
  kept["Scripts and production lines"] = 1
  section = ""
}
/^## / { section = substr($0, 4) }
section == "" && /^```/ && !first_block_done {
  in_first_block = !in_first_block
  if (!in_first_block) first_block_done = 1
  next
}
section == "" && (in_first_block || /^!\[/) { next }
section != "" && !(section in kept) { next }
# One blank line where dropped lines leave several.
/^$/ { if (blank) next; blank = 1; print; next }
{ blank = 0; print }
END {
  if (!blank) print ""
  print "The station script above is installed as examples/station.sh beside this"
  print "file. Each program has a manual page: rs485-upgrade(1), rs485-devsim(1),"
  print "rs485-mkfw(1) and, with the window's package, rs485-upgrader(1)."
}
