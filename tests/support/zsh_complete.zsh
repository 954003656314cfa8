#!/usr/bin/zsh -f
# Usage: zsh_complete.zsh FUNCTION_DIR WORD...
# Types "zarn-lxc WORD..." and a tab into an interactive zsh whose completion
# system (compinit) finds its functions in FUNCTION_DIR first, and prints
# what the completion offers, one line each: the word, and after a tab its
# description when it has one. The last WORD is the one being completed ("":
# a new word). Status 2 when the shell gave no answer in ten seconds.
zmodload zsh/zpty || exit 2
dir=$1
shift
work=$(mktemp -d) || exit 2
out=$work/offers

# The interactive shell's set-up: compadd is wrapped to write each word it
# adds (after matching) with its description to $out; the end of the
# completion writes a last line and ends the shell.
cat >$work/setup.zsh <<EOF
PROMPT= RPROMPT=
# Descriptions are cut at the width of the terminal.
stty columns 1000
fpath=(${(q)dir} \$fpath)
autoload -Uz compinit && compinit -u -D
bindkey '^I' complete-word
zstyle ':completion:*' insert-tab false
_capture_end() { print -r -- '<end>' >>${(q)out}; exit }
comppostfuncs=(_capture_end)
compadd() {
  # A call that only matches (its results to an array) adds nothing.
  if [[ \${@[1,(i)(-|--)]} == *-(O|A|D)\\ * ]]; then
    builtin compadd "\$@"
    return
  fi
  local -a __hits __descs
  local __d
  if (( \$@[(I)-d] )); then
    __d=\${@[\$((\${@[(i)-d]} + 1))]}
    __descs=("\${(@P)__d}")
  fi
  builtin compadd -A __hits -D __descs "\$@"
  local -i __i
  for ((__i = 1; __i <= \$#__hits; __i++)); do
    if [[ \$__descs[__i] == *' -- '* ]]; then
      print -r -- "\$__hits[__i]"\$'\t'"\${__descs[__i]#* -- }" >>${(q)out}
    else
      print -r -- "\$__hits[__i]" >>${(q)out}
    fi
  done
  builtin compadd "\$@"
}
: >${(q)work}/ready
EOF

# Waits up to ten seconds for `file` to end with `last`; reads what the
# shell writes meanwhile, or it would stop on a full terminal.
await() {
  local file=$1 last=$2 chunk
  for ((n = 0; n < 100; n++)); do
    zpty -rt shell chunk 2>/dev/null
    [[ -f $file && $(<$file) == *$last ]] && return 0
    sleep 0.1
  done
  return 1
}

zpty shell zsh -f -i
# Set after the start: the shell's forked child would run it too.
trap 'rm -rf $work' EXIT
zpty -w shell "source ${(q)work}/setup.zsh"
# What is typed before the line editor starts again may be dropped.
await $work/ready '' || exit 2
sleep 0.2
zpty -wn shell "zarn-lxc ${(j: :)@}"$'\t'
await $out '<end>'
zpty -d shell
[[ -f $out && $(<$out) == *'<end>' ]] || exit 2
grep -vx '<end>' $out
exit 0
