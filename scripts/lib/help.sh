# Sourced by the scripts before they do anything: with -h or --help among the arguments,
# prints the sourcing script's header (the comment under its first line) and exits 0.
for help_argument in "$@"; do
  case $help_argument in
    -h | --help)
      awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "${BASH_SOURCE[1]}"
      exit 0
      ;;
  esac
done
unset help_argument
