# bash completion for nimbrook                             -*- shell-script -*-
# Switches after a dash; otherwise the media file (bitmaps and sounds, and
# directories on the way to them) first, then any file for the secret data.

_nimbrook()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local word f names=0 i
    # Count the file names already given. As the program does, an argument
    # that starts with a slash is switches only when all of it is switch letters.
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ $word == -* || $word =~ ^/([HhIiXxQqVvUuMmPp?]|[Nn][CcFfUu])*$ ]]; then
            continue
        fi
        names=$((names + 1))
    done

    COMPREPLY=()
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-x -i -v -q -h -m -u -nf -nc -nu -p' -- "$cur"))
        return
    fi
    ((names < 2)) || return

    compopt -o filenames 2>/dev/null
    if ((names == 1)); then
        COMPREPLY=($(compgen -f -- "$cur"))
        return
    fi
    while IFS= read -r f; do
        if [[ -d $f ]]; then
            COMPREPLY+=("$f")
            continue
        fi
        case ${f,,} in
        *.bmp | *.wav | *.voc | *.png) COMPREPLY+=("$f") ;;
        esac
    done < <(compgen -f -- "$cur")
} &&
    complete -F _nimbrook nimbrook
