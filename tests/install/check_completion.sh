#!/usr/bin/env bash
# The bash completion, loaded into bash and called as bash calls it, against the real program
# and real profiles in a throwaway home.
# Usage: check_completion.sh FERRODISK_BINARY COMPLETION_SCRIPT
set -uo pipefail
FD=$1
SCRIPT=$2

HOME=$(mktemp -d)
trap 'rm -rf "$HOME"' EXIT
export HOME XDG_CONFIG_HOME=$HOME/config XDG_STATE_HOME=$HOME/state XDG_DATA_HOME=$HOME/data
export XDG_RUNTIME_DIR=$HOME/run DISPLAY= WAYLAND_DISPLAY=
mkdir -m 700 "$XDG_RUNTIME_DIR"
for name in work web "my files"; do
  "$FD" new "/profile:$name" /server:127.0.0.1 /silent || { echo "could not create profile $name"; exit 1; }
done

# shellcheck source=/dev/null
source "$SCRIPT"
[[ $(complete -p ferrodisk) == *"-F _ferrodisk"* ]] || { echo "completion not registered"; exit 1; }

failures=0
# expect LINE WORD... -- REPLY...: the words as bash splits LINE (at blanks, ":" and "="), the
# last one being completed with the cursor at the end of LINE.
expect() {
  local line=$1
  shift
  local -a words=()
  while [[ $1 != -- ]]; do words+=("$1"); shift; done
  shift
  COMP_LINE=$line COMP_POINT=${#line} COMP_WORDS=("${words[@]}") COMP_CWORD=$((${#words[@]} - 1))
  COMPREPLY=()
  _ferrodisk ferrodisk "${words[-1]}" "${words[-2]:-}"
  local got want
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
  want=$(printf '%s\n' "$@" | sort)
  if [[ $got != "$want" ]]; then
    echo "FAIL: '$line'"
    echo "  expected: $(echo $want)"
    echo "  got:      $(echo $got)"
    failures=$((failures + 1))
  fi
}
# offers yes|no ITEM LINE WORD...: whether completing LINE offers ITEM among its replies.
offers() {
  local want=$1 item=$2 line=$3
  shift 3
  COMP_LINE=$line COMP_POINT=${#line} COMP_WORDS=("$@") COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  _ferrodisk
  local found=no r
  for r in "${COMPREPLY[@]}"; do [[ $r == "$item" ]] && found=yes; done
  if [[ $found != "$want" ]]; then
    echo "FAIL: '$line' offers '$item': $found, expected $want (got: ${COMPREPLY[*]})"
    failures=$((failures + 1))
  fi
}

# Profile names, in every form a switch takes its value.
expect "$FD start /profile:w" "$FD" start /profile : w -- web work
expect "$FD start /profile:" "$FD" start /profile : -- "my\\ files" web work
expect "$FD stop /PROFILE:my" "$FD" stop /PROFILE : my -- "my\\ files"
expect "$FD set --profile wo" "$FD" set --profile wo -- work
expect "$FD delete --profile=W" "$FD" delete --profile = W -- web work
expect "$FD start /profile:zzz" "$FD" start /profile : zzz --
# Commands.
expect "$FD " "$FD" "" -- start stop new set delete list help version
expect "$FD st" "$FD" st -- start stop
# Switches of the command at hand.
expect "$FD start /no" "$FD" start /no -- /noui /noexplore /nosavepwd
expect "$FD set --por" "$FD" set --por -- --port=
expect "$FD set --read" "$FD" set --read -- --readonly
offers yes /wait "$FD stop /" "$FD" stop /
offers yes /profile: "$FD stop /" "$FD" stop /
offers yes /silent "$FD stop /" "$FD" stop /
offers no /port: "$FD stop /" "$FD" stop /
offers no /wait "$FD start /" "$FD" start /
offers yes /startup "$FD /" "$FD" /
# Keyword values.
expect "$FD set /type:" "$FD" set /type : -- network fixed removable
expect "$FD set --access=pu" "$FD" set --access = pu -- public
expect "$FD set /dotnames:o" "$FD" set /dotnames : o -- on off

if ((failures)); then
  echo "$failures completion check(s) failed"
  exit 1
fi
echo "completion: all checks passed"
