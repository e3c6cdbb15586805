# Shared by the armhf and wheel scripts; source it, do not run it.

# module_binary_problems SO LOADER: prints one line per way in which the built module SO asks
# more of the system than it may: it must name only libc.so.6 and the dynamic loader LOADER
# (ld-linux-armhf.so.3, ld-linux-x86-64.so.2) and export PyInit_connect alone. Prints nothing
# when the module is as it should be.
module_binary_problems() {
    local so=$1 loader=$2 name needed lib exported
    name=${so##*/}
    needed=$(readelf -dW "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | sort | tr '\n' ' ')
    for lib in $needed; do
        [ "$lib" = libc.so.6 ] || [ "$lib" = "$loader" ] || echo "$name needs $lib (needs: $needed)"
    done
    grep -qw libc.so.6 <<<"$needed" || echo "$name does not name libc.so.6 (needs: $needed)"
    exported=$(readelf --dyn-syms -W "$so" |
        awk '$5 ~ /GLOBAL|WEAK/ && $7 != "UND" && $8 != "" { sub(/@.*/, "", $8); print $8 }' | sort -u | tr '\n' ' ')
    [ "$exported" = "PyInit_connect " ] || echo "$name exports more than PyInit_connect: $exported"
}

# module_binary_summary SO: what the module needs and exports, for the log.
module_binary_summary() {
    local so=$1
    printf 'needs: %s; exports: %s\n' \
        "$(readelf -dW "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | sort | tr '\n' ' ')" \
        "$(readelf --dyn-syms -W "$so" |
            awk '$5 ~ /GLOBAL|WEAK/ && $7 != "UND" && $8 != "" { sub(/@.*/, "", $8); print $8 }' | sort -u | tr '\n' ' ')"
}
