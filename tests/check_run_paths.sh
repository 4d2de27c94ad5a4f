#!/bin/sh
# Each file's run path, where it has one, must have no empty element: the loader takes one
# for the current directory, so a library planted where the program is started would load.
status=0
for f in "$@"; do
  line="$(readelf -d "$f" | grep -E '\((RUNPATH|RPATH)\)')" || continue
  rp="$(echo "$line" | sed -n 's/.*\[\(.*\)\]/\1/p')"
  case ":$rp:" in
    *::*)
      echo "$f: run path '$rp' has an empty element" >&2
      status=1
      ;;
  esac
done
exit $status
