# Sourced by tests/package/check-package and scripts/test-windows.
# undescribed_options HELP TEXT: the long options that HELP (a program's
# --help) names and TEXT (its manual as text) does not, one a line.
undescribed_options() {
  local option
  for option in $(grep -o -- '--[a-z][a-z0-9-]*' <<<"$1" | sort -u); do
    grep -qF -- "$option" <<<"$2" || echo "$option"
  done
}
