# The options of the timing scripts (toss.sh, outbound.sh): --large,
# --runs N and --json FILE, read into `large`, `runs` and `json` (an
# absolute path). Sourced with `script` set and a `usage` function defined;
# call read_options "$@".

read_options() {
  large=0
  runs=3
  json=""
  while [ $# -gt 0 ]; do
    case $1 in
      --large) large=1 ;;
      --runs | --json)
        [ $# -ge 2 ] || { usage >&2; exit 2; }
        if [ "$1" = --runs ]; then runs=$2; else json=$2; fi
        shift
        ;;
      -h | --help)
        usage
        exit 0
        ;;
      *)
        usage >&2
        exit 2
        ;;
    esac
    shift
  done
  case $runs in '' | *[!0-9]* | 0)
    echo "$script: --runs wants a positive number" >&2
    exit 2
    ;;
  esac
  [ -z "$json" ] || json=$(cd "$(dirname "$json")" && pwd)/$(basename "$json")
}
